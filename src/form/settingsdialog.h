#pragma once

#include <QLabel>
#include <QPixmap>

// A label that draws an image turned about its centre by an animatable angle
// (property "rotationAngle", degrees). Set the image with setRotatingPixmap,
// never QLabel::setPixmap. UI thread only.
class RotatingLabel : public QLabel {
    Q_OBJECT
    Q_PROPERTY(double rotationAngle READ rotationAngle WRITE setRotationAngle NOTIFY rotationAngleChanged)
public:
    explicit RotatingLabel(QWidget* parent = nullptr);
    ~RotatingLabel() override;

    void setRotatingPixmap(const QPixmap& pixmap);
    double rotationAngle() const { return m_angle; }
    void setRotationAngle(double angle);

signals:
    void rotationAngleChanged();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap m_pixmap;
    // The image scaled to the last target size: scaling a 438x438 copy on
    // every frame of a spinning ring costs more than the rotated draw itself.
    QPixmap m_scaled;
    double m_angle = 0.0;
};
