// The user card (LoginTipWidget) that the title bar shows under its logged-in
// card, and the invite-code dialog it opens.
//
// The card shows the user id, the VIP mark and the play-time balances read
// from DataService each time an answer or a login event arrives, and offers
// shop, invite code, feedback, about (hidden) and settings, plus logout.
// Threads: UI thread only; answers and login signals reach it through
// automatic connections with the card as context.
#pragma once

#include <QDialog>
#include <QPoint>
#include <QString>
#include <QWidget>

#include <cstdint>

#include "http_biz/parsedata.h"

class AboutWidget;
class FeedbackWidget;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

class LoginTipWidget : public QWidget {
    Q_OBJECT
public:
    // The display name shown on the card (the product's word for a user).
    static constexpr const char* kDisplayName = "云玩家";

    explicit LoginTipWidget(QWidget* parent = nullptr);
    ~LoginTipWidget() override;

    // "%1小时%2分钟" of whole hours and the minutes of the rest; "0小时0分钟"
    // for 0 or less.
    static QString formatDuration(int64_t seconds);
    // The expiry row: "--" for 0 or less, the local date while now is
    // earlier, "已过期" from that second on.
    static QString formatExpiry(int64_t expireTs, int64_t nowSec);

    void updateVipAndId();
    void updateGameTime();

    FeedbackWidget* feedbackWidget() const { return m_feedbackWidget; }

public slots:
    void onFeedbackClicked();
    void onSettingsClicked();
    void onAboutClicked();
    void onFeedbackTypesReceived(RESULT_FEEDBACK_QUERY_TYPE feedback_types);
    void onShopingClicked();
    void onInviteCodeClicked();

protected:
    bool event(QEvent* event) override;

private:
    void onInviteCodeRewarded(int rewardSeconds, int expireTime);
    void onInviteCodeFailed(int errCode, const QString& errMsg, const QByteArray& errHtml, const QString& func);
    void buildForm();

    QWidget* m_vipIcon = nullptr;
    FeedbackWidget* m_feedbackWidget = nullptr;
    AboutWidget* m_aboutWidget = nullptr;
    QLabel* m_info2 = nullptr;
    QLabel* m_totalNum = nullptr;
    QLabel* m_allDayNum = nullptr;
    QLabel* m_payNum = nullptr;
    QLabel* m_freeNum = nullptr;
    QLabel* m_expireNum = nullptr;
    QLabel* m_totalTitle = nullptr;
    QLabel* m_allDayTitle = nullptr;
    QLabel* m_payTitle = nullptr;
    QLabel* m_freeTitle = nullptr;
    QLabel* m_expireTitle = nullptr;
    QToolButton* m_btnSetting = nullptr;
};

class InviteCodeDialog : public QDialog {
    Q_OBJECT
public:
    explicit InviteCodeDialog(QWidget* parent = nullptr);
    QString code() const;

public slots:
    void onConfirmClicked();
    void onCloseClicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QFrame* m_titleBar = nullptr;
    QLineEdit* m_edit = nullptr;
    bool m_dragging = false;
    QPoint m_dragOffset;
};
