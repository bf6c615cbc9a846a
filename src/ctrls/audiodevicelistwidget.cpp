/*
 * Shows a list of device lines and reports the one the player picks. setDevices rebuilds the list
 * and leaves the confirm button disabled; selecting a row enables it, and confirming emits the
 * row's text and hides the window. The window stays alive when hidden, so it can be filled and
 * shown again.
 */
#include "ctrls/audiodevicelistwidget.h"

#include <glog/logging.h>

#include "ctrls/list_window_frame.h"

AudioDeviceListWidget::AudioDeviceListWidget(QWidget* parent) : QWidget(parent) {
    const ingame::ListWindowParts parts =
        ingame::buildListWindow(this, "AudioDeviceListWidget", "rgba(255, 255, 255, 0.2)");
    m_closeBtn = parts.closeBtn;
    m_listWidget = parts.list;
    m_useBtn = new QPushButton(QStringLiteral("使用选中设备"), this);
    m_useBtn->setStyleSheet(ingame::actionButtonStyle("rgba(255, 255, 255, 0.3)", true));
    m_useBtn->setEnabled(false);
    parts.bottomRow->addWidget(m_useBtn);

    connect(m_closeBtn, &QPushButton::clicked, this, &AudioDeviceListWidget::onCloseClicked);
    connect(m_listWidget, &QListWidget::itemSelectionChanged, this, &AudioDeviceListWidget::onSelectionChanged);
    connect(m_useBtn, &QPushButton::clicked, this, &AudioDeviceListWidget::onUseDeviceClicked);
}

void AudioDeviceListWidget::setDevices(const QStringList& lines, const QString& currentDevice) {
    m_listWidget->clear();
    m_currentDevice = currentDevice;
    LOG(INFO) << "Updating audio device list with " << lines.size() << " devices";
    if (!currentDevice.isEmpty()) LOG(INFO) << "Current device: " << currentDevice.toStdString();
    for (const QString& line : lines) {
        // Passing the list as parent adds the item to it and gives the list ownership, so the next
        // clear deletes it.
        auto* item = new QListWidgetItem(line, m_listWidget);
        // Every line holding the name is marked: a name that is a prefix of
        // another marks both.
        if (!currentDevice.isEmpty() && line.contains(currentDevice, Qt::CaseSensitive)) {
            // The mark becomes part of the item's text, so choosing this row emits the line with
            // the mark in front.
            item->setText(QStringLiteral("✓ %1").arg(line));
            item->setBackground(QColor(0, 100, 0, 50));
            LOG(INFO) << "Marked as current device: " << line.toStdString();
        }
    }
    // The rebuilt list has no choice yet, so a button enabled by an earlier selection is switched
    // off again.
    m_useBtn->setEnabled(false);
    LOG(INFO) << "Audio device list updated successfully";
}

void AudioDeviceListWidget::onCloseClicked() { hide(); }

void AudioDeviceListWidget::onSelectionChanged() { m_useBtn->setEnabled(!m_listWidget->selectedItems().isEmpty()); }

void AudioDeviceListWidget::onUseDeviceClicked() {
    QListWidgetItem* item = m_listWidget->currentItem();
    if (item == nullptr) return;
    LOG(INFO) << "User selected audio device: " << item->text().toStdString();
    // Emitted before hiding, so a directly connected receiver finishes its work while the list is
    // still visible.
    emit deviceSelected(item->text());
    hide();
}

void AudioDeviceListWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    raise();
    activateWindow();
}
