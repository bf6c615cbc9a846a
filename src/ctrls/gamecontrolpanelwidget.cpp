/*
 * Builds and runs the drop-down panel of a play window, turning clicks into stored settings,
 * stream requests and account requests. The stored video settings are the common source: handlers
 * save first and then send, and showing the panel reads them back into the buttons. The panel is a
 * child of the game window and also filters its events, which gives it the opening shortcut and
 * lets it follow moves. Hold state arrives in answers to numbered queries, with older answers
 * dropped. initView has to run before anything else touches the buttons or dialogs.
 */
#include "ctrls/gamecontrolpanelwidget.h"

#include <glog/logging.h>

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <system_error>

#include "common/app_config.h"
#include "common/video_decode_caps.h"
#include "ctrls/audiodevicelistwidget.h"
#include "ctrls/holdgamedialog.h"
#include "ctrls/panel_lines.h"
#include "ctrls/savelistwidget.h"
#include "form/gamedisplaywidget.h"
#include "form/images.h"
#include "form/mainwidget.h"
#include "form/play_geometry.h"
#include "http_biz/RequestData.h"
#include "player/SdlAudioRender.h"
#include "player/game_play_manager.h"
#include "player/rtc_client.h"
#include "service/IUIService.h"
#include "service/data-service.h"
#include "service/user-service.h"
#include "signal/tcpbiz.h"

namespace caps = video_decode_caps;

namespace {

// A stored bitrate up to this value shows as smooth and anything above it as Blu-ray, so it is
// both a preset and the dividing line.
constexpr int kSmoothBitrate = 5000000;
constexpr int kBlurayBitrate = 10000000;
// The rates with a button. An entry added here also needs a case in fpsButton, because the loops
// use the returned pointer without a null check.
constexpr int kFpsOptions[] = {60, 90, 144, 240, 300};
const char* const kSoftFpsTip = "没有可用硬件加速，高帧率不可用";
const char* const kYuv444Tip =
    "需硬解支持 HEVC YUV444（NVIDIA NVDEC 或 Intel/D3D11VA）。开启后使用 H.265 + YUV444。";

// Holds replaceable functions in one function-local static. An empty function means the real
// clock, signal check or room id is used, which the three helpers below decide on each call.
GameControlPanelWidget::Services& services() {
    static GameControlPanelWidget::Services s;
    return s;
}

qint64 nowMs() { return services().nowMs ? services().nowMs() : QDateTime::currentMSecsSinceEpoch(); }

bool signalReady() {
    return services().signalReady ? services().signalReady() : GamePlayManager::instance().checkSignalReady();
}

QString roomId() {
    return QString::fromStdString(services().roomId ? services().roomId() : GamePlayManager::instance().roomId());
}

// Shows nothing when no UI service is available.
void toast(const char* text) {
    if (auto ui = uiService()) ui->showToast(text, GameControlPanelWidget::kToastMs);
}

// Whole minutes only, with the remaining seconds dropped: 3725 gives 1 hour and (3725 % 3600) / 60
// = 2 minutes.
QString hoursMinutes(qint64 seconds) {
    return QStringLiteral("%1小时%2分钟").arg(seconds / 3600).arg((seconds % 3600) / 60);
}

// The process-wide media session's renderer; null when the session cannot
// be made (no worker thread) or has no renderer.
vlplayer::SdlAudioRender* sessionRenderer() {
    try {
        return vlplayer::RTCClient::instance().getAudioRenderer();
    } catch (const std::system_error& e) {
        LOG(ERROR) << "media session unavailable: " << e.what();
        return nullptr;
    }
}

// The panel's designed size; a screen narrower than that gets a panel as
// wide as itself (960 px at 200 % on 1080 lines).
constexpr int kPanelWidth = 1040;
// The height stays fixed; only the width is adapted to the screen, in updatePosition.
constexpr int kPanelHeight = 180;

const char* const kPanelStyle =
    "GameControlPanelWidget { background: #1E1E1E; border: 2px solid #6C6C6C; border-top: none; "
    "border-bottom-left-radius: 18px; border-bottom-right-radius: 18px; }"
    "QPushButton { background: rgba(0, 0, 0, 0.7); color: white; border: 1px solid rgba(255, 255, 255, 0.3); "
    "border-radius: 4px; padding: 5px 10px; min-width: 70px; font-size: 16px; }"
    "QPushButton:hover { background: rgba(0, 0, 0, 0.8); border: 1px solid rgba(255, 255, 255, 0.5); }"
    "QPushButton:pressed { background: rgba(0, 0, 0, 0.9); }"
    "QPushButton:checked { background: rgba(0, 0, 0, 0.3); border: 2px solid #008FFF; }"
    "QCheckBox { color: white; spacing: 6px; }"
    "QCheckBox::indicator { width: 16px; height: 16px; border: none; }"
    "QCheckBox::indicator:unchecked { image: url(:/images/icon_check_square_nor.png); }"
    "QCheckBox::indicator:checked { image: url(:/images/icon_check_square_sel.png); }";

}  // namespace

// Replaces the whole set at once, so passing a default-constructed Services returns every helper
// to the real implementation.
void GameControlPanelWidget::setServicesForTest(Services s) { services() = std::move(s); }

// Looks only at direct children, which is where install puts the panel. Returns null for a null
// window or one without a panel.
GameControlPanelWidget* GameControlPanelWidget::of(const QObject* gameWindow) {
    if (gameWindow == nullptr) return nullptr;
    for (QObject* child : gameWindow->children()) {
        if (auto* panel = qobject_cast<GameControlPanelWidget*>(child)) return panel;
    }
    return nullptr;
}

// Creates at most one panel per window: a second call, a null pointer or an object that is not a
// widget does nothing. The window becomes the panel's parent, so Qt destroys the panel with it.
void GameControlPanelWidget::install(QObject* gameWindow) {
    auto* window = qobject_cast<QWidget*>(gameWindow);
    if (window == nullptr || of(gameWindow) != nullptr) return;
    auto* panel = new GameControlPanelWidget(window);
    panel->initView();
    panel->updateFullScreenButton();
    connect(RequestData::instance(), &RequestData::sigGetUserInfoGameTimeFinished, panel,
            &GameControlPanelWidget::onUserGameTimeUpdated);
    const int64_t uid = UserService::instance().current_uid();
    // Asked after the connection above is in place, so the answer reaches the time label.
    if (uid > 0) RequestData::instance()->doGetUserInfoGameTime(uid);
    if (panel->m_gameWindow != nullptr && panel->m_gameWindow != gameWindow)
        panel->m_gameWindow->removeEventFilter(panel);
    gameWindow->installEventFilter(panel);
    panel->m_gameWindow = gameWindow;
}

