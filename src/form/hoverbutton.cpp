/*
 * Implements the account card, with user ID, VIP icon, play time and action buttons, and the
 * dialog that asks for an invite code. The card builds its widgets first and then fills them from
 * DataService; request and login signals call the update methods, which read the store again.
 * Buttons lead to the feedback and about windows, the tray menu, the shop page or the invite
 * dialog. An entered code goes out through RequestData, and the answer returns to the card by
 * signal, which shows a message and, after a reward, asks for fresh play time.
 */
#include "form/hoverbutton.h"

#include <QDateTime>
#include <QDebug>
#include <QFontMetrics>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QSpacerItem>
#include <QToolButton>
#include <QVBoxLayout>

#include <glog/logging.h>

#include "common/app_config.h"
#include "form/aboutwidget.h"
#include "form/feedbackwidget.h"
#include "form/mainwidget.h"
#include "form/signbridge.h"
#include "http_biz/RequestData.h"
#include "service/IUIService.h"
#include "service/data-service.h"
#include "service/ui-service.h"
#include "service/user-service.h"

namespace {

// The card whose signal connections are made; they end with it, so a card
// made later connects again instead of never refreshing.
LoginTipWidget*& connectedCard() {
    // Returned by reference so that the card's constructor and destructor can set and clear it.
    // Null means that no living card holds the connections.
    static LoginTipWidget* card = nullptr;
    return card;
}

// Seconds since the epoch, the unit in which the VIP and time package expiry values are compared.
int64_t nowSeconds() { return QDateTime::currentSecsSinceEpoch(); }

// The parent owns the label. The object name matters beyond styling, because the constructor finds
// some widgets by name.
QLabel* label(QWidget* parent, const char* name, const QString& text, QRect geometry, const char* style) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    l->setGeometry(geometry);
    l->setStyleSheet(style);
    return l;
}

}  // namespace

LoginTipWidget::LoginTipWidget(QWidget* parent) : QWidget(parent) {
    // Has to come first: the lines below use m_info2 and m_vipIcon and look up children that
    // buildForm creates.
    buildForm();
    // Makes the card a window of its own even when it has a parent; the parent still owns it.
    setWindowFlags(Qt::ToolTip);
    setFixedSize(403, 288);
    setMouseTracking(true);
    const int64_t uid = DataService::instance().loginData.uid;
    // A uid of 0 means there is no ID to show, so the label keeps the text from buildForm.
    if (uid != 0) m_info2->setText(QStringLiteral("ID: %1").arg(uid));
    // Starts hidden; updateVipAndId below shows the icon again if the stored VIP data is still
    // valid.
    m_vipIcon->hide();
    auto* name = findChild<QLabel*>("lbl_info");
    qDebug() << "display name width:" << QFontMetrics(name->font()).horizontalAdvance(name->text())
             << "name geometry:" << name->geometry() << "vip geometry:" << m_vipIcon->geometry();
    updateVipAndId();

    // Just one card listens at a time. With two connected, a single invite reward would show its
    // message twice and request the play time twice.
    if (connectedCard() == nullptr) {
        SignBridge* bridge = SignBridge::instance();
        RequestData* requests = RequestData::instance();
        auto refresh = [this] {
            updateVipAndId();
            updateGameTime();
        };
        // Passing this as the context object makes Qt drop the connection when the card is
        // destroyed, so the lambdas cannot run with a dangling pointer.
        connect(bridge, &SignBridge::sigLogined, this, refresh);
        connect(bridge, &SignBridge::sigNotLogined, this, refresh);
        connect(requests, &RequestData::sigGetUserInfoIsVipFinished, this, [this] { updateVipAndId(); });
        connect(requests, &RequestData::sigGetUserInfoGameTimeFinished, this, [this] { updateGameTime(); });
        connect(requests, &RequestData::sigGetFeedbackQueryTypeFinished, this,
                &LoginTipWidget::onFeedbackTypesReceived);
        connect(requests, &RequestData::sigGetInviteCodeFinished, this, &LoginTipWidget::onInviteCodeRewarded);
        // This signal also reports failures of other requests; onInviteCodeFailed picks out its
        // own by function name.
        connect(requests, &RequestData::sigRequestFailed, this, &LoginTipWidget::onInviteCodeFailed);
        connectedCard() = this;
    }

    // These lookups use the object names set in buildForm, and the results are used without a null
    // check. Renaming a button there means renaming it here too.
    auto* logout = findChild<QPushButton*>("btn_logout");
    logout->setCursor(Qt::PointingHandCursor);
    connect(logout, &QPushButton::clicked, this, [this] {
        UserService::instance().logout();
        close();
    });
    connect(findChild<QToolButton*>("btn_feedback"), &QToolButton::clicked, this, &LoginTipWidget::onFeedbackClicked);
    connect(m_btnSetting, &QToolButton::clicked, this, &LoginTipWidget::onSettingsClicked);
    connect(findChild<QToolButton*>("btn_about"), &QToolButton::clicked, this, &LoginTipWidget::onAboutClicked);
    connect(findChild<QToolButton*>("btn_shoping"), &QToolButton::clicked, this, &LoginTipWidget::onShopingClicked);
    connect(findChild<QToolButton*>("btn_invite_code"), &QToolButton::clicked, this,
            &LoginTipWidget::onInviteCodeClicked);
}

