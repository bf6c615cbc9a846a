// Play-window tests that drive the real keyboard and pointer through XTEST:
// each starts with the cursor's overrides cleared and leaves no pointer clip
// or override cursor behind.
#pragma once

#include <QTest>

#include <memory>

#include "common/cursor_helper.h"
#include "input/xtest_driver.h"
#include "playwin_fixture.h"

namespace playtest {

class XTestPlayWindowTest : public PlayWindowTest {
protected:
    void SetUp() override {
        PlayWindowTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(x.connected());
        cursor_helper::restoreAllOverrideCursors();
    }
    void TearDown() override {
        cursor_helper::releaseCursorClip();
        cursor_helper::restoreAllOverrideCursors();
        PlayWindowTest::TearDown();
    }

    // A created window that has the keyboard.
    std::shared_ptr<GameDisplayWidget> activeWindow() {
        auto w = createdWindow();
        w->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(w.get()));
        return w;
    }

    vltest::XTestDriver x;
};

}  // namespace playtest
