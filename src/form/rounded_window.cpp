/*
 * Gives a window a non-rectangular outline, by translucency where the platform can blend it and by
 * a hard mask on X11 without a compositing manager. The return value tells the caller which one
 * applies.
 */
#include "form/rounded_window.h"

#include <glog/logging.h>

#include <QGuiApplication>
#include <QPainterPath>
#include <QRegion>
#include <QWidget>
#include <QX11Info>

bool setShapedWindowBackground(QWidget* window, const QRegion& shape) {
    const bool x11 = QGuiApplication::platformName() == QLatin1String("xcb");
    // Qt follows the compositing manager's selection on its own connection.
    if (!x11 || QX11Info::isCompositingManagerRunning()) {
        window->setAttribute(Qt::WA_TranslucentBackground);
        window->clearMask();
        return true;
    }
    LOG(INFO) << "no compositing manager: " << window->objectName().toStdString()
              << " is drawn opaque with its outline masked";
    window->setAttribute(Qt::WA_TranslucentBackground, false);
    window->setMask(shape);
    return false;
}

// The outline is taken from the window's current rectangle and a mask does not follow a resize, so
// call this again when the size changes.
void setRoundedWindowBackground(QWidget* window, int radius) {
    QPainterPath outline;
    outline.addRoundedRect(QRectF(window->rect()), radius, radius);
    setShapedWindowBackground(window, QRegion(outline.toFillPolygon().toPolygon()));
}