LoginTipWidget::~LoginTipWidget() {
    // A card that did not make the connections must not clear the entry of the one that did.
    if (connectedCard() == this) connectedCard() = nullptr;
    // Both windows are created without a parent, so nothing else in the object tree deletes them.
    // Deleting null is harmless if they were never opened.
    delete m_feedbackWidget;
    delete m_aboutWidget;
}

void LoginTipWidget::buildForm() {
    setObjectName("LoginTipWidget");
    setStyleSheet("#LoginTipWidget { background: #FFFFFF; }");
    // A plain QWidget subclass does not paint a style sheet background by itself; this attribute
    // makes the white fill appear.
    setAttribute(Qt::WA_StyledBackground, true);
    auto* logo = new QToolButton(this);
    logo->setObjectName("tool_logo");
    logo->setGeometry(24, 24, 48, 48);
    logo->setIcon(QIcon(":/images/avatar_64.png"));
    logo->setIconSize(QSize(48, 48));
    logo->setStyleSheet("border: none;");
    label(this, "lbl_info", QString::fromUtf8(kDisplayName), {88, 24, 80, 24}, "font-size: 16px; color: #181818;");
    auto* vip = new QToolButton(this);
    vip->setObjectName("lbl_vip_icon");
    // Takes the last 24 px of the name label's area, as both end at x = 168. Being created later,
    // the icon is drawn on top.
    vip->setGeometry(144, 24, 24, 24);
    vip->setIcon(QIcon(":/images/icons/icon_vip.png"));
    vip->setIconSize(QSize(24, 24));
    vip->setStyleSheet("border: none;");
    m_vipIcon = vip;
    m_info2 = label(this, "lbl_info2", QStringLiteral("Velaro云电脑ID:"), {88, 54, 132, 18},
                    "font-size: 12px; color: #999999;");
    m_totalTitle = label(this, "lbl_total_time_title", QStringLiteral("我的时长："), {24, 94, 110, 16},
                         "font-size: 16px; color: #181818;");
    m_totalNum = label(this, "lbl_total_time_num", QStringLiteral("0小时0分钟"), {122, 94, 120, 16},
                       "font-size: 16px; color: #008FFF;");
    label(this, "line_total_time", QString(), {24, 116, 255, 1}, "background: rgb(201, 201, 201);");
    const char* row = "font-size: 14px; color: #181818;";
    m_allDayTitle = label(this, "lbl_all_day_time_title", QStringLiteral("全时时长："), {24, 126, 110, 16}, row);
    m_allDayNum = label(this, "lbl_all_day_time_num", QStringLiteral("0小时0分钟"), {122, 126, 100, 16}, row);
    m_payTitle = label(this, "lbl_pay_time_title", QStringLiteral("付费时长："), {24, 148, 110, 16}, row);
    m_payNum = label(this, "lbl_pay_time_num", QStringLiteral("0小时0分钟"), {122, 148, 100, 16}, row);
    m_freeTitle = label(this, "lbl_free_time_title", QStringLiteral("免费时长："), {24, 170, 110, 16}, row);
    m_freeNum = label(this, "lbl_free_time_num", QStringLiteral("0小时0分钟"), {122, 170, 100, 16}, row);
    m_expireTitle = label(this, "lbl_expire_time_title", QStringLiteral("畅玩有效期："), {24, 196, 110, 16}, row);
    m_expireNum = label(this, "lbl_expire_time_num", QStringLiteral("--"), {122, 196, 240, 16},
                        "font-size: 14px; color: #008FFF;");

    auto* group = new QWidget(this);
    group->setObjectName("group_buttons");
    group->setGeometry(30, 208, 340, 80);
    auto* buttons = new QHBoxLayout(group);
    buttons->setObjectName("horizontalLayout_buttons");
    buttons->setSpacing(30);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setAlignment(Qt::AlignHCenter);
    // One row for each entry of the button bar: the object names of its container, layout, button
    // and caption, plus the icon and a text.
    struct Entry {
        const char* widget;
        const char* layout;
        const char* button;
        const char* icon;
        const char* tip;
        const char* label;
    };
    // Go by the row and not by the caption name: lbl_info_cloud belongs to feedback,
    // lbl_info_jifen to about and lbl_info_gift to settings. The constructor looks the buttons up
    // by their third-column names. The Chinese text serves as both tooltip and caption.
    const Entry entries[] = {
        {"widget_shoping", "verticalLayout_shoping", "btn_shoping", ":/images/icons/shoping.png", "商店",
         "lbl_info_shoping"},
        {"widget_invite_code", "verticalLayout_invite_code", "btn_invite_code", ":/images/icons/invite_code.png",
         "邀请码", "lbl_info_invite_code"},
        {"widget_feedback", "verticalLayout_feedback", "btn_feedback", ":/images/icons/feedback.png", "反馈",
         "lbl_info_cloud"},
        {"widget_about", "verticalLayout_about", "btn_about", ":/images/icons/about.png", "关于", "lbl_info_jifen"},
        {"widget_setting", "verticalLayout_setting", "btn_setting", ":/images/icons/setting.png", "设置",
         "lbl_info_gift"},
    };
    for (const Entry& e : entries) {
        auto* w = new QWidget(group);
        w->setObjectName(e.widget);
        auto* v = new QVBoxLayout(w);
        v->setObjectName(e.layout);
        v->setSpacing(0);
        // No margins: the row has less room than its entries ask for, and
        // the style's margins pushed the 80 px label past the right edge of
        // its narrowed entry, cutting off a three-character name (邀请码).
        v->setContentsMargins(0, 0, 0, 0);
        v->setAlignment(Qt::AlignHCenter);
        auto* b = new QToolButton(w);
        b->setObjectName(e.button);
        b->setFixedSize(80, 24);
        b->setIcon(QIcon(e.icon));
        b->setIconSize(QSize(24, 24));
        b->setToolTip(QString::fromUtf8(e.tip));
        b->setCursor(Qt::PointingHandCursor);
        b->setStyleSheet("QToolButton, QToolButton:hover, QToolButton:pressed { border: none; background: "
                         "transparent; padding: 0px; margin: 0px; }");
        auto* l = new QLabel(QString::fromUtf8(e.tip), w);
        l->setObjectName(e.label);
        l->setFixedSize(80, 16);
        l->setAlignment(Qt::AlignCenter);
        l->setStyleSheet("font-size: 12px; color: #666666; padding: 0px; margin: 0px;");
        v->addWidget(b);
        v->addWidget(l);
        buttons->addWidget(w);
        // Kept as a member because onSettingsClicked places the menu under this button. Wrapping
        // the name in std::string compares the text and not the pointers.
        if (std::string(e.button) == "btn_setting") m_btnSetting = b;
        // A layout gives no room to a hidden widget, so the space is shared by the other four.
        // They ask for 4 * 80 + 3 * 30 = 410 px, still more than the group's 340.
        if (std::string(e.widget) == "widget_about") w->hide();
    }

    auto* frame = new QFrame(this);
    frame->setObjectName("frame_login");
    frame->setGeometry(268, 25, 111, 44);
    auto* tool = new QToolButton(frame);
    tool->setObjectName("tool_login");
    tool->setGeometry(0, 0, 111, 44);
    tool->setIcon(QIcon(":/images/btn_nor.png"));
    tool->setIconSize(QSize(111, 44));
    tool->setStyleSheet("border: none;");
    // Fills the same rectangle as the picture button below it. Created later, it lies on top, so
    // it receives the clicks while the picture shows through its transparent background.
    auto* logout = new QPushButton(QStringLiteral("退出登录"), frame);
    logout->setObjectName("btn_logout");
    logout->setGeometry(0, 0, 111, 44);
    logout->setStyleSheet("font-size: 14px; color: #FFFFFF; border: none; background: transparent;");
}

