// Shared set-up of the play-window tests on Xvfb: SDL's X11 video, Qt's xcb
// platform, a fresh data folder whose settings point at a stand-in business
// API, the process-wide business layer on a real connection to the stand-in
// signalling proxy (which records every host command), a UI service that
// records toasts and answers dialogs, and a clock the tests move by hand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "form/gamedisplaywidget.h"
#include "standin/business_api.h"
#include "standin/signal_peer.h"
#include "standin/standin_server.h"
#include "support/log_capture.h"
#include "support/qt_pump.h"
#include "support/recording_ui_service.h"

struct VideoSettings;

namespace playtest {

// Host command ids the window sends.
enum : uint32_t {
    kCursorReq = 590081,
    kInputStatusReq = 590339,
    kTextEvent = 590592,
    kFocusIn = 590848,
    kFocusOut = 590850,
    kAvCodec = 593921,
    kForceI = 593923,
    kStopGame = 623109,
};

// Records like RecordingUIService and answers the hold-exit and remember
// dialogs with what the test set.
class PlayUi : public vltest::RecordingUIService {
public:
    std::atomic<int> holdAnswer{0};
    std::atomic<int> rememberAnswer{0};
    std::atomic<int> holdAsked{0};
    std::atomic<int> rememberAsked{0};
    int showHoldGameExitDlg(const std::string&, const std::string&) override {
        ++holdAsked;
        return holdAnswer.load();
    }
    // When set, the remember dialog is this instead of the set answer (a
    // test that shows the real dialog and clicks it).
    std::function<int(const std::string& title, const std::string& text, const std::string& okText,
                      const std::string& cancelText, const std::string& rememberText)>
        rememberDialog;
    int showRememberConfirmDlg(const std::string& title, const std::string& text, const std::string& okText,
                               const std::string& cancelText, const std::string& rememberText) override {
        ++rememberAsked;
        if (rememberDialog) return rememberDialog(title, text, okText, cancelText, rememberText);
        return rememberAnswer.load();
    }
};

struct CountingLister : IGamePlayerWndLister {
    std::atomic<int> closed{0};
    std::atomic<int> firstPictures{0};
    void onGamePlayerWndClosed() override { ++closed; }
    void onGamePlayerWndFirstPicture() override { ++firstPictures; }
};

standin::SignalPeer& peer();
standin::StandinServer& apiServer();
standin::BusinessApi& api();

// The hand-moved clock every window of a test gets.
int64_t nowNs();
void advanceMs(int64_t ms);

class PlayWindowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A window with the test's services (clock, Alt, room id, decoder maker).
    std::shared_ptr<GameDisplayWidget> makeWindow();
    // makeWindow + CreateWin, pumped until shown.
    std::shared_ptr<GameDisplayWidget> createdWindow();
    // Host commands the peer read since the test began, inner ids in order.
    std::vector<uint32_t> hostCommands();
    size_t countCommand(uint32_t id);
    // Waits until the peer has read `count` of `id` since the test began.
    bool waitCommand(uint32_t id, size_t count, int timeoutMs = 5000);
    // The last routed message of `id`, as its short debug text.
    std::string lastMessage(uint32_t id);
    void writeVideoSettings(const VideoSettings& settings);
    // Forgets a remembered choice of the control tips: the next window asks.
    void forgetControlTips();
    // Points the media session's join at a media host ("host:port").
    void setMediaServer(const std::string& server);

    GameDisplayServices services;
    std::atomic<bool> altHeld{false};
    std::shared_ptr<PlayUi> ui = std::make_shared<PlayUi>();
    CountingLister lister;
    vltest::LogCapture log;
    size_t m_frameMark = 0;
    bool m_ownsAudio = false;  // makeWindow started SDL's audio; TearDown stops it
};

}  // namespace playtest
