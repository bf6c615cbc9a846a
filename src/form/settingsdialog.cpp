#include "form/settingsdialog.h"

#include <QPainter>
#include <QtMath>

#include <cmath>

RotatingLabel::RotatingLabel(QWidget* parent) : QLabel(parent) {}

RotatingLabel::~RotatingLabel() {
    m_pixmap = QPixmap();
    m_scaled = QPixmap();
}

void RotatingLabel::setRotatingPixmap(const QPixmap& pixmap) {
    m_pixmap = pixmap;
    m_scaled = QPixmap();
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
    if (m_scaled.isNull() || m_scaled.size() != target || m_scaled.devicePixelRatio() != ratio) {
        m_scaled = m_pixmap.size() == target
                       ? m_pixmap
                       : m_pixmap.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        m_scaled.setDevicePixelRatio(ratio);
    }
    const QPixmap& copy = m_scaled;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.translate(w / 2.0, h / 2.0);
    painter.rotate(m_angle);
    painter.drawPixmap(QRect(-(w / 2), -(h / 2), w, h), copy);
}