QString LoginTipWidget::formatDuration(int64_t seconds) {
    // Zero and negative input share one text, so callers may pass a difference without checking it
    // first.
    if (seconds <= 0) return QStringLiteral("0小时0分钟");
    // Leftover seconds are dropped and hours do not turn into days: 5430 gives 1小时30分钟, 59 gives
    // 0小时0分钟 and 90000 gives 25小时0分钟.
    return QStringLiteral("%1小时%2分钟").arg(seconds / 3600).arg((seconds % 3600) / 60);
}

QString LoginTipWidget::formatExpiry(int64_t expireTs, int64_t nowSec) {
    // Zero or less stands for no expiry date and shows dashes rather than a date in 1970.
    if (expireTs <= 0) return QStringLiteral("--");
    // The package counts as expired from the expiry second itself on. A date still ahead is shown
    // in local time.
    if (nowSec < expireTs) {
        return QDateTime::fromSecsSinceEpoch(expireTs).toString(QStringLiteral("yyyy年MM月dd日 HH:mm:ss"));
    }
    return QStringLiteral("已过期");
}

void LoginTipWidget::updateVipAndId() {
    if (m_vipIcon != nullptr) {
        const DataService& store = DataService::instance();
        // Both conditions must hold: the flag has to be exactly 1 and the expiry time not yet
        // past. The last second still counts as valid.
        if (store.vipInfo.is_vip == 1 && nowSeconds() <= store.vipInfo.vip_expire_time) {
            m_vipIcon->show();
            qDebug() << "VIP图标显示，位置:" << m_vipIcon->geometry();
        } else {
            m_vipIcon->hide();
            qDebug() << "VIP图标隐藏";
        }
    }
    const int64_t uid = DataService::instance().loginData.uid;
    if (uid != 0) m_info2->setText(QStringLiteral("ID: %1").arg(uid));
}