// Qt::Tool makes this a top-level window in spite of its parent, so it is moved in screen
// coordinates and not in the game window's.
GameControlPanelWidget::GameControlPanelWidget(QWidget* gameWindow)
    : QWidget(gameWindow, Qt::Tool | Qt::FramelessWindowHint) {
    setObjectName("GameControlPanelWidget");
    // A style-sheet background on a plain QWidget subclass paints only with this.
    setAttribute(Qt::WA_StyledBackground);
}

GameControlPanelWidget::~GameControlPanelWidget() {
    if (m_gameWindow != nullptr) m_gameWindow->removeEventFilter(this);
}

// The three image paths are stored as properties because eventFilter receives only the button and
// has to find its images there.
QPushButton* GameControlPanelWidget::createIconButton(const QString& text, const QString& normalIcon,
                                                      const QString& hoverIcon, const QString& pressedIcon) {
    auto* button = new QPushButton(QIcon(normalIcon), text, this);
    button->setIconSize(QSize(16, 16));
    button->setProperty("normalIcon", normalIcon);
    button->setProperty("hoverIcon", hoverIcon);
    button->setProperty("pressedIcon", pressedIcon);
    button->setStyleSheet(
        "QPushButton { background: rgba(0, 0, 0, 0.7); color: white; border: 1px solid rgba(255, 255, 255, 0.3); "
        "border-radius: 4px; padding: 5px 10px; min-width: 70px; font-size: 16px; text-align: center; icon-size: "
        "16px 16px; spacing: 5px; }"
        "QPushButton:hover { background: rgba(0, 0, 0, 0.8); border: 1px solid rgba(255, 255, 255, 0.5); }"
        "QPushButton:pressed { background: rgba(0, 0, 0, 0.9); }");
    button->installEventFilter(this);
    return button;
}

// Builds the three paths from one base name: "mute" gives mute.png, mute_hover.png and
// mute_pressed.png. The properties are replaced along with the icon, or later hover handling would
// bring back the previous state's image.
void GameControlPanelWidget::setIconButtonImages(QPushButton* button, const QString& base) {
    const QString normal = QStringLiteral(":/images/icons/%1.png").arg(base);
    button->setIcon(QIcon(normal));
    button->setIconSize(QSize(16, 16));
    button->setProperty("normalIcon", normal);
    button->setProperty("hoverIcon", QStringLiteral(":/images/icons/%1_hover.png").arg(base));
    button->setProperty("pressedIcon", QStringLiteral(":/images/icons/%1_pressed.png").arg(base));
}

