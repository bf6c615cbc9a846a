// UI-thread dispatch: ordering, thread affinity, failure handling.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDialog>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/utils-win.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"

namespace {

// Each test's SetUp makes the thread that runs the test the UI thread. Posted closures run only
// while that thread is inside an event loop, so a test has to call spinUntil from its own thread
// before it can expect results.
class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(utils::initUiMessageWindow()); }

    // Spins the event loop until `done` holds or 10 s pass.
    template <typename Pred>
    bool spinUntil(Pred done) {
        // Returns false on time-out. The predicate is evaluated on the UI thread between events,
        // so it may read plain variables that closures write there.
        return QTest::qWaitFor(done, 10000);
    }
};

TEST_F(DispatcherTest, PostsFromManyThreadsRunOnUiThreadInPerThreadOrder) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 1250;  // 10,000 in all
    std::vector<std::vector<int>> seen(kThreads);
    // Atomic because it would be raised on a wrong thread in a failing run; `ran` is raised and
    // read on the UI thread and needs no lock.
    std::atomic<int> offUiThread{0};
    int ran = 0;

    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                utils::runOnUiThread([&, t, i] {
                    if (!utils::isOnUiThread()) offUiThread++;
                    seen[t].push_back(i);  // only the UI thread touches `seen`
                    ++ran;
                });
            }
        });
    }
    // The UI thread sits in join here and runs no events, so a post must return without waiting
    // for its closure. The closures refer to locals of this test, which the wait below keeps alive
    // until the last one ran.
    for (auto& p : posters) p.join();
    ASSERT_TRUE(spinUntil([&] { return ran == kThreads * kPerThread; }));

    EXPECT_EQ(offUiThread.load(), 0);
    // Order is checked for each poster separately, since closures of different threads may
    // interleave in any way.
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
        for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

TEST_F(DispatcherTest, PostFromUiThreadRunsAfterTheCurrentHandler) {
    std::vector<std::string> order;
    utils::runOnUiThread([&] {
        order.push_back("outer-start");
        // A post made on the UI thread is still queued, not called in place, so "inner" can only
        // follow "outer-end".
        utils::runOnUiThread([&] { order.push_back("inner"); });
        order.push_back("outer-end");
    });
    ASSERT_TRUE(spinUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<std::string>{"outer-start", "outer-end", "inner"}));
}

TEST_F(DispatcherTest, ThrowingClosureDoesNotStopLaterClosures) {
    bool after = false;
    utils::runOnUiThread([] { throw std::runtime_error("boom"); });
    // An int is not a std::exception, so a dispatcher that caught only that type would let this
    // one escape into the event loop.
    utils::runOnUiThread([] { throw 42; });
    utils::runOnUiThread([&] { after = true; });
    EXPECT_TRUE(spinUntil([&] { return after; }));
}

