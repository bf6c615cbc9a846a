// How a start whose first picture never came ends, as the user and the
// service see it: for the roads into a game that the start-up's hard
// time-out watches.
#pragma once

#include <QLabel>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "e2e/real_ui_fixture.h"
#include "e2e/screen_grab.h"
#include "form/toastwidget.h"
#include "player/game_play_manager.h"
#include "service/ui-service.h"
#include "support/log_capture.h"
#include "support/qt_pump.h"

namespace e2etest {

// After the limit: the time-out toast on the screen, the play window
// (`playId`) gone from it, the session reset, the service told once
// (`stopRequests` counts the StopGameReqs it received since the limit), the
// reset in the log (`resetLine`), and no stuck-stage reconnect on the way:
// the wait for a picture is no stuck stage.
inline void expectTheStartTimedOut(uint32_t playId, const std::function<size_t()>& stopRequests,
                                   const vltest::LogCapture& log, const std::string& resetLine) {
    GamePlayManager& manager = GamePlayManager::instance();
    ToastWidget* toast = nullptr;
    EXPECT_TRUE(vltest::pumpUntil(
        [&] {
            toast = UIService::toastWindow();
            return toast && toast->isVisible() && toast->label()->text() == QStringLiteral("启动超时，请重试") &&
                   isViewable(static_cast<uint32_t>(toast->winId()));
        },
        kWaitMs))
        << "no time-out toast on the screen";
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