// Meant to run once, from install, because it creates the layout, buttons and dialogs and makes
// the connections. Widgets get their stored values before the signals are connected, so filling
// them in does not count as a user change.
void GameControlPanelWidget::initView() {
    ensureImagesLoaded();
    setStyleSheet(kPanelStyle);
    const VideoSettings vs = AppConfig::instance().getVideoSettings();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(10);
    auto row = [layout] {
        auto* r = new QHBoxLayout;
        r->setSpacing(10);
        r->setContentsMargins(0, 0, 0, 0);
        layout->addLayout(r);
        return r;
    };
    // These buttons form no exclusive group, so Qt does not clear the others on a click, and
    // clicking a checked one unchecks it. The handlers set the checked state of the whole set
    // themselves.
    auto checkable = [this](const char* text) {
        auto* b = new QPushButton(QString::fromUtf8(text), this);
        b->setCheckable(true);
        return b;
    };

    QHBoxLayout* row1 = row();
    m_timeLabel = new QLabel(QStringLiteral("剩余 0小时0分钟"), this);
    m_timeLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_timeLabel->setStyleSheet(
        "color: #fff; font-size: 15px; font-weight: 500; padding-left: 0; padding-right: 8px; min-width: 130px;");
    m_holdBtn = new QPushButton(QStringLiteral("挂机"), this);
    m_rechargeBtn = new QPushButton(QStringLiteral("充值"), this);
    m_fullScreenBtn =
        createIconButton(QStringLiteral("全屏"), ":/images/icons/full_screen.png",
                         ":/images/icons/full_screen_hover.png", ":/images/icons/full_screen_pressed.png");
    m_saveBtn = createIconButton(QStringLiteral("存档"), ":/images/icons/archive.png",
                                 ":/images/icons/archvie_hover.png", ":/images/icons/archive_pressed.png");
    m_exitBtn = createIconButton(QStringLiteral("退出"), ":/images/icons/exit.png", ":/images/icons/exit_hover.png",
                                 ":/images/icons/exit_pressed.png");
    for (QWidget* w : std::initializer_list<QWidget*>{m_timeLabel, m_holdBtn, m_rechargeBtn, m_fullScreenBtn,
                                                      m_saveBtn, m_exitBtn})
        row1->addWidget(w);

    QHBoxLayout* row2 = row();
    m_fps60Btn = checkable("60帧");
    m_fps90Btn = checkable("90帧");
    m_fps144Btn = checkable("144帧");
    m_fps240Btn = checkable("240帧");
    m_fps300Btn = checkable("300帧");
    m_res1080Btn = checkable("1080p");
    m_res2kBtn = checkable("2K(VIP)");
    m_restartBtn = createIconButton(QStringLiteral("重启"), ":/images/icons/restart.png",
                                    ":/images/icons/restart_hover.png", ":/images/icons/restart_pressed.png");
    for (QWidget* w : std::initializer_list<QWidget*>{m_fps60Btn, m_fps90Btn, m_fps144Btn, m_fps240Btn, m_fps300Btn,
                                                      m_res1080Btn, m_res2kBtn, m_restartBtn})
        row2->addWidget(w);

    QHBoxLayout* row3 = row();
    m_yuv444Box = new QCheckBox(QStringLiteral("真彩444"), this);
    m_yuv444Box->setChecked(vs.yuv444);
    m_yuv444Box->setToolTip(QString::fromUtf8(kYuv444Tip));
    m_showLatencyBox = new QCheckBox(QStringLiteral("显示延迟"), this);
    m_showLatencyBox->setChecked(vs.showLatency);
    m_showFpsBox = new QCheckBox(QStringLiteral("显示帧率"), this);
    m_showFpsBox->setChecked(vs.showFps);
    m_bitrateSmoothBtn = checkable("流畅");
    m_bitrateBlurayBtn = checkable("蓝光(VIP)");
    m_audioDeviceBtn = new QPushButton(QStringLiteral("音频设备"), this);
    m_muteBtn = createIconButton(QString(), ":/images/icons/unmute.png", ":/images/icons/unmute_hover.png",
                                 ":/images/icons/unmute_pressed.png");
    // Replaces the unmuted images given above with those of the stored setting and passes that
    // setting on to the play window's renderer.
    applyMuteState();
    for (QWidget* w : std::initializer_list<QWidget*>{m_yuv444Box, m_showLatencyBox, m_showFpsBox,
                                                      m_bitrateSmoothBtn, m_bitrateBlurayBtn, m_audioDeviceBtn,
                                                      m_muteBtn})
        row3->addWidget(w);

    setFixedSize(kPanelWidth, kPanelHeight);

    connect(m_fullScreenBtn, &QPushButton::clicked, this, &GameControlPanelWidget::onExitFullscreen);
    connect(m_exitBtn, &QPushButton::clicked, this, &GameControlPanelWidget::onExitGame);
    for (int fps : kFpsOptions)
        connect(fpsButton(fps), &QPushButton::clicked, this, [this, fps] { onFrameRateChanged(fps); });
    // The filter catches presses on these buttons while they are disabled, so that the reason can
    // be shown. The 60 button is left out because software decoding does not disable it.
    for (int fps : {90, 144, 240, 300}) fpsButton(fps)->installEventFilter(this);
    connect(m_res1080Btn, &QPushButton::clicked, this, [this] { onResolutionChanged(1920, 1080); });
    connect(m_res2kBtn, &QPushButton::clicked, this, [this] { onResolutionChanged(2560, 1440); });
    connect(m_bitrateSmoothBtn, &QPushButton::clicked, this, [this] { onBitrateChanged(kSmoothBitrate); });
    connect(m_bitrateBlurayBtn, &QPushButton::clicked, this, [this] { onBitrateChanged(kBlurayBitrate); });
    connect(m_restartBtn, &QPushButton::clicked, this, &GameControlPanelWidget::onRestartGame);
    connect(m_saveBtn, &QPushButton::clicked, this, &GameControlPanelWidget::onShowSaveList);
    connect(m_muteBtn, &QPushButton::clicked, this, &GameControlPanelWidget::onMuteToggled);
    connect(m_rechargeBtn, &QPushButton::clicked, this, &GameControlPanelWidget::onRechargeClicked);
    connect(m_audioDeviceBtn, &QPushButton::clicked, this, &GameControlPanelWidget::onShowAudioDeviceList);
    connect(m_holdBtn, &QPushButton::clicked, this, &GameControlPanelWidget::onHoldGameClicked);
    connect(m_showLatencyBox, &QCheckBox::toggled, this, &GameControlPanelWidget::onShowLatencyChanged);
    connect(m_showFpsBox, &QCheckBox::toggled, this, &GameControlPanelWidget::onShowFpsChanged);
    connect(m_yuv444Box, &QCheckBox::toggled, this, &GameControlPanelWidget::onYuv444Changed);

    updateFullScreenButton();

    m_saveListWidget = new SaveListWidget(this);
    m_audioDeviceListWidget = new AudioDeviceListWidget(this);
    m_holdGameDialog = new HoldGameDialog(this);
    m_isHolding = 0;
    // -1 means no hold request has been sent from here yet; 1 stands for a start and 0 for a
    // cancel. The finished signal does not say which it was, so the handler depends on this value.
    m_pendingHoldOp = -1;
    m_holdRemainingSeconds = 0;

    connect(m_audioDeviceListWidget, &AudioDeviceListWidget::deviceSelected, this,
            &GameControlPanelWidget::onAudioDeviceSelected);
    connect(m_holdGameDialog, &HoldGameDialog::confirmed, this, &GameControlPanelWidget::onHoldGameConfirmed);
    connect(m_holdGameDialog, &HoldGameDialog::cancelled, this, &GameControlPanelWidget::onHoldGameCancelled);
    connect(m_holdGameDialog, &HoldGameDialog::cancelHoldGame, this, &GameControlPanelWidget::onCancelHoldGame);
    RequestData* request = RequestData::instance();
    connect(request, &RequestData::sigPostPlaygameHoldGameFinished, this, &GameControlPanelWidget::onHoldGameFinished);
    connect(request, &RequestData::sigGetPlaygameQueryHoldGameInfoFinished, this,
            &GameControlPanelWidget::onQueryHoldGameInfoFinished);

    const int32_t gameId = currentGameId();
    // The returned number identifies this query. Answers with a lower number are dropped in
    // onQueryHoldGameInfoFinished.
    if (gameId > 0) m_holdInfoAsked = request->doGetPlaygameQueryHoldGameInfo(gameId);
}

// Returns null for a rate without a button, such as 120, so callers pass only rates from the fixed
// lists.
QPushButton* GameControlPanelWidget::fpsButton(int fps) const {
    switch (fps) {
        case 60: return m_fps60Btn;
        case 90: return m_fps90Btn;
        case 144: return m_fps144Btn;
        case 240: return m_fps240Btn;
        case 300: return m_fps300Btn;
        default: return nullptr;
    }
}

// Null when the panel's parent is some other kind of widget; callers then skip what needs a play
// window.
GameDisplayWidget* GameControlPanelWidget::playWindow() const { return qobject_cast<GameDisplayWidget*>(parent()); }

int32_t GameControlPanelWidget::currentGameId() const {
    // The session manager's game, as the play window reads it: after a
    // resume the data store's id may still name the game played before.
    // Off a play window there is no game.
    const GameDisplayWidget* window = playWindow();
    return window != nullptr ? window->gameId() : 0;
}

bool GameControlPanelWidget::playWindowFullScreen() const {
    GameDisplayWidget* window = playWindow();
    // A window without its native handle yet counts as windowed.
    return window != nullptr && window->windowHandle() != nullptr && window->isFullScreenStyle();
}

// The stay-on-top flag is set before show because changing window flags hides a window. The
// position comes last, since updatePosition ignores a hidden panel.
void GameControlPanelWidget::showPanel() {
    LOG(INFO) << "GameControlPanelWidget::showPanel()";
    if (m_gameWindow == nullptr) return;
    if (playWindowFullScreen()) setStayOnTop(true);
    updateButtonStates();
    updateSettingsState();
    applyMuteState();
    updateFullScreenButton();
    updateButtonStates();
    show();
    raise();
    activateWindow();
    updatePosition(qobject_cast<QWidget*>(m_gameWindow));
}

