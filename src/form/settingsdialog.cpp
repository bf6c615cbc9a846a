#include "form/settingsdialog.h"

#include <QPainter>
#include <QtMath>

#include <cmath>

RotatingLabel::RotatingLabel(QWidget* parent) : QLabel(parent) {}

RotatingLabel::~RotatingLabel() { m_pixmap = QPixmap(); }

void RotatingLabel::setRotatingPixmap(const QPixmap& pixmap) {
    m_pixmap = pixmap;
    update();
}

void RotatingLabel::setRotationAngle(double angle) {
    if (qFuzzyCompare(angle, m_angle)) return;
    m_angle = angle;
    update();
    emit rotationAngleChanged();
}

void RotatingLabel::paintEvent(QPaintEvent* event) {
    if (m_pixmap.isNull()) {
        QLabel::paintEvent(event);
        return;
    }
    const int w = width();
    const int h = height();
    if (w <= 0 || h <= 0) return;
    const qreal ratio = devicePixelRatioF();
    const QSize target(qMax(1, static_cast<int>(std::lround(w * ratio))),
                       qMax(1, static_cast<int>(std::lround(h * ratio))));
    QPixmap copy = m_pixmap;
    if (copy.size() != target) copy = copy.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    copy.setDevicePixelRatio(ratio);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.translate(w / 2.0, h / 2.0);
    painter.rotate(m_angle);
    painter.drawPixmap(QRect(-(w / 2), -(h / 2), w, h), copy);
}
