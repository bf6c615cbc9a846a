// How a start whose first picture never came ends, as the user and the
// service see it: for the roads into a game that the start-up's hard
// time-out watches.
#pragma once

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QObject>
#include <QString>
#include <QTimerEvent>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "e2e/real_ui_fixture.h"
#include "e2e/screen_grab.h"
#include "form/gamedisplaywidget.h"
#include "form/toastwidget.h"
#include "player/SdlVideoRender.h"
#include "player/game_play_manager.h"
#include "service/ui-service.h"
#include "support/log_capture.h"
#include "support/qt_pump.h"

namespace e2etest {

// The start-up trace's clock, run ahead of the real one by the test, so the
// watchdog's production limits pass without being waited out.
class MovedStartClock {
public:
    // Before main's start-up makes the manager: production limits, a
    // watchdog that looks often, on the moved clock.
    static void install() {
        GamePlayManagerOptions& options = GamePlayManager::instanceOptions();
        options.timings.watchdogPeriod = std::chrono::milliseconds(50);
        options.steadyNow = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(lead().load()); };
    }
    // Moves the clock on; the watchdog sees it at its next look.
    static void jump(std::chrono::milliseconds by) { lead() += by.count(); }
    // Moves the clock on and lets the watchdog look twice more; `stopped`
    // says what it means when it does not.
    static void pass(std::chrono::milliseconds by, const char* stopped) {
        jump(by);
        GamePlayManager& manager = GamePlayManager::instance();
        const int looks = manager.watchdogLooks();
        ASSERT_TRUE(vltest::pumpUntil([&] { return manager.watchdogLooks() >= looks + 2; }, kWaitMs)) << stopped;
    }
    // Moves the clock to 42 s after the picture's time limit began (AV
    // ready): the real time the road took on a loaded machine does not count
    // on top, and the looks have 3 s before the 45.
    //
    // 42 real seconds would also have let the play window's renderer finish
    // its shader build and warm-up draws long before; the moved clock does
    // not, so that is awaited first: a time-out in the middle of it holds
    // the UI thread in the renderer's teardown, a start no user meets.
    static void passToShortOfTheLimit(const char* stopped) {
        if (GameDisplayWidget* window = UIService::instance()->getGameWindow()) {
            // The renderer itself first: it waits for the GL driver's set-up,
            // which the 42 s would have seen through, and is built then. The
            // start's own 45 s bound it has, plus a loaded machine's margin.
            ASSERT_TRUE(vltest::pumpUntil([&] { return !window->rendererPending(); }, 60000))
                << "the play window's renderer still waits for the GL driver";
            vlplayer::SdlVideoRender* render = window->videoRender();
            if (render != nullptr && render->hasGlContext()) {
                ASSERT_TRUE(vltest::pumpUntil([&] { return render->pipelineReady(); }, kWaitMs))
                    << "the play window's renderer never got its pipeline";
            }
        }
        const auto now = std::chrono::steady_clock::now() + std::chrono::milliseconds(lead().load());
        const auto ahead = GamePlayManager::instance().startupLimitStart() + std::chrono::seconds(42) - now;
        pass(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(ahead), std::chrono::milliseconds(0)),
             stopped);
    }

private:
    static std::atomic<int64_t>& lead() {
        static std::atomic<int64_t> ms{0};
        return ms;
    }
};