void GameControlPanelWidget::hidePanel() {
    LOG(INFO) << "GameControlPanelWidget::hidePanel()";
    hide();
}

void GameControlPanelWidget::updatePosition(QWidget* gameWindow) {
    if (!isVisible() || gameWindow == nullptr) return;
    // Centred under the window's top edge, no wider than the screen's
    // available area and kept across it.
    QScreen* screen = gameWindow->screen();
    // Without a screen the rectangle is invalid, and the code below then keeps the designed width
    // and skips the clamping.
    const QRect a = screen != nullptr ? screen->availableGeometry() : QRect();
    const int w = a.isValid() ? std::min(kPanelWidth, a.width()) : kPanelWidth;
    if (width() != w) setFixedWidth(w);
    const QRect g = gameWindow->geometry();
    // For a window at x = 100 that is 1920 wide, a 1040 panel goes to 100 + (1920 - 1040) / 2 =
    // 540.
    QPoint target(g.x() + (g.width() - w) / 2, g.y());
    // The right limit is computed from left and width because QRect::right() is one less than
    // their sum. On a 1920-wide screen starting at 0 the panel's x stays between 0 and 880.
    if (a.isValid()) target.setX(std::max(a.left(), std::min(target.x(), a.left() + a.width() - w)));
    if (pos() != target) move(target);
}

void GameControlPanelWidget::setStayOnTop(bool on) {
    // Read before the flag changes, because the change hides the panel and the block at the end
    // would otherwise never show it again.
    const bool panelVisible = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, on);
    // Changing the flags hides a window: the visible dialogs come back.
    for (QWidget* dialog : std::initializer_list<QWidget*>{m_saveListWidget, m_audioDeviceListWidget,
                                                           m_holdGameDialog}) {
        const bool visible = dialog->isVisible();
        dialog->setWindowFlag(Qt::WindowStaysOnTopHint, on);
        if (!visible) continue;
        dialog->show();
        // The save list, unlike the other two dialogs, is not raised or activated when the flag is
        // being cleared.
        if (dialog != m_saveListWidget || on) {
            dialog->raise();
            dialog->activateWindow();
        }
    }
    if (panelVisible) {
        show();
        raise();
        activateWindow();
    }
}

// Copies the stored settings into the widgets and the play window without saving or sending
// anything. The push buttons need no signal blocking because their handlers listen to clicked,
// which setChecked does not emit.
void GameControlPanelWidget::updateSettingsState() {
    const VideoSettings vs = AppConfig::instance().getVideoSettings();
    const DataService& data = DataService::instance();
    // Both parts are needed: the flag may still say VIP after the expiry time, in seconds since
    // the epoch, has passed.
    const bool vip = data.vipInfo.is_vip == 1 && data.vipInfo.vip_expire_time >= QDateTime::currentSecsSinceEpoch();
    m_res2kBtn->setEnabled(vip);
    m_bitrateBlurayBtn->setEnabled(vip);

    // The comparison, unlike the equality test in onBitrateChanged, always lights exactly one
    // button: a stored 8000000 matches neither preset and shows as Blu-ray.
    m_bitrateSmoothBtn->setChecked(vs.bitrate <= kSmoothBitrate);
    m_bitrateBlurayBtn->setChecked(vs.bitrate > kSmoothBitrate);
    checkFrameRateButtons(vs.fps);

    const bool soft = caps::isSessionSoftDecodeOnly();

    // Only rates above 60 are tied to hardware decoding. The tooltip is cleared again when they
    // are available, so an old explanation does not remain.
    for (int fps : {90, 144, 240, 300}) {
        fpsButton(fps)->setEnabled(!soft);
        fpsButton(fps)->setToolTip(soft ? QString::fromUtf8(kSoftFpsTip) : QString());
    }
    m_yuv444Box->setEnabled(!soft);
    m_yuv444Box->setToolTip(soft ? QStringLiteral("CPU 软解模式下不支持真彩444") : QString::fromUtf8(kYuv444Tip));

    // Judged by width alone, so any stored width above 1920 lights the 2K button.
    m_res1080Btn->setChecked(vs.width <= 1920);
    m_res2kBtn->setChecked(vs.width > 1920);

    for (auto [box, on] : {std::pair<QCheckBox*, bool>{m_showLatencyBox, vs.showLatency}, {m_showFpsBox, vs.showFps},
                           {m_yuv444Box, vs.yuv444}}) {
        // The check boxes are connected to toggled, which setChecked does emit. Unblocked, a
        // refresh would run the user handlers, save the settings again and start the true-color
        // cooldown.
        const QSignalBlocker block(box);
        box->setChecked(on);
    }

    if (GameDisplayWidget* window = playWindow()) {
        window->m_showFps = vs.showFps;
        // The overlay is created only when a switch is on. The update runs in both cases, so
        // switching off takes effect as well.
        if (vs.showFps) window->ensureStatsOverlay();
        window->updateStatsOverlay();
        window->m_showLatency = vs.showLatency;
        if (vs.showLatency) window->ensureStatsOverlay();
        window->updateStatsOverlay();
    }
}

// The button names what a click will do, not the present state: in full screen it offers windowed
// mode.
void GameControlPanelWidget::updateFullScreenButton() {
    if (playWindow() == nullptr) return;
    const bool full = playWindowFullScreen();
    setIconButtonImages(m_fullScreenBtn, full ? "to_window" : "full_screen");
    m_fullScreenBtn->setText(full ? QStringLiteral("窗口化") : QStringLiteral("全屏"));
}

// Takes the mute state from the play window, while applyMuteState takes it from the stored
// settings. Unlike the full-screen button, this one names the current state.
void GameControlPanelWidget::updateButtonStates() {
    GameDisplayWidget* window = playWindow();
    if (window == nullptr) return;
    updateFullScreenButton();
    const bool muted = window->isMuted();
    setIconButtonImages(m_muteBtn, muted ? "mute" : "unmute");
    m_muteBtn->setText(muted ? QStringLiteral("静音") : QStringLiteral("声音"));
}

