/*
 * Turns a share of the available seconds into a hold time and reports the choice through signals.
 * The panel supplies the total and then the mode; slider moves and a new total both go through
 * onSliderValueChanged, which derives m_holdSeconds, the duration text and the state of the
 * confirm button. A confirm click either reports that time or asks to end the running hold,
 * depending on m_isHolding. Both buttons just hide the widget, so total, share and mode carry over
 * to the next showing.
 */
#include "ctrls/holdgamedialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

namespace {

// Whole hours and whole minutes, with leftover seconds dropped: 5459 gives 1 hour and, from the
// remaining 1859, 30 minutes.
QString hoursMinutes(qint64 seconds) {
    return QStringLiteral("%1小时%2分钟").arg(seconds / 3600).arg((seconds % 3600) / 60);
}

const char* const kNoTimeLeft = "可以挂机付费总时长为：无可用挂机时长";
const char* const kZeroDuration = "挂机时长: 0小时0分钟 (0.0%)";

}  // namespace

HoldGameDialog::HoldGameDialog(QWidget* parent) : QWidget(parent) {
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(500, 230);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(15);
    auto* title = new QLabel(QStringLiteral("设置挂机时长"), this);
    title->setStyleSheet("background: transparent; color: white; font-size: 18px; font-weight: bold;");
    layout->addWidget(title);
    m_totalLabel = new QLabel(QString::fromUtf8(kNoTimeLeft), this);
    m_totalLabel->setStyleSheet("background: transparent; color: white; font-size: 14px; padding: 5px;");
    layout->addWidget(m_totalLabel);
    m_slider = new QSlider(Qt::Horizontal, this);
    // One step is one percent of the total. The value is set before valueChanged is connected, so
    // no slot runs during construction.
    m_slider->setRange(0, 100);
    m_slider->setValue(0);
    m_slider->setStyleSheet(
        "QSlider::groove:horizontal { height: 8px; border: 1px solid rgba(255, 255, 255, 0.3); background: rgba(0, "
        "0, 0, 0.7); border-radius: 4px; }"
        "QSlider::handle:horizontal { background: white; width: 20px; height: 20px; border: 2px solid rgba(0, 0, 0, "
        "0.5); margin: -6px 0; border-radius: 10px; }"
        "QSlider::handle:horizontal:hover { background: rgba(255, 255, 255, 0.9); }");
    layout->addWidget(m_slider);
    m_durationLabel = new QLabel(QStringLiteral("挂机时长: 0小时0分钟"), this);
    m_durationLabel->setStyleSheet("background: transparent; color: white; font-size: 16px; padding: 5px;");
    layout->addWidget(m_durationLabel);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addStretch();
    m_cancelBtn = new QPushButton(QStringLiteral("取消"), this);
    m_confirmBtn = new QPushButton(QStringLiteral("确定"), this);
    const QString style =
        "QPushButton { background: rgba(0, 0, 0, 0.7); color: white; border: 1px solid rgba(255, 255, 255, 0.3); "
        "border-radius: 4px; padding: 8px 20px; min-width: 80px; font-size: 14px; }"
        "QPushButton:hover { background: rgba(0, 0, 0, 0.8); border: 1px solid rgba(255, 255, 255, 0.5); }"
        "QPushButton:pressed { background: rgba(0, 0, 0, 0.9); }"
        "QPushButton:disabled { background: rgba(0, 0, 0, 0.5); color: rgba(255, 255, 255, 0.5); border: 1px solid "
        "rgba(255, 255, 255, 0.2); }";
    m_cancelBtn->setStyleSheet(style);
    m_confirmBtn->setStyleSheet(style);
    m_confirmBtn->setEnabled(false);
    buttons->addWidget(m_cancelBtn);
    buttons->addWidget(m_confirmBtn);
    layout->addLayout(buttons);

    connect(m_slider, &QSlider::valueChanged, this, &HoldGameDialog::onSliderValueChanged);
    connect(m_confirmBtn, &QPushButton::clicked, this, &HoldGameDialog::onConfirmClicked);
    connect(m_cancelBtn, &QPushButton::clicked, this, &HoldGameDialog::onCancelClicked);
}

