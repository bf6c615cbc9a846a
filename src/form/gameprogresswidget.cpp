/*
 * Shows connection progress in a small window over the play window and pulses its background while
 * it is visible. initView builds the child widgets and the timer; after that updateProgress feeds
 * the bar and the status text, updatePosition places the window and resetProgress starts a new
 * run. Show and hide events switch the timer on and off through startAnimation and stopAnimation,
 * and its ticks rewrite the style sheet with a new opacity. m_highestProgress decides which
 * updates count.
 */
#include "form/gameprogresswidget.h"

#include <glog/logging.h>

#include <QDebug>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace {

const char* const kConnectingText = "正在连接游戏服务器...";

}  // namespace

GameProgressWidget::GameProgressWidget(QWidget* parent) : QWidget(parent) {
    // A separate top-level window over the play window that never takes the
    // focus or the mouse away from it.
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setFixedHeight(kHeight);
}

GameProgressWidget::~GameProgressWidget() {
    if (m_animating && m_animationTimer != nullptr) m_animationTimer->stop();
}

QString GameProgressWidget::styleForAlpha(double alpha) {
    // Only the fill takes alpha; the border stays at 0.8. A plain %1 ignores the user's locale, so
    // 0.95 keeps the decimal point that style sheet syntax needs.
    return QStringLiteral(
               "GameProgressWidget { background: rgba(30, 30, 30, %1); border: 2px solid rgba(108, 108, 108, 0.8); "
               "border-radius: 10px; }")
        .arg(alpha, 0, 'g', -1);
}

void GameProgressWidget::initView() {
    if (m_layout != nullptr) return;
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(30, 20, 30, 20);
    m_layout->setSpacing(15);

    m_tipLabel = new QLabel(QStringLiteral("Ctrl+Shift 切换输入法"), this);
    m_tipLabel->setAlignment(Qt::AlignCenter);
    m_tipLabel->setFocusPolicy(Qt::NoFocus);
    m_tipLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_tipLabel->setStyleSheet(
        "QLabel { font-family: 'PingFang SC'; font-size: 14px; font-weight: 400; color: #CCCCCC; "
        "background: transparent; border: none; }");
    m_layout->addWidget(m_tipLabel);

    m_progressBar = new QProgressBar(this);
    m_progressBar->setFixedHeight(20);
    m_progressBar->setRange(0, 100);
    m_progressBar->setValue(0);
    m_progressBar->setTextVisible(false);
    m_progressBar->setFocusPolicy(Qt::NoFocus);
    m_progressBar->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_progressBar->setStyleSheet(
        "QProgressBar { border: 2px solid #444444; border-radius: 10px; background: #2A2A2A; }"
        "QProgressBar::chunk { background: #008FFF; border-radius: 8px; }");
    m_layout->addWidget(m_progressBar);

    m_statusLabel = new QLabel(QString::fromUtf8(kConnectingText), this);
    m_statusLabel->setAlignment(Qt::AlignCenter);
    m_statusLabel->setFocusPolicy(Qt::NoFocus);
    m_statusLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Plain text: the session manager's stage texts may carry server words.
    m_statusLabel->setTextFormat(Qt::PlainText);
    m_statusLabel->setStyleSheet(
        "QLabel { font-family: 'PingFang SC'; font-size: 14px; font-weight: 400; color: #FFFFFF; "
        "background: transparent; border: none; }");
    m_layout->addWidget(m_statusLabel);

    setStyleSheet(styleForAlpha(0.95));

    m_animationTimer = new QTimer(this);
    connect(m_animationTimer, &QTimer::timeout, this, &GameProgressWidget::onAnimationTimer);
}

int GameProgressWidget::progressValue() const { return m_progressBar ? m_progressBar->value() : 0; }

QString GameProgressWidget::statusText() const { return m_statusLabel ? m_statusLabel->text() : QString(); }

void GameProgressWidget::updateProgress(int percent, const std::string& description) {
    // An equal percentage passes, so a new description can replace the old one at the same value.
    // With 40 accepted, another 40 updates the text, while 30 is dropped together with its
    // description.
    if (percent < m_highestProgress) {
        qDebug() << "GameProgressWidget: ignore backward progress" << percent << "<" << m_highestProgress;
        return;
    }
    m_highestProgress = percent;
    m_description = description;
    // Callers stay within 0 to 100: QProgressBar ignores a value outside its range, while the
    // recorded highest and the text would still take it.
    if (m_progressBar) m_progressBar->setValue(percent);
    // arg applies to the literal alone, before the two are joined, so a %1 inside the description
    // stays as it is.
    if (m_statusLabel)
        m_statusLabel->setText(QString::fromStdString(description) + QStringLiteral(" (%1%)").arg(percent));
    qDebug() << "GameProgressWidget: Progress updated to" << percent
             << "with description:" << QString::fromStdString(description);
}

void GameProgressWidget::updatePosition(QWidget* playWindow) {
    if (playWindow == nullptr) return;
    const QRect g = playWindow->geometry();
    // For a play window at (100, 50) sized 1000 x 800 the width is 650, x is 100 + 175 = 275, and
    // y is 50 + 680 - 70 = 660, with 70 being half of the fixed height.
    const int width = static_cast<int>(g.width() * 0.65);
    const int x = g.x() + (g.width() - width) / 2;
    const int y = g.y() + static_cast<int>(g.height() * 0.85) - height() / 2;
    setGeometry(x, y, width, height());
    qDebug() << "GameProgressWidget: Position updated to parent position (" << x << "," << y
             << ") with width:" << width;
}

void GameProgressWidget::resetProgress() {
    m_highestProgress = 0;
    m_description.clear();
    if (m_progressBar) m_progressBar->setValue(0);
    if (m_statusLabel) m_statusLabel->setText(QString::fromUtf8(kConnectingText));
}

void GameProgressWidget::startAnimation() {
    // initView has to run before the first show: without a timer the flag would be set with
    // nothing ticking.
    if (m_animating) return;
    m_animating = true;
    m_animationStep = 0;
    if (m_animationTimer) m_animationTimer->start(kAnimationIntervalMs);
}

void GameProgressWidget::stopAnimation() {
    if (!m_animating) return;
    m_animating = false;
    if (m_animationTimer) m_animationTimer->stop();
}

void GameProgressWidget::onAnimationTimer() {
    if (!m_animating) return;
    // The step runs from 0 to 20 and then wraps, 21 ticks or about 2.1 s a cycle. 0.314 * 20 is
    // close to a full sine turn, so the wrap makes no visible jump. Opacity swings around 0.9:
    // step 5 gives about 0.95 and step 15 about 0.85.
    if (++m_animationStep > kAnimationSteps) m_animationStep = 0;
    const double alpha = 0.9 + 0.05 * std::sin(0.314 * m_animationStep);
    setStyleSheet(styleForAlpha(alpha));
}

void GameProgressWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    startAnimation();
}

void GameProgressWidget::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    stopAnimation();
}

void GameProgressWidget::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    // The focus policy stops clicks and tabbing, but not a direct setFocus call. Focus that
    // arrives anyway goes back to the play window, so that keyboard input continues there.
    clearFocus();
    if (parentWidget() != nullptr) parentWidget()->setFocus(Qt::OtherFocusReason);
}
