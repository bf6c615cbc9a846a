#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>

#include "http_biz/parsedata.h"
#include "http_biz/result_records.h"

class AudioDeviceListWidget;
struct VideoSettings;
class GameDisplayWidget;
class HoldGameDialog;
class QCheckBox;
class QLabel;
class QPushButton;
class SaveListWidget;

// The side panel that drops down from the top edge of the play window while a
// game is streamed: frame rate, resolution, bitrate and true colour of the
// stream, the statistics overlay, mute and the audio device, fullscreen,
// restart, cloud saves, holding the remote machine ("挂机"), the shop and
// leaving the game, plus the remaining game time.
//
// Every change goes three ways: into the video settings (AppConfig), to the
// play window or its media objects, and for stream parameters to the remote
// machine (TcpBiz). The panel is a child of the play window (install), owns
// its three dialogs, and lives on the UI thread only.
class GameControlPanelWidget : public QWidget {
    Q_OBJECT
public:
    // Two true-colour toggles closer than this are refused.
    static constexpr qint64 kYuv444CooldownMs = 1000;
    static constexpr int kToastMs = 2000;

    // Creates the hidden panel on `gameWindow` unless it has one already.
    static void install(QObject* gameWindow);
    // The panel of a play window (its direct child), or null.
    static GameControlPanelWidget* of(const QObject* gameWindow);
    // What the panel reads of the world, so tests can stand in for each;
    // an empty member uses the real one.
    struct Services {
        // Milliseconds since 1970 (the true-colour cooldown).
        std::function<qint64()> nowMs;
        // GamePlayManager::checkSignalReady (the restart).
        std::function<bool()> signalReady;
        // GamePlayManager::roomId (the hold requests).
        std::function<std::string()> roomId;
    };
    static void setServicesForTest(Services services);

    ~GameControlPanelWidget() override;

    // The play window's input object calls these by name (its hotkey and a
    // click on the game), so they must be known to the meta-object system.
    Q_INVOKABLE void showPanel();
    Q_INVOKABLE void hidePanel();
    void updateSettingsState();
    void updateButtonStates();
    void applyMuteState();
    void updateFullScreenButton();
    void setStayOnTop(bool on);
    void updatePosition(QWidget* gameWindow);