// A closure that runs a nested event loop (a modal dialog, processEvents) must
// not hold back the closures posted after it: the nested loop goes on with them
// in posting order.
TEST_F(DispatcherTest, NestedEventLoopRunsLaterClosuresInPostingOrder) {
    // Only closures on the UI thread touch `order`; the worker learns of progress through the
    // atomic `aStarted` alone.
    std::vector<std::string> order;
    std::atomic<bool> aStarted{false};
    auto bothRan = [&] { return order.size() == 3; };  // A-start, B, C

    std::thread worker([&] {
        utils::runOnUiThread([&] {
            order.push_back("A-start");
            aStarted = true;
            // Ends as soon as B and C ran; the time-out only bounds a failing run.
            QEventLoop nested;
            QTimer poll;
            // B and C know nothing of the nested loop, so a 1 ms timer checks from inside it
            // whether both have run.
            QObject::connect(&poll, &QTimer::timeout, &nested, [&] {
                if (bothRan()) nested.quit();
            });
            poll.start(1);
            QTimer::singleShot(2000, &nested, &QEventLoop::quit);
            nested.exec();
            order.push_back("A-end");
        });
        // B is posted without waiting, so it may be queued before A starts or after. C is posted
        // only once A is running. The two together cover closures already waiting and closures
        // that arrive during the nested loop.
        utils::runOnUiThread([&] { order.push_back("B"); });
        while (!aStarted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        utils::runOnUiThread([&] { order.push_back("C"); });
    });
    // The wait comes before the join because the worker loops until `aStarted` is set, and only
    // this thread's event loop can run the closure that sets it. Joining first would deadlock.
    ASSERT_TRUE(spinUntil([&] { return order.size() == 4; }));
    worker.join();
    EXPECT_EQ(order, (std::vector<std::string>{"A-start", "B", "C", "A-end"}));
}

TEST_F(DispatcherTest, ModalDialogInsideAClosureKeepsRunningPostsInOrder) {
    constexpr int kBefore = 50;  // queued behind the dialog's closure before it runs
    constexpr int kDuring = 500;  // posted while the dialog is open
    std::vector<int> seen;
    std::atomic<bool> dialogOpen{false};
    int ranOutsideDialog = 0;
    bool dialogDone = false;
    QDialog* dialog = nullptr;

    auto record = [&](int i) {
        if (!dialogOpen) ++ranOutsideDialog;
        seen.push_back(i);
        // The last post, index 50 + 500 - 1 = 549, closes the dialog, so the dialog stays open
        // until all the others ran.
        if (i == kBefore + kDuring - 1 && dialog) dialog->accept();
    };
    std::atomic<bool> phaseOnePosted{false};
    std::thread poster([&] {
        utils::runOnUiThread([&] {
            QDialog box;
            dialog = &box;
            // A zero-delay timer fires only when an event loop runs, so the flag turns true from
            // within box.exec(). The count of zero expected at the end also needs it to fire
            // before the first queued post.
            QTimer::singleShot(0, &box, [&] { dialogOpen = true; });
            QTimer::singleShot(10000, &box, &QDialog::reject);  // bounds a failing run
            box.exec();
            // From here on a late post counts as outside the dialog, and the cleared pointer keeps
            // record() from touching the destroyed box.
            dialogOpen = false;
            dialog = nullptr;
            dialogDone = true;
        });
        for (int i = 0; i < kBefore; ++i) utils::runOnUiThread([&, i] { record(i); });
        phaseOnePosted = true;
        while (!dialogOpen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = kBefore; i < kBefore + kDuring; ++i) utils::runOnUiThread([&, i] { record(i); });
    });
    // The UI thread stays out of its loop until the first posts wait behind the dialog.
    while (!phaseOnePosted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(spinUntil([&] { return dialogDone; }));
    poster.join();

    ASSERT_EQ(seen.size(), static_cast<size_t>(kBefore + kDuring));
    for (int i = 0; i < kBefore + kDuring; ++i) ASSERT_EQ(seen[i], i);
    EXPECT_EQ(ranOutsideDialog, 0) << "every post ran inside the dialog's loop";
}

TEST_F(DispatcherTest, ClosureCapturesAreReleasedAfterRunning) {
    // The pointer is moved into the closure, which becomes the sole owner, so `watch` expires
    // exactly when the closure is destroyed.
    auto guard = std::make_shared<int>(5);
    std::weak_ptr<int> watch = guard;
    bool ran = false;
    utils::runOnUiThread([g = std::move(guard), &ran] { ran = (*g == 5); });
    ASSERT_TRUE(spinUntil([&] { return ran; }));
    // A second wait, because `ran` is set while the closure still exists; its captures go only
    // after the call has returned.
    EXPECT_TRUE(spinUntil([&] { return watch.expired(); }));
}

TEST_F(DispatcherTest, NowOrPostRunsAtOnceOnlyOnTheUiThread) {
    bool ranInline = false;
    utils::runOnUiThreadNowOrPost([&] { ranInline = true; });
    // Checked without spinning the loop: a task that had merely been queued would still be unrun
    // here.
    EXPECT_TRUE(ranInline) << "on the UI thread the task runs inside the call";

    std::atomic<bool> ranOnWorker{false};
    bool ranOnUi = false;
    // The worker has ended before the loop spins, so the posted task must not depend on the thread
    // that posted it.
    std::thread([&] {
        utils::runOnUiThreadNowOrPost([&] {
            ranOnUi = utils::isOnUiThread();
            ranOnWorker = true;
        });
    }).join();
    ASSERT_TRUE(spinUntil([&] { return ranOnWorker.load(); }));
    EXPECT_TRUE(ranOnUi) << "from a worker the task is posted to the UI thread";
}

TEST_F(DispatcherTest, UiThreadIdIsTheCreatingThread) {
    EXPECT_EQ(utils::getUiThreadId(), utils::getCurrentThreadId());
    EXPECT_TRUE(utils::isOnUiThread());
    // Starts as true so that only a real answer from the worker can make the check pass.
    bool workerOnUi = true;
    std::thread([&] { workerOnUi = utils::isOnUiThread(); }).join();
    EXPECT_FALSE(workerOnUi);
}

// Exit code 7 comes from the posted closure itself, which calls QCoreApplication::exit(7). Nothing
// else in the probe ends its event loop, so the code shows that a closure queued before the
// application object existed was delivered.
TEST(DispatcherProcessTest, PostBeforeApplicationRunsOnceTheLoopRuns) {
    auto r = vltest::runProcess(vltest::binDir() + "/platform_probe", vltest::withArgs({"post-before-app"}));
    EXPECT_EQ(r.exitCode, 7) << r.err;
    EXPECT_EQ(r.out, "ran on ui=1\n");
}

TEST(DispatcherProcessTest, PostWithoutWindowIsLoggedAndReleasedUnrun) {
    auto r = vltest::runProcess(vltest::binDir() + "/platform_probe", vltest::withArgs({"post-without-window"}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The probe prints this right after posting, so the closure was destroyed before the call
    // returned. The exact match also rules out the "ran" line the closure would print.
    EXPECT_EQ(r.out, "released=1\n");
    EXPECT_NE(r.err.find("UI thread not initialized"), std::string::npos) << r.err;
}

}  // namespace