void LoginTipWidget::updateGameTime() {
    m_totalTitle->setText(QStringLiteral("我的时长："));
    m_allDayTitle->setText(QStringLiteral("全时时长："));
    m_payTitle->setText(QStringLiteral("付费时长："));
    m_freeTitle->setText(QStringLiteral("免费时长："));
    m_expireTitle->setText(QStringLiteral("畅玩有效期："));
    // Reads the shared store and not signal arguments, so the login signals and the play time
    // reply can use the same method.
    const RESULT_USER_INFO_GAME_TIME& t = DataService::instance().gameTime;
    m_totalNum->setText(formatDuration(t.total_time_sec));
    // The paid part is taken out of the all-day figure because it has its own row. With
    // all_day_sec 7200 and pay_sec 1800 this row shows 1小时30分钟; if the paid part were larger,
    // formatDuration would show zero.
    m_allDayNum->setText(formatDuration(t.all_day_sec - t.pay_sec));
    m_payNum->setText(formatDuration(t.pay_sec));
    m_freeNum->setText(formatDuration(t.free_sec));
    m_expireNum->setText(formatExpiry(t.time_package_expire_ts, nowSeconds()));
}

void LoginTipWidget::onFeedbackClicked() {
    // Created on the first click and reused afterwards. Raising and activating bring it forward
    // when it is already open behind other windows.
    if (m_feedbackWidget == nullptr) m_feedbackWidget = new FeedbackWidget();
    m_feedbackWidget->show();
    m_feedbackWidget->raise();
    m_feedbackWidget->activateWindow();
}