    // For tests.
    QLabel* timeLabel() const { return m_timeLabel; }
    QPushButton* holdButton() const { return m_holdBtn; }
    QPushButton* rechargeButton() const { return m_rechargeBtn; }
    QPushButton* fullScreenButton() const { return m_fullScreenBtn; }
    QPushButton* saveButton() const { return m_saveBtn; }
    QPushButton* restartButton() const { return m_restartBtn; }
    QPushButton* exitButton() const { return m_exitBtn; }
    QPushButton* muteButton() const { return m_muteBtn; }
    QPushButton* audioDeviceButton() const { return m_audioDeviceBtn; }
    QCheckBox* latencyBox() const { return m_showLatencyBox; }
    QCheckBox* fpsBox() const { return m_showFpsBox; }
    QCheckBox* yuv444Box() const { return m_yuv444Box; }
    // The frame-rate button of 60, 90, 144, 240 or 300; null for others.
    QPushButton* fpsButton(int fps) const;
    QPushButton* res1080Button() const { return m_res1080Btn; }
    QPushButton* res2kButton() const { return m_res2kBtn; }
    QPushButton* smoothButton() const { return m_bitrateSmoothBtn; }
    QPushButton* blurayButton() const { return m_bitrateBlurayBtn; }
    SaveListWidget* saveList() const { return m_saveListWidget; }
    AudioDeviceListWidget* audioDeviceList() const { return m_audioDeviceListWidget; }
    HoldGameDialog* holdDialog() const { return m_holdGameDialog; }
    int isHolding() const { return m_isHolding; }
    int pendingHoldOp() const { return m_pendingHoldOp; }
    int holdRemainingSeconds() const { return m_holdRemainingSeconds; }

public slots:
    void onExitFullscreen();
    void onExitGame();
    void onFrameRateChanged(int fps);
    void onResolutionChanged(int width, int height);
    void onBitrateChanged(int bitrate);
    void onShowLatencyChanged(bool checked);
    void onRestartGame();
    void onShowSaveList();
    void onMuteToggled();
    void onShowFpsChanged(bool checked);
    void onYuv444Changed(bool checked);
    void onUserGameTimeUpdated(RESULT_USER_INFO_GAME_TIME game_time);
    void onRechargeClicked();
    void onShowAudioDeviceList();
    void onAudioDeviceSelected(QString deviceName);
    void onHoldGameClicked();
    void onHoldGameConfirmed(qlonglong holdSeconds);
    void onHoldGameCancelled();
    void onCancelHoldGame();
    void onHoldGameFinished();
    void onQueryHoldGameInfoFinished(RESULT_PLAYGAME_HOLD_GAME_INFO holdInfo);
    void updateHoldGameButton();
    void onGetSaveList();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    explicit GameControlPanelWidget(QWidget* gameWindow);
    void initView();
    QPushButton* createIconButton(const QString& text, const QString& normalIcon, const QString& hoverIcon,
                                  const QString& pressedIcon);
    static void setIconButtonImages(QPushButton* button, const QString& base);
    GameDisplayWidget* playWindow() const;
    // The game the hold state, its requests and the saves are read for.
    int32_t currentGameId() const;
    bool playWindowFullScreen() const;
    void checkFrameRateButtons(int storedFps);
    // While soft-decoded, a press at `panelPos` on a disabled rate above 60
    // toasts why; true when it did.
    bool toastIfDisabledRate(const QPoint& panelPos);
    void sendEncodeParams();
    // One statistics switch: stored, and given to the play window's overlay.
    void setOverlaySwitch(bool VideoSettings::*setting, bool GameDisplayWidget::*windowFlag, bool checked);
    // Centres `dialog` on the play window, raises, activates and shows it.
    void showCentred(QWidget* dialog);

    QLabel* m_timeLabel = nullptr;
    QPushButton* m_rechargeBtn = nullptr;
    QPushButton* m_fullScreenBtn = nullptr;
    QPushButton* m_saveBtn = nullptr;
    QPushButton* m_restartBtn = nullptr;
    QPushButton* m_exitBtn = nullptr;
    QCheckBox* m_showLatencyBox = nullptr;
    QCheckBox* m_showFpsBox = nullptr;
    QCheckBox* m_yuv444Box = nullptr;
    qint64 m_lastYuv444ToggleMs = 0;
    QPushButton* m_fps144Btn = nullptr;
    QPushButton* m_fps240Btn = nullptr;
    QPushButton* m_fps300Btn = nullptr;
    QPushButton* m_fps60Btn = nullptr;
    QPushButton* m_fps90Btn = nullptr;
    QPushButton* m_bitrateSmoothBtn = nullptr;
    QPushButton* m_bitrateBlurayBtn = nullptr;
    QPushButton* m_res1080Btn = nullptr;
    QPushButton* m_res2kBtn = nullptr;
    QPushButton* m_audioDeviceBtn = nullptr;
    QPushButton* m_muteBtn = nullptr;
    QPushButton* m_holdBtn = nullptr;
    SaveListWidget* m_saveListWidget = nullptr;
    AudioDeviceListWidget* m_audioDeviceListWidget = nullptr;
    HoldGameDialog* m_holdGameDialog = nullptr;
    int m_isHolding = 0;
    int m_pendingHoldOp = -1;
    uint64_t m_holdInfoAsked = 0;  // the number of the last hold info query asked here
    int m_holdRemainingSeconds = 0;
    QObject* m_gameWindow = nullptr;
    bool m_archiveListConnected = false;
};