// Calls the slot directly because a slider that keeps its value emits no valueChanged. It rewrites
// the total label and may disable the confirm button, so setHoldingMode has to come afterwards to
// put its own text and state on top.
void HoldGameDialog::setAvailableHoldSeconds(qint64 seconds) {
    m_totalSeconds = seconds;
    if (seconds > 0) {
        m_slider->setEnabled(true);
        m_totalLabel->setText(QStringLiteral("可以挂机付费总时长为：") + hoursMinutes(seconds));
        // A share chosen earlier stays and is recomputed against the new total.
        onSliderValueChanged(m_slider->value());
        return;
    }
    m_totalLabel->setText(QString::fromUtf8(kNoTimeLeft));
    m_slider->setEnabled(false);
    m_confirmBtn->setEnabled(false);
    // Silences valueChanged until the function returns; the hold time and its text are reset by
    // hand below, whether or not the slider already stood at 0.
    const QSignalBlocker block(m_slider);
    m_slider->setValue(0);
    m_holdSeconds = 0;
    m_durationLabel->setText(QString::fromUtf8(kZeroDuration));
}

// Leaving holding mode does not restore the total label; that text comes from the
// setAvailableHoldSeconds call made just before.
void HoldGameDialog::setHoldingMode(bool holding) {
    m_isHolding = holding;
    if (holding) {
        m_confirmBtn->setText(QStringLiteral("取消挂机"));
        m_slider->hide();
        m_durationLabel->hide();
        m_totalLabel->setText(QStringLiteral("当前正在挂机中"));
        m_confirmBtn->setEnabled(true);
        return;
    }
    m_confirmBtn->setText(QStringLiteral("确定"));
    m_slider->show();
    m_durationLabel->show();
    m_confirmBtn->setEnabled(m_holdSeconds > 0);
}

void HoldGameDialog::onSliderValueChanged(int value) {
    if (m_totalSeconds <= 0) {
        m_holdSeconds = 0;
        m_durationLabel->setText(QString::fromUtf8(kZeroDuration));
        m_confirmBtn->setEnabled(false);
        return;
    }
    // In double precision, then truncated: 29 % of 100 s is 28 s.
    m_holdSeconds = static_cast<qint64>(value / 100.0 * static_cast<double>(m_totalSeconds));
    // Taken from the truncated seconds, not from the slider, so the text agrees with the time that
    // is sent: slider 29 on a total of 100 s shows 28.0%.
    const double percent = static_cast<double>(m_holdSeconds) / static_cast<double>(m_totalSeconds) * 100.0;
    m_durationLabel->setText(
        QStringLiteral("挂机时长: %1 (%2%)").arg(hoursMinutes(m_holdSeconds)).arg(percent, 0, 'f', 1));
    // A small share can truncate to nothing, as 1 % of 50 s does, and then cannot be confirmed.
    // While holding, the button ends the hold and must work even with a hold time of 0.
    m_confirmBtn->setEnabled(m_isHolding || m_holdSeconds > 0);
}

void HoldGameDialog::onConfirmClicked() {
    if (m_isHolding) {
        emit cancelHoldGame();
    } else {
        emit confirmed(m_holdSeconds);
    }
    hide();
}

void HoldGameDialog::onCancelClicked() {
    emit cancelled();
    hide();
}

void HoldGameDialog::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    raise();
    activateWindow();
}

// The window background is translucent, so the visible panel is what gets drawn here: a rounded
// dark fill at about 70 % opacity (178 of 255). The painter is ended before the base handler runs,
// because a widget takes one active painter at a time.
void HoldGameDialog::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(30, 30, 30, 178));
    painter.setPen(QPen(QColor(108, 108, 108, 153), 2));
    painter.drawRoundedRect(rect(), 8, 8);
    painter.end();
    QWidget::paintEvent(event);
}
