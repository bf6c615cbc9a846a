/*
 * Shows save lines and turns a click into a request to the remote game, after the user has
 * confirmed it. The list holds text only: a chosen row is used as an index into the shared archive
 * list in DataService, which supplies the real id. Both actions go out through TcpBiz and then
 * hide the window without waiting for an answer.
 */
#include "ctrls/savelistwidget.h"

#include <glog/logging.h>

#include "ctrls/list_window_frame.h"
#include "form/gamedisplaywidget.h"
#include "service/IUIService.h"
#include "service/data-service.h"
#include "signal/tcpbiz.h"

SaveListWidget::SaveListWidget(QWidget* parent) : QWidget(parent) {
    const ingame::ListWindowParts parts =
        ingame::buildListWindow(this, "SaveListWidget", "rgba(255, 255, 255, 0.92)");
    m_closeBtn = parts.closeBtn;
    m_listWidget = parts.list;
    m_useBtn = new QPushButton(QStringLiteral("使用选中存档"), this);
    m_useBtn->setStyleSheet(ingame::actionButtonStyle("rgba(255, 234, 234, 0.3)", true));
    m_useBtn->setEnabled(false);
    m_manualSaveBtn = new QPushButton(QStringLiteral("手动存档"), this);
    m_manualSaveBtn->setStyleSheet(ingame::actionButtonStyle("rgba(255, 255, 255, 0.3)", false));
    parts.bottomRow->addWidget(m_useBtn);
    parts.bottomRow->addWidget(m_manualSaveBtn);

    connect(m_closeBtn, &QPushButton::clicked, this, &SaveListWidget::onCloseClicked);
    connect(m_listWidget, &QListWidget::itemSelectionChanged, this, &SaveListWidget::onSelectionChanged);
    connect(m_useBtn, &QPushButton::clicked, this, &SaveListWidget::onUseSaveClicked);
    connect(m_manualSaveBtn, &QPushButton::clicked, this, &SaveListWidget::onManualSaveClicked);
}

// The use button is switched off by hand, so replacing the lines leaves it disabled until a new
// selection is made.
void SaveListWidget::setItems(const QStringList& lines) {
    m_listWidget->clear();
    m_listWidget->addItems(lines);
    m_useBtn->setEnabled(false);
}

void SaveListWidget::onCloseClicked() { hide(); }

void SaveListWidget::onSelectionChanged() { m_useBtn->setEnabled(!m_listWidget->selectedItems().isEmpty()); }

void SaveListWidget::onUseSaveClicked() {
    QListWidgetItem* item = m_listWidget->currentItem();
    if (item == nullptr) return;
    const int row = m_listWidget->row(item);
    const auto& saves = DataService::instance().archiveList.archive_list;
    // A newer archive-list answer may have shortened the list since it was shown.
    if (row < 0 || static_cast<size_t>(row) >= saves.size()) return;
    // A copy, not a reference: the shared list may be replaced while the confirmation waits for
    // the user, and the id sent must still be the one that was shown.
    const RESULT_PLAYGAME_ARCHIVE_ITEM entry = saves[static_cast<size_t>(row)];
    auto ui = uiService();
    // Without a UI service there is no way to ask, so nothing is sent and the list stays open,
    // just as after a refusal.
    if (!ui || !ui->showConfirmDlg("确认使用存档", "确定要使用存档：" + entry.archive_key + " 吗？", "确定", "取消"))
        return;
    // The full 64-bit id: the host reads it as decimal text, and ids above
    // 2^31 are ordinary.
    TcpBiz::instance().doUseArchiveReq(entry.id);
    hide();
}

void SaveListWidget::onManualSaveClicked() {
    auto ui = uiService();
    if (!ui || !ui->showConfirmDlg("确认存档", "确定要手动保存存档吗？", "确定", "取消")) return;
    TcpBiz::instance().doManualSaveArchiveReq();
    hide();
}

// The play window is the parent of the panel that owns this list. When it is in full-screen style,
// the list is raised and activated explicitly so that it comes up in front.
void SaveListWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    QWidget* panel = parentWidget();
    auto* playWindow = panel != nullptr ? qobject_cast<GameDisplayWidget*>(panel->parentWidget()) : nullptr;
    if (playWindow != nullptr && playWindow->isFullScreenStyle()) {
        raise();
        activateWindow();
    }
}