// Pushes the stored mute setting to the window, its renderer and the button. When the client or
// its renderer does not exist yet only the other two are set, and a later call, such as the one in
// showPanel, reaches the renderer.
void GameControlPanelWidget::applyMuteState() {
    const bool muted = AppConfig::instance().getVideoSettings().muted;
    if (GameDisplayWidget* window = playWindow()) {
        window->m_muted = muted;
        if (window->rtcClient() != nullptr) {
            if (vlplayer::SdlAudioRender* audio = window->rtcClient()->getAudioRenderer()) {
                audio->setVolume(muted ? 0 : 128);
                audio->setMuted(muted);
            }
        }
    }
    setIconButtonImages(m_muteBtn, muted ? "mute" : "unmute");
    m_muteBtn->setText(muted ? QStringLiteral("静音") : QStringLiteral("声音"));
    // Repeating this on every call is harmless, because Qt moves a filter that is already
    // installed and does not add it twice.
    m_muteBtn->installEventFilter(this);
}

// Reads the stored settings, so a caller has to save its change first or the previous values are
// sent.
void GameControlPanelWidget::sendEncodeParams() {
    const VideoSettings vs = AppConfig::instance().getVideoSettings();
    // A software-decoded session always sends type 0, even when the stored settings ask for true
    // color.
    const int encodeType = caps::isSessionSoftDecodeOnly() ? 0 : caps::selectVideoEncodeType(vs.yuv444, nullptr);
    TcpBiz::instance().doCloudGameAVCodec(vs.width, vs.height, vs.fps, vs.bitrate, encodeType);
}

void GameControlPanelWidget::onFrameRateChanged(int fps) {
    // Clicks normally cannot reach a disabled button, but this check also holds if the buttons
    // have not been refreshed since the session's decode mode was decided.
    if (caps::isSessionSoftDecodeOnly() && fps > 60) {
        toast(kSoftFpsTip);
    } else if (GameDisplayWidget* window = playWindow()) {
        window->applyStreamFrameRate(fps);
    }
    // Runs after a refusal as well: the click has already toggled the button. In a
    // software-decoded session a refused 144 goes dark again and the rate in play is lit.
    checkFrameRateButtons(AppConfig::instance().getVideoSettings().fps);
}

void GameControlPanelWidget::checkFrameRateButtons(int storedFps) {
    // A software-decoded session streams at most 60 frames whatever is
    // stored (the stored rate is kept for the next machine): the panel shows
    // the rate in play, as the settings dialog does.
    const int playing = caps::isSessionSoftDecodeOnly() && storedFps > playgeom::kSoftDecodeMaxFps
                            ? playgeom::kSoftDecodeMaxFps
                            : storedFps;
    // A rate of 143 is shown on the 144 button. A rate without a button, such as 120, leaves all
    // of them unchecked.
    const int shown = playing == 143 ? 144 : playing;
    for (int option : kFpsOptions) fpsButton(option)->setChecked(option == shown);
}

// Anything other than exactly 2560 x 1440 lights the 1080p button. Both buttons are set
// explicitly, so clicking the one already chosen does not leave it unchecked.
void GameControlPanelWidget::onResolutionChanged(int width, int height) {
    const bool is2k = width == 2560 && height == 1440;
    m_res1080Btn->setChecked(!is2k);
    m_res2kBtn->setChecked(is2k);
    VideoSettings vs = AppConfig::instance().getVideoSettings();
    vs.width = width;
    vs.height = height;
    AppConfig::instance().saveVideoSettings(vs);
    sendEncodeParams();
}

// The settings are read afresh and only the bitrate is changed, so the other stored values survive
// the save.
void GameControlPanelWidget::onBitrateChanged(int bitrate) {
    m_bitrateSmoothBtn->setChecked(bitrate == kSmoothBitrate);
    m_bitrateBlurayBtn->setChecked(bitrate == kBlurayBitrate);
    VideoSettings vs = AppConfig::instance().getVideoSettings();
    vs.bitrate = bitrate;
    AppConfig::instance().saveVideoSettings(vs);
    sendEncodeParams();
}

// A toggle passes two gates, the cooldown and the decoder check, before it is stored and sent. A
// rejected toggle puts the box back and leaves the settings as they were.
void GameControlPanelWidget::onYuv444Changed(bool checked) {
    const qint64 now = nowMs();
    // The test for a value above 0 lets the first toggle through. A toggle rejected here does not
    // renew the time, so repeated clicking does not lengthen the wait.
    if (m_lastYuv444ToggleMs > 0 && now - m_lastYuv444ToggleMs < kYuv444CooldownMs) {
        // Without the blocker, putting the box back would emit toggled and enter this handler
        // again.
        const QSignalBlocker block(m_yuv444Box);
        m_yuv444Box->setChecked(!checked);
        toast("操作太频繁，请稍后再试");
        LOG(INFO) << "[VIDEO_DEC][UI] reject true-color toggle by 1s cooldown";
        return;
    }
    // Set before the support check, so an attempt refused as unsupported also starts the cooldown.
    m_lastYuv444ToggleMs = now;
    const bool soft = caps::isSessionSoftDecodeOnly();
    // Only switching on is checked; switching off goes ahead on any machine. Type 5 is the one
    // answer to a true-color request that is accepted here.
    if (checked && (soft || caps::selectVideoEncodeType(true, nullptr) != 5)) {
        const QSignalBlocker block(m_yuv444Box);
        m_yuv444Box->setChecked(false);
        toast("当前系统不支持");
        LOG(INFO) << "[VIDEO_DEC][UI] skip true-color: unsupported" << " soft_only=" << (soft ? 1 : 0)
                  << " nvdec444=" << (caps::isNvdecHevc444Supported() ? 1 : 0)
                  << " d3d11_444=" << (((caps::getD3d11HevcDecodeCaps(nullptr) >> 8) & 0xFF) != 0 ? 1 : 0);
        return;
    }
    VideoSettings vs = AppConfig::instance().getVideoSettings();
    vs.yuv444 = checked;
    vs.videoCodec = 1;
    AppConfig::instance().saveVideoSettings(vs);
    // soft can be true here only when switching off, since switching on in a software-decoded
    // session has already returned.
    const int encodeType = soft ? 0 : caps::selectVideoEncodeType(checked, nullptr);
    TcpBiz::instance().doCloudGameAVCodec(vs.width, vs.height, vs.fps, vs.bitrate, encodeType);
    LOG(INFO) << "[VIDEO_DEC][UI] toggle true_color=" << (checked ? 1 : 0) << " video_codec=" << 1
              << " encode_type=" << encodeType;
}