void LoginTipWidget::onSettingsClicked() {
    MainWidget* main = MainWidget::existing();
    // The card has no menu of its own and borrows the tray menu of the main window. Without a main
    // window or a menu the click does nothing.
    QMenu* menu = main != nullptr ? main->trayMenu() : nullptr;
    if (menu == nullptr) return;
    // Opens at the button's lower left corner, converted to screen coordinates. popup returns at
    // once, unlike exec, which would wait for a choice.
    menu->popup(m_btnSetting->mapToGlobal(QPoint(0, m_btnSetting->height())));
}

void LoginTipWidget::onAboutClicked() {
    if (m_aboutWidget == nullptr) m_aboutWidget = new AboutWidget();
    m_aboutWidget->show();
    m_aboutWidget->raise();
    m_aboutWidget->activateWindow();
}

void LoginTipWidget::onFeedbackTypesReceived(RESULT_FEEDBACK_QUERY_TYPE feedback_types) {
    // The feedback window connects to the same signal itself; handing the
    // list over again gives the same result.
    if (m_feedbackWidget != nullptr) m_feedbackWidget->onFeedbackTypesReceived(feedback_types);
}

void LoginTipWidget::onShopingClicked() {
    const int64_t uid = UserService::instance().current_uid();
    LOG(INFO) << "is_login " << (uid > 0 ? 1 : 0);
    // Without a login there is no account to open the page for, so the user gets the login dialog
    // and has to click the shop button again afterwards.
    if (uid <= 0) {
        if (auto ui = uiService()) ui->showLoginDlg();
        return;
    }
    const auto& login = DataService::instance().loginData;
    const QUrl url = payPageUrl(AppConfig::instance().getWebBaseUrl(), login.uid, login.token);
    // The token stays out of the log.
    LOG(INFO) << "GameShopWidget::delayedInitView() - loading URL: " << loggablePayPageUrl(url).toStdString();
    UIService::openUrl(url);
}

void LoginTipWidget::onInviteCodeClicked() {
    QString code;
    bool accepted = false;
    {
        // The inner block destroys the dialog before a message or request follows, so the code is
        // copied out first. exec returns once the user confirms or cancels.
        InviteCodeDialog dialog(this);
        accepted = dialog.exec() == QDialog::Accepted;
        code = dialog.code();
    }
    if (!accepted) return;
    // A second check, as the dialog's own confirm handler already refuses an empty code.
    if (code.isEmpty()) {
        if (auto ui = uiService()) ui->showMessageDlg("提示", "邀请码不能为空", "确定");
        return;
    }
    // The outcome comes back through the signals connected in the constructor, to
    // onInviteCodeRewarded or onInviteCodeFailed.
    RequestData::instance()->doGetInviteCode(code);
}

void LoginTipWidget::onInviteCodeRewarded(int rewardSeconds, int expireTime) {
    // Rewards of an hour or more are given in whole hours, shorter ones in whole minutes: 7200
    // reads as 2小时 and 1800 as 30分钟. The remainder is dropped. expireTime goes into the text as a
    // number of days.
    const QString text = rewardSeconds >= 3600
                             ? QStringLiteral("恭喜你获得%1小时，%2天有效").arg(rewardSeconds / 3600).arg(expireTime)
                             : QStringLiteral("恭喜你获得%1分钟，%2天有效").arg(rewardSeconds / 60).arg(expireTime);
    if (auto ui = uiService()) ui->showMessageDlg("提示", text.toStdString(), "确定");
    const int64_t uid = DataService::instance().loginData.uid;
    // Asks for the play time again, so that the reply refreshes the rows of the card through
    // updateGameTime.
    if (uid > 0) RequestData::instance()->doGetUserInfoGameTime(uid);
}

