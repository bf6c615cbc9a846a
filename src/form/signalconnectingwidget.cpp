/*
 * Builds a small frameless window with a turning picture above a line of text. The constructor
 * sets up the rotation and a single-shot timer without starting either; when that timer runs out,
 * the rotation stops and the window hides. centerOnParent places the window over another widget or
 * on the primary screen.
 */
#include "form/signalconnectingwidget.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "form/images.h"
#include "form/mainwidget.h"
#include "form/settingsdialog.h"

SignalConnectingWidget::SignalConnectingWidget(QWidget* parent) : QDialog(parent) {
    ensureImagesLoaded();
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    // Leaves the area outside the frame's rounded corners clear; otherwise the window's own
    // background would fill them.
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowModality(Qt::NonModal);
    setFixedSize(320, 220);

    auto* frame = new QFrame(this);
    frame->setGeometry(0, 0, 320, 220);
    frame->setStyleSheet("QFrame { background: rgba(24, 24, 24, 230); border-radius: 12px; }");
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(24, 28, 24, 28);
    layout->setSpacing(16);
    layout->setAlignment(Qt::AlignCenter);

    m_icon = new RotatingLabel(frame);
    m_icon->setFixedSize(96, 96);
    m_icon->setRotatingPixmap(QPixmap(":/images/loading.png"));
    layout->addWidget(m_icon, 0, Qt::AlignHCenter);

    m_text = new QLabel(QStringLiteral("网络连接中"), frame);
    m_text->setAlignment(Qt::AlignCenter);
    m_text->setWordWrap(true);
    m_text->setStyleSheet("color: #FFFFFF; font-size: 16px; font-weight: 500; background: transparent;");
    layout->addWidget(m_text, 0, Qt::AlignHCenter);

    // Drives the label through its property, so each step calls setRotationAngle and repaints. 0
    // and 360 degrees look the same, so the endless loop shows no jump.
    m_rotation = new QPropertyAnimation(m_icon, "rotationAngle", this);
    m_rotation->setStartValue(0.0);
    m_rotation->setEndValue(360.0);
    m_rotation->setDuration(2000);
    m_rotation->setLoopCount(-1);

    m_autoHide = new QTimer(this);
    m_autoHide->setSingleShot(true);
    connect(m_autoHide, &QTimer::timeout, this, [this] {
        m_autoHide->stop();
        m_rotation->stop();
        hide();
    });
}

SignalConnectingWidget::~SignalConnectingWidget() {
    m_autoHide->stop();
    m_rotation->stop();
}

void SignalConnectingWidget::centerOnParent() {
    QWidget* reference = parentWidget();
    if (reference == nullptr) reference = MainWidget::existing();
    if (reference == nullptr) reference = QApplication::activeWindow();
    QPoint centre;
    // A hidden reference is not replaced by the next candidate; the screen's centre is used
    // instead. A centre of (960, 540) puts the 320x220 window at (800, 430).
    if (reference != nullptr && reference->isVisible()) {
        centre = reference->mapToGlobal(reference->rect().center());
    } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
        centre = screen->availableGeometry().center();
    } else {
        return;
    }
    move(centre.x() - width() / 2, centre.y() - height() / 2);
}