// Shared by the latency and frame-rate switches: the member pointers choose which stored setting
// and which window flag to change. The setting is saved even without a play window.
void GameControlPanelWidget::setOverlaySwitch(bool VideoSettings::*setting, bool GameDisplayWidget::*windowFlag,
                                              bool checked) {
    VideoSettings vs = AppConfig::instance().getVideoSettings();
    vs.*setting = checked;
    AppConfig::instance().saveVideoSettings(vs);
    if (GameDisplayWidget* window = playWindow()) {
        window->*windowFlag = checked;
        if (checked) window->ensureStatsOverlay();
        window->updateStatsOverlay();
    }
}

void GameControlPanelWidget::onShowLatencyChanged(bool checked) {
    setOverlaySwitch(&VideoSettings::showLatency, &GameDisplayWidget::m_showLatency, checked);
}

void GameControlPanelWidget::onShowFpsChanged(bool checked) {
    setOverlaySwitch(&VideoSettings::showFps, &GameDisplayWidget::m_showFps, checked);
}

// Starts from the play window's state, not the stored one, and writes the opposite to the window,
// the renderer and the settings. Without a play window nothing is saved.
void GameControlPanelWidget::onMuteToggled() {
    GameDisplayWidget* window = playWindow();
    if (window == nullptr) return;
    const bool wasMuted = window->isMuted();
    window->m_muted = !wasMuted;
    if (window->rtcClient() != nullptr) {
        if (vlplayer::SdlAudioRender* audio = window->rtcClient()->getAudioRenderer()) {
            audio->setVolume(wasMuted ? 128 : 0);
            audio->setMuted(!wasMuted);
        }
    }
    VideoSettings vs = AppConfig::instance().getVideoSettings();
    vs.muted = !wasMuted;
    AppConfig::instance().saveVideoSettings(vs);
    // Comes after the window's flag has changed, because the label is taken from the window.
    updateButtonStates();
}

// Works as a toggle in both directions despite its name: it asks for the opposite of the current
// style and then refreshes the button.
void GameControlPanelWidget::onExitFullscreen() {
    LOG(INFO) << "GameControlPanelWidget::toggleFullScreen()";
    if (GameDisplayWidget* window = playWindow(); window != nullptr && m_gameWindow != nullptr)
        window->fullScreen(!playWindowFullScreen());
    updateButtonStates();
}

// Closes at once unless the game is being held. For a held game, answer 1 cancels the hold and
// closes only when that succeeds, answer 2 closes and leaves the hold running, and anything else
// keeps the window open.
void GameControlPanelWidget::onExitGame() {
    DataService& data = DataService::instance();
    const int32_t gameId = currentGameId();
    auto closeWindow = [this] {
        // The panel's exit asks nothing more: Close() skips the window's own
        // confirmation.
        if (GameDisplayWidget* window = playWindow()) {
            window->Close();
        } else if (auto* widget = qobject_cast<QWidget*>(m_gameWindow)) {
            widget->close();
        }
        m_saveListWidget->hide();
        hide();
    };
    if (gameId > 0 && data.isGameHolding(gameId)) {
        auto ui = uiService();
        // Without a UI service the result is 0, so a held game stays open and the question is not
        // skipped.
        const int result = ui ? ui->showHoldGameExitDlg("正在挂机中", "检测到正在挂机中，请选择操作：") : 0;
        if (result == 1) {
            // One answer ends the wait: success closes the window; a failure
            // drops the connection, so a later hold answer (of another
            // request) cannot close a window the user saw stay open.
            auto connections = std::make_shared<std::array<QMetaObject::Connection, 2>>();
            auto drop = [connections] {
                for (auto& c : *connections) QObject::disconnect(c);
            };
            RequestData* request = RequestData::instance();
            (*connections)[0] = connect(request, &RequestData::sigPostPlaygameHoldGameFinished, this,
                                        [drop, closeWindow, gameId] {
                                            drop();
                                            // This path does not set m_pendingHoldOp, so
                                            // onHoldGameFinished cannot tell that a cancel was
                                            // answered; the flag is cleared here instead.
                                            DataService::instance().setGameHoldFlag(gameId, false);
                                            closeWindow();
                                        });
            (*connections)[1] = connect(request, &RequestData::sigRequestFailed, this,
                                        [drop](int, QString, QByteArray, QString func) {
                                            // The failure signal serves other requests too, so the
                                            // function name has to be checked or an unrelated
                                            // failure would end the wait.
                                            if (!func.contains("doPostPlaygameHoldGame")) return;
                                            LOG(WARNING) << "hold cancel failed, the play window stays open";
                                            drop();
                                        });
            request->doPostPlaygameHoldGame(gameId, roomId(),
                                            0, 0);
            return;
        }
        if (result != 2) return;
    }
    closeWindow();
}

// The restart is sent only when signalling is ready, whereas the key-frame request goes out either
// way.
void GameControlPanelWidget::onRestartGame() {
    LOG(INFO) << "restart game req";
    if (signalReady()) TcpBiz::instance().doReStartCloudGame();
    TcpBiz::instance().doForceIFrame();
}

void GameControlPanelWidget::onShowSaveList() {
    RequestData* request = RequestData::instance();
    request->doGetPlaygameGetArchiveList(currentGameId());
    // Connected once for the life of the panel. A new connection on every click would make a
    // single answer run onGetSaveList several times.
    if (!m_archiveListConnected) {
        connect(request, &RequestData::sigGetPlaygameGetArchiveListFinished, this,
                &GameControlPanelWidget::onGetSaveList);
        m_archiveListConnected = true;
    }
}

// Only moves the dialog; the caller shows it. With the window's centre at (960, 540) a 400 x 300
// dialog goes to (760, 390). Without a game window it stays where it was.
void GameControlPanelWidget::showCentred(QWidget* dialog) {
    if (auto* window = qobject_cast<QWidget*>(m_gameWindow)) {
        const QPoint centre = window->mapToGlobal(window->rect().center());
        dialog->move(centre.x() - dialog->width() / 2, centre.y() - dialog->height() / 2);
    }
}

// Runs when the archive answer has arrived and reads the list from the data store. An empty list
// opens no dialog.
void GameControlPanelWidget::onGetSaveList() {
    const auto& saves = DataService::instance().archiveList.archive_list;
    if (saves.empty()) return;
    QStringList lines;
    for (const auto& entry : saves) lines << panellines::saveLine(entry);
    showCentred(m_saveListWidget);
    m_saveListWidget->setItems(lines);
    m_saveListWidget->raise();
    m_saveListWidget->activateWindow();
    m_saveListWidget->show();
}

