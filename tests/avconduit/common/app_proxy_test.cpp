#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "avconduit/common/app_proxy.h"
#include "keelbase/test_helpers.h"
#include "media_test_support.h"

using namespace RVMediaLibrary;

namespace {

class RecordingMonitor : public ITransStatusMonitor {
public:
    void notifyTransStatus(bool up, int connectedCount) override {
        calls.emplace_back(up, connectedCount);
    }
    std::vector<std::pair<bool, int>> calls;
};

class AppProxyTest : public ::testing::Test {
protected:
    avtest::FakeMediaClock clock{1700000000000ull, 5000};
    AppProxy proxy;
};

}  // namespace

TEST_F(AppProxyTest, CountFollowsUpsAndDownsAndZeroClearsTheBaseTime) {
    const uint64_t base = proxy.getMediaBaseTime();
    EXPECT_EQ(base, 1700000000000ull);
    clock.setWall(1700000000500ull);
    EXPECT_EQ(proxy.getMediaBaseTime(), base);  // kept while set

    proxy.OnTransStatusChange(true);
    proxy.OnTransStatusChange(true);
    proxy.OnTransStatusChange(false);
    EXPECT_EQ(proxy.connectedCount(), 1);
    EXPECT_TRUE(proxy.isConnected());
    EXPECT_EQ(proxy.getMediaBaseTime(), base);

    proxy.OnTransStatusChange(false);
    EXPECT_EQ(proxy.connectedCount(), 0);
    EXPECT_FALSE(proxy.isConnected());
    // The last link went down: the next session starts a new time base.
    EXPECT_EQ(proxy.getMediaBaseTime(), 1700000000500ull);
}

TEST_F(AppProxyTest, DownWithoutUpGoesNegativeAndTheNextUpReturnsToZero) {
    proxy.getMediaBaseTime();
    proxy.OnTransStatusChange(false);
    EXPECT_EQ(proxy.connectedCount(), -1);
    EXPECT_FALSE(proxy.isConnected());
    clock.setWall(1700000009000ull);
    proxy.OnTransStatusChange(true);
    EXPECT_EQ(proxy.connectedCount(), 0);
    EXPECT_EQ(proxy.getMediaBaseTime(), 1700000009000ull);
}

TEST_F(AppProxyTest, ListenerAddedTwiceHearsTwiceAndOneRemoveDropsBoth) {
    RecordingMonitor twice;
    RecordingMonitor once;
    proxy.AddTransStatusMonitor(&twice);
    proxy.AddTransStatusMonitor(&once);
    proxy.AddTransStatusMonitor(&twice);

    proxy.OnTransStatusChange(true);
    proxy.OnTransStatusChange(false);
    const std::vector<std::pair<bool, int>> heardTwice = {{true, 1}, {true, 1}, {false, 0}, {false, 0}};
    const std::vector<std::pair<bool, int>> heardOnce = {{true, 1}, {false, 0}};
    EXPECT_EQ(twice.calls, heardTwice);
    EXPECT_EQ(once.calls, heardOnce);

    proxy.RemoveTransStatusMonitor(&twice);
    proxy.OnTransStatusChange(true);
    EXPECT_EQ(twice.calls.size(), 4u);
    EXPECT_EQ(once.calls.size(), 3u);
}

TEST_F(AppProxyTest, LogLines) {
    kbtest::RecordingLogger logger;
    RecordingMonitor monitor;
    proxy.AddTransStatusMonitor(&monitor);
    proxy.AddTransStatusMonitor(&monitor);
    proxy.OnTransStatusChange(true);
    proxy.RemoveTransStatusMonitor(&monitor);

    char add0[128], add1[128], remove2[128];
    std::snprintf(add0, sizeof add0, "AppProxy: AddTransStatusMonitor notify  %p, listSize 0",
                  static_cast<void*>(&monitor));
    std::snprintf(add1, sizeof add1, "AppProxy: AddTransStatusMonitor notify  %p, listSize 1",
                  static_cast<void*>(&monitor));
    std::snprintf(remove2, sizeof remove2, "AppProxy: RemoveTransStatusMonitor notify  %p, listSize 2",
                  static_cast<void*>(&monitor));
    std::vector<std::string> texts;
    for (const auto& line : logger.lines()) {
        if (line.tag != "RV_MEDIA") continue;
        EXPECT_EQ(line.level, RV::LOG_LEVEL_INFO);
        texts.push_back(line.text.substr(line.headerLength));
    }
    const std::vector<std::string> expected = {
        add0, add1, "AppProxy: OnTransStatusChange status  1, connnected count  1 listSize 2", remove2};
    EXPECT_EQ(texts, expected);
}

TEST(AppProxyInstanceTest, OneObjectForTheProcess) {
    EXPECT_EQ(&AppProxy::instance(), &AppProxy::s_theObj);
}
