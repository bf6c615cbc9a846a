#include "form/rounded_window.h"

#include <glog/logging.h>

#include <QGuiApplication>
#include <QPainterPath>
#include <QRegion>
#include <QWidget>
#include <QX11Info>

void setRoundedWindowBackground(QWidget* window, int radius) {
    const bool x11 = QGuiApplication::platformName() == QLatin1String("xcb");
    // Qt follows the compositing manager's selection on its own connection.
    if (!x11 || QX11Info::isCompositingManagerRunning()) {
        window->setAttribute(Qt::WA_TranslucentBackground);
        window->clearMask();
        return;
    }
    LOG(INFO) << "no compositing manager: " << window->objectName().toStdString()
              << " is drawn opaque with its corners masked";
    window->setAttribute(Qt::WA_TranslucentBackground, false);
    QPainterPath outline;
    outline.addRoundedRect(QRectF(window->rect()), radius, radius);
    window->setMask(QRegion(outline.toFillPolygon().toPolygon()));
}