// Marks the stored device, or the one the existing session reports when none is stored. Without a
// renderer no devices are enumerated, so the list is not opened.
void GameControlPanelWidget::onShowAudioDeviceList() {
    vlplayer::SdlAudioRender* audio = sessionRenderer();
    std::string current = AppConfig::instance().getAudioDevice();
    if (current.empty() && vlplayer::RTCClient::existing() != nullptr)
        current = vlplayer::RTCClient::existing()->getAudioDeviceName();
    LOG(INFO) << "Current audio device: " << current;
    std::vector<vlplayer::AudioDeviceInfo> devices;
    if (audio != nullptr) devices = vlplayer::SdlAudioRender::enumerateAudioDevices();
    LOG(INFO) << "Found " << devices.size() << " audio output devices:";
    QStringList lines;
    for (size_t i = 0; i < devices.size(); ++i) {
        LOG(INFO) << "  [" << i << "] " << devices[i].name;
        // The position in this enumeration becomes part of the line, and onAudioDeviceSelected
        // parses the line back into index and name.
        lines << panellines::deviceLine(static_cast<int>(i), QString::fromStdString(devices[i].name));
    }
    if (lines.isEmpty()) {
        LOG(WARNING) << "No audio devices found";
        return;
    }
    showCentred(m_audioDeviceListWidget);
    m_audioDeviceListWidget->setDevices(lines, QString::fromStdString(current));
    m_audioDeviceListWidget->raise();
    m_audioDeviceListWidget->activateWindow();
    m_audioDeviceListWidget->show();
    LOG(INFO) << "Audio device selection dialog displayed";
}

// The renderer is switched by name; the parsed index is only logged, so a changed device order
// does not alter the choice. A line that cannot be parsed changes nothing.
void GameControlPanelWidget::onAudioDeviceSelected(QString deviceName) {
    LOG(INFO) << "Selected audio device: " << deviceName.toStdString();
    const auto choice = panellines::parseDeviceLine(deviceName);
    if (!choice) {
        LOG(ERROR) << "Invalid device name format: " << deviceName.toStdString();
        return;
    }
    LOG(INFO) << "Device index: " << choice->index;
    const std::string name = choice->name.toStdString();
    LOG(INFO) << "Actual device name: " << name;
    // Saved before the switch is tried, so the choice is kept when there is no renderer or it
    // refuses the device.
    AppConfig::instance().setAudioDevice(name);
    LOG(INFO) << "Saved audio device to config: " << name;
    vlplayer::SdlAudioRender* audio = sessionRenderer();
    if (audio != nullptr && audio->setAudioDevice(name)) {
        LOG(INFO) << "Successfully set audio device: " << name;
        LOG(INFO) << "Switched to audio device: " << name;
    } else {
        LOG(WARNING) << "Failed to set audio device (saved to config): " << name;
    }
}

// While a hold is known to be running, the button asks for confirmation and cancels it. Otherwise
// it opens the dialog with the paid time that is available.
void GameControlPanelWidget::onHoldGameClicked() {
    const DataService& data = DataService::instance();
    const int32_t gameId = currentGameId();
    if (m_isHolding != 0) {
        auto ui = uiService();
        if (ui && ui->showConfirmDlg("取消挂机", "确定要取消挂机吗？", "确定", "取消")) {
            // Has to be set before the request goes out, because the finished handler uses it to
            // tell a cancel from a start.
            m_pendingHoldOp = 0;
            RequestData::instance()->doPostPlaygameHoldGame(gameId, roomId(), 0, 0);
        }
        return;
    }
    const int64_t paySec = data.paySec();
    // Zero or negative paid time is shown as 0 available seconds.
    m_holdGameDialog->setAvailableHoldSeconds(paySec < 1 ? 0 : paySec);
    m_holdGameDialog->setHoldingMode(gameId > 0 && data.isGameHolding(gameId));
    showCentred(m_holdGameDialog);
    m_holdGameDialog->raise();
    m_holdGameDialog->activateWindow();
    m_holdGameDialog->show();
}

// Starts a hold of the chosen length. The button and the stored flag change only when the request
// has finished.
void GameControlPanelWidget::onHoldGameConfirmed(qlonglong holdSeconds) {
    m_pendingHoldOp = 1;
    // The request carries an int; paid time never comes near its limit.
    const int seconds = holdSeconds > INT_MAX ? INT_MAX : static_cast<int>(holdSeconds);
    RequestData::instance()->doPostPlaygameHoldGame(currentGameId(), roomId(), 1, seconds);
}

void GameControlPanelWidget::onHoldGameCancelled() {}

void GameControlPanelWidget::onCancelHoldGame() {
    m_pendingHoldOp = 0;
    RequestData::instance()->doPostPlaygameHoldGame(currentGameId(), roomId(), 0, 0);
}

// Records what the last request asked for, then queries the server, whose answer has the final
// say. With nothing pending from here (-1) only the query is sent.
void GameControlPanelWidget::onHoldGameFinished() {
    DataService& data = DataService::instance();
    const int32_t gameId = currentGameId();
    if (gameId <= 0) return;
    if (m_pendingHoldOp == 1) {
        m_isHolding = 1;
        data.setGameHoldFlag(gameId, true);
        // Shown without a duration for now; the answer to the query below supplies the remaining
        // time.
        m_holdBtn->setText(QStringLiteral("挂机中"));
    } else if (m_pendingHoldOp == 0) {
        m_isHolding = 0;
        m_holdRemainingSeconds = 0;
        data.setGameHoldFlag(gameId, false);
        m_holdBtn->setText(QStringLiteral("挂机"));
    }
    // Raising the awaited number also discards answers still on their way from before this change.
    m_holdInfoAsked = RequestData::instance()->doGetPlaygameQueryHoldGameInfo(gameId);
}

void GameControlPanelWidget::onQueryHoldGameInfoFinished(RESULT_PLAYGAME_HOLD_GAME_INFO holdInfo) {
    // An answer to a query older than the last one asked here says what was
    // true before (a hold just started or cancelled): the newer answer holds.
    if (holdInfo.request < m_holdInfoAsked) {
        LOG(INFO) << "hold info answer to query " << holdInfo.request << " dropped: query " << m_holdInfoAsked
                  << " is newer";
        return;
    }
    m_isHolding = holdInfo.is_hold == 1 ? 1 : 0;
    m_holdRemainingSeconds = holdInfo.remaining;
    const int32_t gameId = currentGameId();
    if (gameId > 0) DataService::instance().setGameHoldFlag(gameId, m_isHolding != 0);
    updateHoldGameButton();
}

