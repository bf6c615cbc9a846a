#include "form/toastwidget.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QScreen>
#include <QTimerEvent>
#include <QVBoxLayout>

ToastWidget::ToastWidget() {
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    // The bubble takes exactly the size showMessage computes; by default the
    // layout would raise it to the word-wrapping label's minimum and every
    // placement would be off by the difference.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    m_label = new QLabel(this);
    QFont font = m_label->font();
    font.setPixelSize(14);
    m_label->setFont(font);
    m_label->setStyleSheet(
        "QLabel { color: white; background-color: rgba(0, 0, 0, 180); padding: 10px; border-radius: 5px; }");
    m_label->setAlignment(Qt::AlignCenter);
    m_label->setMinimumWidth(100);
    m_label->setMaximumWidth(400);
    // Texts come from servers and peers: never let them be read as rich text.
    m_label->setTextFormat(Qt::PlainText);
    layout->addWidget(m_label);
    m_label->installEventFilter(this);
}

ToastWidget::~ToastWidget() {
    if (m_timerId != -1) killTimer(m_timerId);
}

void ToastWidget::showMessage(const QString& rawText, int ms) {
    const QString text = rawText.left(kMaxTextChars);
    m_durationMs = ms;
    m_label->setText(text);

    // Only explicit line breaks add height; word-wrapped lines beyond that are
    // cut, which keeps the bubble's size predictable for its callers.
    const QFontMetrics metrics(m_label->font());
    const int width = qMin(metrics.horizontalAdvance(text) + 40, 400);
    const int height = (text.count(QLatin1Char('\n')) + 1) * metrics.height() + 40;
    // A text that fits is sized to its exact advance: word wrap would break
    // its last word onto a line the bubble has no room for (the soft-decode
    // notice lost its "60"). Only a text capped at the maximum wraps.
    m_label->setWordWrap(width >= 400);
    resize(width, height);

    if (QWidget* active = QApplication::activeWindow()) {
        const QRect g = active->geometry();
        move(g.x() + (g.width() - width) / 2, g.y() + (3 * g.height()) / 4);
    } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect s = screen->geometry();
        move((s.width() - width) / 2, (s.height() - height) / 2);
    }

    m_awaitingPaint = true;
    restartTimer(kUnpaintedLimit * m_durationMs);
    show();
}

void ToastWidget::restartTimer(int ms) {
    if (m_timerId != -1) killTimer(m_timerId);
    m_timerId = startTimer(ms, Qt::CoarseTimer);
}

bool ToastWidget::eventFilter(QObject* watched, QEvent* event) {
    // The label is drawn with every new text and every expose of the toast.
    if (watched == m_label && event->type() == QEvent::Paint && m_awaitingPaint && isVisible()) {
        m_awaitingPaint = false;
        restartTimer(m_durationMs);
    }
    return QWidget::eventFilter(watched, event);
}

void ToastWidget::timerEvent(QTimerEvent* event) {
    if (event->timerId() != m_timerId) return;
    killTimer(m_timerId);
    m_timerId = -1;
    m_awaitingPaint = false;
    hide();
}