// Whether the toast was painted with `text` while it was on the screen. A
// loaded UI thread can paint the toast and hide it again between two looks of
// a poll (the hide is 2 s after its first paint); its paint cannot be missed. What the toast did, and how long the UI thread
// was held, are kept for the failure message.
class ToastPainted : public QObject {
public:
    explicit ToastPainted(QString text) : m_text(std::move(text)) {
        qApp->installEventFilter(this);
        m_tick = startTimer(10);
        if (const ToastWidget* toast = UIService::toastWindow(); toast != nullptr && toast->isVisible())
            m_story = " at the start on the screen with \"" + toast->label()->text().toStdString() + "\"";
    }
    ~ToastPainted() override { qApp->removeEventFilter(this); }
    bool seen() const { return m_seen; }
    // The toast's shows, hides and paints, with their times, and the UI
    // thread's longest hold.
    std::string story() const {
        return m_story + " | longest UI-thread hold " + std::to_string(m_longestHoldMs) + " ms, ending at " +
               std::to_string(m_longestHoldEnd) + " ms";
    }

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (m_seen || !object->isWidgetType() ||
            (type != QEvent::Paint && type != QEvent::Show && type != QEvent::Hide))
            return false;
        auto* widget = static_cast<QWidget*>(object);
        auto* toast = qobject_cast<ToastWidget*>(widget->window());
        if (toast == nullptr || (type != QEvent::Paint && widget != toast)) return false;
        const bool viewable = toast->isVisible() && isViewable(static_cast<uint32_t>(toast->winId()));
        if (type == QEvent::Paint)
            m_seen = toast->isVisible() && toast->label()->text() == m_text && viewable;
        if (m_story.size() < 2000) {
            m_story += (type == QEvent::Paint ? " paint@" : type == QEvent::Show ? " show@" : " hide@") +
                       std::to_string(msSinceStart()) + "(\"" + toast->label()->text().toStdString() + "\"" +
                       (toast->isVisible() ? "" : " hidden") + (viewable ? "" : " unviewable") + ")";
        }
        return false;
    }
    void timerEvent(QTimerEvent* event) override {
        if (event->timerId() != m_tick) return;
        const int64_t now = msSinceStart();
        if (now - m_lastTick > m_longestHoldMs) {
            m_longestHoldMs = now - m_lastTick;
            m_longestHoldEnd = now;
        }
        m_lastTick = now;
    }

private:
    int64_t msSinceStart() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start)
            .count();
    }

    const QString m_text;
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    bool m_seen = false;
    int m_tick = 0;
    int64_t m_lastTick = 0;
    int64_t m_longestHoldMs = 0;
    int64_t m_longestHoldEnd = 0;
    std::string m_story;
};

// After the limit: the time-out toast on the screen, the play window
// (`playId`) gone from it, the session reset, the service told once
// (`stopRequests` counts the StopGameReqs it received since the limit), the
// reset in the log (`resetLine`), and no stuck-stage reconnect on the way:
// the wait for a picture is no stuck stage.
inline void expectTheStartTimedOut(uint32_t playId, const std::function<size_t()>& stopRequests,
                                   const vltest::LogCapture& log, const std::string& resetLine) {
    GamePlayManager& manager = GamePlayManager::instance();
    // The callers moved the clock past the limit without running the loop:
    // the toast cannot have come yet.
    const ToastPainted painted(QStringLiteral("启动超时，请重试"));
    EXPECT_TRUE(vltest::pumpUntil([&] { return painted.seen(); }, kWaitMs))
        << "no time-out toast on the screen; the toast since the limit (ms):" << painted.story();
    EXPECT_TRUE(vltest::pumpUntil([&] { return !manager.hasPlayWindow(); }, kWaitMs)) << "the play window stayed";
    EXPECT_TRUE(vltest::pumpUntil(
        [&] { return manager.localStatus() == GamePlayManager::GAME_STATUS_LOCAL_NONE; }, kWaitMs));
    EXPECT_EQ(UIService::instance()->getGameWindow(), nullptr);
    EXPECT_FALSE(isViewable(playId)) << "the play window is still on the screen";
    EXPECT_TRUE(vltest::pumpUntil([&] { return stopRequests() == 1u; }, kWaitMs))
        << "the service was not told the game ended";
    EXPECT_TRUE(log.contains(resetLine)) << "no \"" << resetLine << "\" in the log";
    EXPECT_FALSE(log.contains("startup stage stuck, force reconnect")) << "the wait for a picture is no stuck stage";
}

}  // namespace e2etest