// A held game shows the time left, for example 5400 seconds as 1 hour 30 minutes.
void GameControlPanelWidget::updateHoldGameButton() {
    m_holdBtn->setText(m_isHolding != 0 ? QStringLiteral("挂机中(%1)").arg(hoursMinutes(m_holdRemainingSeconds))
                                        : QStringLiteral("挂机"));
}

// The main window is brought forward even when no UI service is there to open the shop page.
void GameControlPanelWidget::onRechargeClicked() {
    LOG(INFO) << "recharge button clicked, jumping to shop";
    if (auto ui = uiService()) ui->openShopPage();
    MainWidget* main = MainWidget::instance();
    main->show();
    main->raise();
    main->activateWindow();
    hide();
}

void GameControlPanelWidget::onUserGameTimeUpdated(RESULT_USER_INFO_GAME_TIME game_time) {
    // Users with only all-day time see that balance, others the total. A negative value is shown
    // as zero.
    qint64 seconds = game_time.is_all_day_only ? game_time.all_day_sec : game_time.total_time_sec;
    if (seconds < 0) seconds = 0;
    m_timeLabel->setText(QStringLiteral("剩余 ") + hoursMinutes(seconds));
}

// Serves two kinds of watched objects: the game window, for the shortcut and for following its
// geometry, and the panel's own buttons. The game window branch always returns, so the button code
// below never sees its events.
bool GameControlPanelWidget::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_gameWindow && m_gameWindow != nullptr) {
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            const Qt::KeyboardModifiers mods = key->modifiers();
            // Only Ctrl and Alt are tested, so the shortcut also works with Shift held. Returning
            // true keeps the key press from reaching the game window.
            if (mods.testFlag(Qt::ControlModifier) && mods.testFlag(Qt::AltModifier) && key->key() == Qt::Key_D) {
                if (!isVisible()) showPanel();
                GameDisplayWidget::requestCloudCursor();
                // Override cursors form a stack and each call removes one, so it is emptied step
                // by step. The limit of 101 steps guarantees that the loop ends.
                for (int i = 0; i < 101 && QApplication::overrideCursor() != nullptr; ++i)
                    QApplication::restoreOverrideCursor();
                return true;
            }
        } else if ((event->type() == QEvent::Move || event->type() == QEvent::Resize) && isVisible()) {
            updatePosition(qobject_cast<QWidget*>(m_gameWindow));
        }
        return QWidget::eventFilter(watched, event);
    }
    // A disabled QPushButton accepts and drops every press itself, so a press
    // on a disabled rate button would never reach mousePressEvent: it is
    // taken here, before the button sees it.
    if (event->type() == QEvent::MouseButtonPress) {
        auto* press = static_cast<QMouseEvent*>(event);
        auto* widget = qobject_cast<QWidget*>(watched);
        // The press position is relative to the button and is mapped to the panel, because the
        // rate buttons are looked up by their panel geometry.
        if (widget != nullptr && widget->parentWidget() == this && press->button() == Qt::LeftButton &&
            toastIfDisabledRate(widget->mapTo(this, press->pos()))) {
            press->accept();
            return true;
        }
    }
    // Icon buttons built with an inner label swap their images on hover.
    if (auto* button = qobject_cast<QPushButton*>(watched)) {
        QLayout* inner = button->layout();
        const QString normal = button->property("normalIcon").toString();
        const QString hover = button->property("hoverIcon").toString();
        const QString pressed = button->property("pressedIcon").toString();
        // Buttons without an inner layout that starts with a label, or with one of the three paths
        // missing, skip the swap and go to the default handling.
        if (inner != nullptr && inner->count() > 0 && qobject_cast<QLabel*>(inner->itemAt(0)->widget()) != nullptr &&
            !normal.isEmpty() && !hover.isEmpty() && !pressed.isEmpty()) {
            if (event->type() == QEvent::Enter || event->type() == QEvent::MouseButtonRelease)
                button->setIcon(QIcon(hover));
            else if (event->type() == QEvent::Leave)
                button->setIcon(QIcon(normal));
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Returns true only when it has shown the reason, and its callers then consume the press. Outside
// a software-decoded session it answers false at once, even if a button is disabled.
bool GameControlPanelWidget::toastIfDisabledRate(const QPoint& panelPos) {
    if (!caps::isSessionSoftDecodeOnly()) return false;
    for (int fps : {90, 144, 240, 300}) {
        QPushButton* button = fpsButton(fps);
        if (button->geometry().contains(panelPos) && !button->isEnabled() && button->isVisible()) {
            toast(kSoftFpsTip);
            return true;
        }
    }
    return false;
}

// Handles presses delivered to the panel itself; those that arrive at a child button are dealt
// with in eventFilter.
void GameControlPanelWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && toastIfDisabledRate(event->pos())) {
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

// Losing the keyboard focus closes the panel, and through hideEvent its open dialogs too.
void GameControlPanelWidget::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    hide();
}

// Refreshes everything that may have changed while hidden, however the panel came to be shown,
// including the reshow in setStayOnTop.
void GameControlPanelWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    updateButtonStates();
    updateSettingsState();
    if (const int32_t gameId = currentGameId(); gameId > 0) {
        // The data store's flag gives the button a text at once; the answer to the query below
        // then corrects the state and the remaining time.
        m_isHolding = DataService::instance().isGameHolding(gameId) ? 1 : 0;
        updateHoldGameButton();
        m_holdInfoAsked = RequestData::instance()->doGetPlaygameQueryHoldGameInfo(gameId);
    }
    raise();
    activateWindow();
    // Has to follow the show, because updatePosition returns early for a panel that is not
    // visible.
    updatePosition(parentWidget());
}

// The dialogs are separate widgets opened from the panel, so they are closed with it and do not
// stay over the game.
void GameControlPanelWidget::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    for (QWidget* dialog : std::initializer_list<QWidget*>{m_saveListWidget, m_audioDeviceListWidget,
                                                           m_holdGameDialog}) {
        if (dialog != nullptr && dialog->isVisible()) dialog->hide();
    }
}
