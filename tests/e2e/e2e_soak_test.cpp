// A long play with input while the stand-in kills the client's proxy link and
// restarts the media host in turn: the client's resident memory and
// descriptor count stay flat once warmed up, the pictures come back after
// every fault, and once the game is over no thread or descriptor of the play
// is left behind.
//
// 60 s by default; VL_SOAK_SECONDS sets another length, VL_FAULT_SEED repeats
// a run's fault choices (the seed is printed).
#include <dirent.h>
#include <unistd.h>

#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "e2e/e2e_fixture.h"
#include "e2e/picture_motion.h"
#include "form/gamedisplaywidget.h"
#include "main/session_wiring.h"
#include "platform/main_thread_dispatcher.h"
#include "input/xtest_driver.h"
#include "player/game_play_manager.h"
#include "service/data-service.h"
#include "support/standin_child.h"

namespace e2etest {
namespace {

// The entries of a /proc folder (threads or descriptors), "." and ".." aside.
std::vector<std::string> procEntries(const char* path) {
    std::vector<std::string> out;
    if (DIR* dir = ::opendir(path)) {
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] != '.') out.emplace_back(e->d_name);
        }
        ::closedir(dir);
    }
    return out;
}

// Thread names ("comm") of this process, sorted.
std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    for (const std::string& tid : procEntries("/proc/self/task")) {
        std::ifstream comm("/proc/self/task/" + tid + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

size_t descriptorCount() {
    // The open folder itself is one more while it is read.
    const size_t n = procEntries("/proc/self/fd").size();
    return n > 0 ? n - 1 : 0;
}

size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t total = 0, resident = 0;
    statm >> total >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Names in `now` that `before` does not hold (counted with repeats).
std::string extra(std::vector<std::string> now, const std::vector<std::string>& before) {
    for (const std::string& b : before) {
        auto it = std::find(now.begin(), now.end(), b);
        if (it != now.end()) now.erase(it);
    }
    std::string out;
    for (const std::string& n : now) out += " " + n;
    return out;
}

int soakSeconds() {
    const char* env = std::getenv("VL_SOAK_SECONDS");
    const int s = env ? std::atoi(env) : 0;
    return s > 0 ? s : 60;
}

uint64_t faultSeed() {
    if (const char* env = std::getenv("VL_FAULT_SEED"); env && *env) return std::strtoull(env, nullptr, 10);
    std::random_device rd;
    return ((uint64_t(rd()) << 32) | rd()) & 0x7fffffffffffffffULL;
}

struct Sample {
    double atS;
    size_t rss;
    size_t fds;
};

class SoakTest : public E2eTest {};

TEST_F(SoakTest, PlayWithInputThroughProxyKillsAndHostRestarts) {
    ASSERT_EQ(standinCommand("queue 0 50"), "ok queue 0 50");
    // What the signed-in, idle client holds before the game.
    vltest::pumpFor(500);
    const std::vector<std::string> threadsBefore = threadNames();
    const size_t fdsBefore = descriptorCount();

    startGame();
    ASSERT_TRUE(waitStatus(GamePlayManager::GAME_STATUS_LOCAL_GAME_STARTED)) << eventsText(0);
    ASSERT_TRUE(waitPictures());
    GameDisplayWidget* w = window();
    ASSERT_NE(w, nullptr);

    const int seconds = soakSeconds();
    const uint64_t seed = faultSeed();
    std::printf("soak: %d s, fault seed %llu (VL_FAULT_SEED=%llu repeats it)\n", seconds,
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    const size_t mark = eventMark();
    ASSERT_EQ(standinCommand("soak 20000 " + std::to_string(seed)), "ok soak 20000 " + std::to_string(seed));

    vltest::XTestDriver x;
    ASSERT_TRUE(x.connected());
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    constexpr unsigned kKeyW = 25;  // evdev
    std::vector<Sample> samples;
    const auto start = std::chrono::steady_clock::now();
    auto nextSample = start;
    int step = 0;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const double atS = std::chrono::duration<double>(now - start).count();
        if (atS >= seconds) break;
        // A key tap and a small move inside the window, four times a second.
        x.key(kKeyW, true);
        x.key(kKeyW, false);
        const QPoint centre = w->mapToGlobal(w->rect().center());
        x.moveTo(centre.x() + (step % 2 ? 40 : -40), centre.y());
        x.sync();
        ++step;
        vltest::pumpFor(250);
        if (now >= nextSample) {
            samples.push_back({atS, residentBytes(), descriptorCount()});
            nextSample += std::chrono::seconds(1);
            // The host's events are not kept for the whole run.
            const size_t count = standin().eventCount();
            if (count > 2000) standin().dropEventsBefore(count - 2000);
        }
    }
    ASSERT_EQ(standinCommand("soak stop"), "ok soak stop");
    if (seconds > 25) {
        EXPECT_FALSE(eventsSince(mark, "soak step=0").empty()) << "no fault in the run" << eventsText(mark);
    }

    // Flat after the warm-up (the first third): the last third's peak against
    // the middle third's, with margins for the allocator and the decoder's
    // pools.
    ASSERT_GE(samples.size(), 6u);
    const size_t third = samples.size() / 3;
    const auto peak = [&](size_t from, size_t to, size_t Sample::*field) {
        size_t best = 0;
        for (size_t i = from; i < to; ++i) best = std::max(best, samples[i].*field);
        return best;
    };
    const size_t rssMiddle = peak(third, 2 * third, &Sample::rss);
    const size_t rssLast = peak(2 * third, samples.size(), &Sample::rss);
    const size_t fdsMiddle = peak(third, 2 * third, &Sample::fds);
    const size_t fdsLast = peak(2 * third, samples.size(), &Sample::fds);
    std::printf("soak: resident peak %zu MB then %zu MB, descriptors %zu then %zu\n", rssMiddle >> 20,
                rssLast >> 20, fdsMiddle, fdsLast);
    EXPECT_LE(rssLast, rssMiddle + rssMiddle / 4 + (64u << 20)) << "resident memory grew";
    EXPECT_LE(fdsLast, fdsMiddle + 16) << "descriptors grew";

    // Whatever the last fault was, the game plays on.
    ASSERT_EQ(window(), w);
    ASSERT_TRUE(waitPictureMoving(*w)) << "the picture stayed frozen after the last fault" << eventsText(mark);
    expectPictures(*w, "after the soak");
    EXPECT_EQ(GamePlayManager::instance().localStatus(), GamePlayManager::GAME_STATUS_LOCAL_GAME_STARTED);

    // The game ends as a user ends it, and the program then ends the session
    // (the sign-out at exit: the same teardown main runs). Nothing of the
    // session may be left: no thread and no descriptor beyond what the
    // signed-in, idle client held before the game.
    DataService::instance().setGameHoldFlag(DataService::instance().currentGameId, false);
    ui().confirmAnswer = true;
    w->close();
    ASSERT_TRUE(vltest::pumpUntil([] { return !GamePlayManager::instance().hasPlayWindow(); }, kWaitMs));
    ASSERT_TRUE(waitStatus(GamePlayManager::GAME_STATUS_LOCAL_NONE));
    session_wiring::teardownGameSession([] { vlplatform::MainThreadDispatcher::instance().drain(); });
    // Threads made on first use and kept for the process: Mesa's llvmpipe
    // rasterisers (once a GL context was made), Qt's D-Bus connection thread
    // (once the window talked to the desktop), the media library's task
    // thread (once the first session loaded it) and the HTTP pools' workers
    // (each pool starts its two with its first task, which may come during
    // the game; a pool never starts twice, so they cannot pile up).
    const auto leftOver = [&] {
        std::vector<std::string> now = threadNames();
        now.erase(std::remove_if(now.begin(), now.end(),
                                 [](const std::string& n) {
                                     return n.rfind("llvmpipe-", 0) == 0 || n == "QDBusConnection" ||
                                            n == "stc_thread" || n.rfind("httpReq_", 0) == 0 ||
                                            n.rfind("downloader_", 0) == 0;
                                 }),
                  now.end());
        return extra(now, threadsBefore);
    };
    EXPECT_TRUE(vltest::pumpUntil([&] { return leftOver().empty() && descriptorCount() <= fdsBefore; }, kWaitMs))
        << "left after the session ended: threads" << leftOver() << "; descriptors " << descriptorCount()
        << " against " << fdsBefore;
}

}  // namespace
}  // namespace e2etest