void LoginTipWidget::onInviteCodeFailed(int, const QString& errMsg, const QByteArray&, const QString& func) {
    // Without this filter, the failure of an unrelated request would be reported to the user as a
    // bad invite code.
    if (!func.contains(QStringLiteral("doGetInviteCode"), Qt::CaseSensitive)) return;
    if (auto ui = uiService()) {
        ui->showMessageDlg("提示", (QStringLiteral("邀请码使用失败：") + errMsg).toStdString(), "确定");
    }
}

bool LoginTipWidget::event(QEvent* event) { return QWidget::event(event); }

// ---------------------------------------------------------------------------
// InviteCodeDialog

InviteCodeDialog::InviteCodeDialog(QWidget* parent) : QDialog(parent) {
    // Builds the dialog from top to bottom: a title bar of its own, then the prompt, the input
    // line and the button row.
    setObjectName("InviteCodeDialog");
    resize(400, 250);
    setWindowTitle(QStringLiteral("邀请码"));
    setStyleSheet("#InviteCodeDialog { background: #FFFFFF; }");
    auto* verticalLayout = new QVBoxLayout(this);
    verticalLayout->setObjectName("verticalLayout");
    verticalLayout->setSpacing(0);
    verticalLayout->setContentsMargins(0, 0, 0, 0);

    // Replaces the system title bar, which the frameless window lacks. The mouse handlers below
    // use its rectangle as the area for dragging.
    m_titleBar = new QFrame(this);
    m_titleBar->setObjectName("titleBar");
    m_titleBar->setFixedHeight(40);
    m_titleBar->setStyleSheet("#titleBar { border-image: url(:/images/img_home_bg1.png); }");
    auto* titleLayout = new QHBoxLayout(m_titleBar);
    titleLayout->setObjectName("horizontalLayout_2");
    titleLayout->setSpacing(0);
    titleLayout->setContentsMargins(0, 0, 6, 0);
    auto* title = new QLabel(QStringLiteral("邀请码"), m_titleBar);
    title->setObjectName("labelTitle");
    title->setStyleSheet("color: #181818; font-size: 14px; padding-left: 10px;");
    titleLayout->addWidget(title);
    // The stretching spacer takes the free width and pushes the close button to the right edge.
    titleLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    auto* close = new QToolButton(m_titleBar);
    close->setObjectName("btnClose");
    close->setFixedSize(30, 30);
    close->setStyleSheet(
        "QToolButton { border-image: url(:/images/icons/close.png); background: transparent; }"
        "QToolButton:pressed { border-image: url(:/images/icons/close_pressed.png); }"
        "QToolButton:hover { border-image: url(:/images/icons/close_hover.png); }");
    titleLayout->addWidget(close);
    verticalLayout->addWidget(m_titleBar);

    auto* content = new QWidget(this);
    content->setObjectName("contentWidget");
    content->setStyleSheet("#contentWidget { background: #FFFFFF; padding: 20px; }");
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setObjectName("contentLayout");
    contentLayout->setSpacing(20);
    contentLayout->setContentsMargins(20, 20, 20, 20);
    auto* prompt = new QLabel(QStringLiteral("请输入邀请码："), content);
    prompt->setObjectName("lbl_invite_code");
    prompt->setStyleSheet("font-size: 14px; color: #181818;");
    contentLayout->addWidget(prompt);
    m_edit = new QLineEdit(content);
    m_edit->setObjectName("edit_invite_code");
    m_edit->setMinimumHeight(32);
    m_edit->setStyleSheet(
        "QLineEdit { border: 1px solid #CCCCCC; border-radius: 4px; padding: 4px 8px; background: #FFFFFF; "
        "font-size: 14px; color: #181818; }"
        "QLineEdit:focus { border-color: #008FFF; }");
    contentLayout->addWidget(m_edit);
    // Takes the spare height, which keeps the buttons at the bottom; the spacer in the button row
    // moves them to the right in the same way.
    contentLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    auto* buttonLayout = new QHBoxLayout();
    buttonLayout->setObjectName("buttonLayout");
    buttonLayout->setSpacing(10);
    buttonLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    auto* confirm = new QPushButton(QStringLiteral("确认"), content);
    confirm->setObjectName("btn_confirm");
    confirm->setMinimumSize(100, 36);
    confirm->setStyleSheet(
        "QPushButton { background: #008FFF; color: #FFFFFF; border: none; border-radius: 4px; font-size: 14px; "
        "padding: 8px 20px; } QPushButton:hover { background: #0070CC; } QPushButton:pressed { background: "
        "#005999; }");
    auto* cancel = new QPushButton(QStringLiteral("取消"), content);
    cancel->setObjectName("btn_cancel");
    cancel->setMinimumSize(100, 36);
    cancel->setStyleSheet(
        "QPushButton { background: #F5F5F5; color: #181818; border: 1px solid #CCCCCC; border-radius: 4px; "
        "font-size: 14px; padding: 8px 20px; } QPushButton:hover { background: #E5E5E5; } QPushButton:pressed { "
        "background: #D5D5D5; }");
    buttonLayout->addWidget(confirm);
    buttonLayout->addWidget(cancel);
    contentLayout->addLayout(buttonLayout);
    verticalLayout->addWidget(content);

    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    // Centres the dialog by the size set above: an available area of 1920 x 1040 puts the 400 x
    // 250 window at (760, 395). With no screen it keeps its default position.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        move((available.width() - width()) / 2, (available.height() - height()) / 2);
    }
    // Confirm goes through a check first, while cancel and close reject at once. The caller sees
    // anything but Accepted as a reason to stop without sending a request.
    connect(confirm, &QPushButton::clicked, this, &InviteCodeDialog::onConfirmClicked);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(close, &QToolButton::clicked, this, &QDialog::reject);
    // Lets the user type or paste the code without clicking into the field.
    m_edit->setFocus();
    m_titleBar->setMouseTracking(true);
}

// Trimming removes spaces picked up when pasting. Input made of spaces alone therefore counts as
// empty, here and in onConfirmClicked.
QString InviteCodeDialog::code() const { return m_edit->text().trimmed(); }

void InviteCodeDialog::onConfirmClicked() {
    // With an empty code the dialog simply stays open and waits for input.
    if (!code().isEmpty()) accept();
}

void InviteCodeDialog::onCloseClicked() { reject(); }

void InviteCodeDialog::mousePressEvent(QMouseEvent* event) {
    // Presses on the bar or its title text are passed up to the dialog with the position converted
    // to its coordinates, which are also those of the bar's geometry. The close button handles its
    // own presses, so it starts no drag.
    if (event->button() == Qt::LeftButton && m_titleBar->geometry().contains(event->pos())) {
        m_dragging = true;
        // Remembers where the window was gripped. Pressed at (500, 300) with the dialog at (400,
        // 280), the offset is (100, 20); moving the pointer to (530, 310) then places the dialog
        // at (430, 290).
        m_dragOffset = event->globalPos() - pos();
        event->accept();
    }
}

void InviteCodeDialog::mouseMoveEvent(QMouseEvent* event) {
    // Checks buttons(), the set held down, because button() is empty for move events. The flag
    // makes sure that the drag began on the title bar.
    if (m_dragging && (event->buttons() & Qt::LeftButton)) {
        move(event->globalPos() - m_dragOffset);
        event->accept();
    }
}

void InviteCodeDialog::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // Ends the drag wherever the button is released, so that a later press outside the title
        // bar cannot move the window.
        m_dragging = false;
        event->accept();
    }
}
