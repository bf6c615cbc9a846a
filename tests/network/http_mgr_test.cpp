// HttpMgr: pools, UI-thread delivery, shared downloads, the disk cache and the
// drain at exit, against the stand-in.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>


#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "common/utils-win.h"
#include "network/HttpMgr.h"
#include "network_test_support.h"
#include "standin/encoded_body.h"
#include "standin/standin_server.h"
#include "standin/test_pki.h"
#include "support/log_capture.h"
#include "support/thread_names.h"
#include "support/temp_data_dir.h"

using namespace std::chrono_literals;
using standin::RecordedRequest;
using standin::Reply;
using standin::StandinServer;

namespace {

// What a request's callback received. The status starts at -2, which differs from the results the
// tests expect (-1 for no worker, 0 for an unreachable server, or an HTTP code), so "status != -2"
// means the callback has run.
struct RequestOutcome {
    int status = -2;
    std::string body;
    bool onUiThread = false;
};

class HttpMgrTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // Comes first because results are delivered through the UI thread. The ASSERTs end the
        // set-up at the first failure, so no server is started without the window or the
        // certificates.
        ASSERT_TRUE(utils::initUiMessageWindow());
        ASSERT_TRUE(standin::TestPki::shared().ok);
        m_server = std::make_unique<StandinServer>(GetParam() ? StandinServer::Options::httpsWith()
                                                              : StandinServer::Options::http());
        ASSERT_TRUE(m_server->start()) << m_server->lastError();
    }
    void TearDown() override {
        // Let closures posted by this test run before the next one starts.
        QCoreApplication::processEvents();
    }
    StandinServer& server() { return *m_server; }

    // The callback holds its own reference to the outcome, so a late delivery still writes to
    // living memory after the test body has dropped its pointer.
    HttpCallback record(std::shared_ptr<RequestOutcome> outcome) {
        return [outcome](int status, const std::string& body) {
            outcome->status = status;
            outcome->body = body;
            outcome->onUiThread = utils::isOnUiThread();
        };
    }
    // Polls for up to 10 seconds while running the event loop. A plain sleep would not do: the
    // callbacks are delivered on this same thread and would never get their turn.
    static bool waitFor(const std::function<bool()>& done) { return QTest::qWaitFor(done, 10000); }

    // A member built before SetUp runs, so the test options are in place before any test body
    // makes its manager.
    nettest::ScopedTransferDefaults m_defaults{nettest::fastOptions()};
    std::unique_ptr<StandinServer> m_server;
    vltest::TempDir m_tmp{"vlmgr"};
};

INSTANTIATE_TEST_SUITE_P(Schemes, HttpMgrTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Https") : std::string("Http"); });

TEST(HttpMgrPoolTest, ChoosesTheLeastLoadedPool) {
    struct Case {
        std::vector<uint64_t> loads;
        size_t expected;
    };
    // The lowest load wins and, among equals, the lowest index. In {2, 1, 1, 0, 0, 0, 0, 0} the
    // first zero is at index 3; in {10001, 10000, 9999, 9999} the first 9999 is at index 2.
    const std::vector<Case> cases = {
        {{1, 0, 0, 2}, 1}, {{0, 0, 0, 0}, 0}, {{3, 3, 3, 3}, 0},      {{5, 4, 3, 2}, 3},
        {{2, 1, 1, 0, 0, 0, 0, 0}, 3}, {{10000, 10000, 10000, 10000}, 0}, {{10000, 20000, 9999, 0}, 3},
        {{10001, 10000, 9999, 9999}, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HttpMgr::choosePool(c.loads), c.expected) << ::testing::PrintToString(c.loads);
    }
}

// Counts the threads whose whole name matches at this moment. Tests use names of their own, or
// compare with an earlier count, so that threads of other pools don't disturb the result.
size_t threadsNamed(const std::string& name) {
    const std::vector<std::string> all = vltest::threadNames();
    return static_cast<size_t>(std::count(all.begin(), all.end(), name));
}

TEST(HttpMgrPoolTest, ProcessManagerHasFourRequestAndEightDownloadPools) {
    HttpMgr& manager = HttpMgr::instance();
    EXPECT_EQ(manager.requestPoolCount(), 4u);
    EXPECT_EQ(manager.downloadPoolCount(), 8u);
}

// Adds one to a counter it only refers to, so the counter must outlive the pool that holds the
// task. The tests declare it before the pool for that reason.
class CountingTask : public Task {
public:
    explicit CountingTask(std::atomic<int>& ran) : m_ran(ran) {}
    void run() override { ++m_ran; }

private:
    std::atomic<int>& m_ran;
};

// The client's start makes the manager without starting a thread; a pool's
// two named workers start with its first task, once, however many threads
// queue that first task at the same time.
TEST(HttpMgrPoolTest, APoolStartsItsTwoNamedWorkersWithItsFirstTaskOnly) {
    const std::string name = "vltestPool";
    std::atomic<int> ran{0};
    {
        ThreadPool pool(name, 2);
        EXPECT_EQ(threadsNamed(name), 0u) << "a pool without a task has no thread";
        std::vector<std::thread> callers;
        // Eight threads race to queue the first task. Had each of them started workers, the count
        // below would exceed two.
        for (int i = 0; i < 8; ++i) callers.emplace_back([&] { pool.enqueue(std::make_shared<CountingTask>(ran)); });
        for (auto& caller : callers) caller.join();
        // Read straight after the joins without waiting, so both workers must exist under their
        // name by the time the enqueue calls have returned.
        EXPECT_EQ(threadsNamed(name), 2u);
        pool.enqueue(std::make_shared<CountingTask>(ran));
        EXPECT_EQ(threadsNamed(name), 2u) << "later tasks start no thread";
    }  // the destructor drains the queue and joins the workers
    // Eight tasks from the racing threads and one queued later make nine; the destructor has
    // finished them all before this line.
    EXPECT_EQ(ran.load(), 9);
    EXPECT_EQ(threadsNamed(name), 0u);

    ThreadPool idle(name, 2);
    idle.stop();
    idle.enqueue(std::make_shared<CountingTask>(ran));
    EXPECT_EQ(threadsNamed(name), 0u) << "a pool stopped before its first task never starts";
}

// Held (as start-up holds them until its event loop runs), a pool queues its
// tasks without a thread; the release starts its workers, which run them. A
// release with nothing queued starts nothing, and a stop while held still
// runs what was queued.
TEST(HttpMgrPoolTest, AHeldPoolQueuesUntilReleasedOrStopped) {
    const std::string name = "vltestHeld";
    std::atomic<int> ran{0};
    {
        ThreadPool pool(name, 2);
        pool.holdStart();
        pool.enqueue(std::make_shared<CountingTask>(ran));
        pool.enqueue(std::make_shared<CountingTask>(ran));
        EXPECT_EQ(threadsNamed(name), 0u) << "held, yet a worker started";
        EXPECT_EQ(ran.load(), 0);
        // The thread count is read right after this call, so the workers must be started inside it
        // and not at some later task.
        pool.releaseStart();
        EXPECT_EQ(threadsNamed(name), 2u);
        // Waits at most 500 times 10 ms, about 5 seconds, and leaves as soon as both tasks have
        // run. The workers run on their own, so no event loop is needed here.
        for (int i = 0; i < 500 && ran.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(ran.load(), 2);
    }
    {
        ThreadPool pool(name, 2);
        pool.holdStart();
        pool.releaseStart();
        EXPECT_EQ(threadsNamed(name), 0u) << "nothing queued, nothing to start";
    }
    {
        ThreadPool pool(name, 2);
        pool.holdStart();
        pool.enqueue(std::make_shared<CountingTask>(ran));
        pool.stop();
        // Two tasks ran in the first block, so this one makes three. There is no wait: stop must
        // have run the queue before it returns.
        EXPECT_EQ(ran.load(), 3) << "a task queued while held was dropped at the stop";
    }
    EXPECT_EQ(threadsNamed(name), 0u);
}

// A thread starter that starts the first `allowed` workers it is asked for and
// then fails as the kernel does when it is out of threads.
struct FailingStarter {
    // Shared with the starter handed to the pool, so the test can read the count while the pool
    // keeps its own copy of the function.
    std::shared_ptr<std::atomic<int>> attempts = std::make_shared<std::atomic<int>>(0);
    // Copied into the function when starter() is called; a later change has no effect on a pool
    // already built.
    int allowed = 0;
    ThreadPool::ThreadStarter starter() const {
        return [attempts = attempts, allowed = allowed](std::function<void()> body) {
            // fetch_add gives the count before this call. With allowed = 1 the first call sees 0
            // and starts a thread, the second sees 1 and throws; with allowed = 0 every call
            // throws.
            if (attempts->fetch_add(1) >= allowed)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            return std::thread(std::move(body));
        };
    }
};

// Records whether it ran or failed, and why.
class OutcomeTask : public Task {
public:
    void run() override { ++ran; }
    // Called by the pool in place of run when the task can't be carried out. The reason is a plain
    // string without a lock, and the tests read it after the call that ended the hold has
    // returned.
    void fail(const std::string& reason) override {
        ++failed;
        why = reason;
    }
    std::atomic<int> ran{0};
    std::atomic<int> failed{0};
    std::string why;
};

// The release runs from a timer of the event loop and the stop from
// destructors: when not one worker starts, the tasks queued while held fail
// to their callers instead of ending the process. A pool that got some of
// its workers runs its queue with them.
TEST(HttpMgrPoolTest, APoolWithoutAnyWorkerFailsItsQueuedTasks) {
    struct Case {
        const char* name;
        int allowed;  // workers that start
        // Takes the owning pointer by reference so that a case can destroy the pool; the checks
        // afterwards then find it null.
        std::function<void(std::unique_ptr<ThreadPool>&)> end;
    };
    const Case cases[] = {
        {"release", 0, [](std::unique_ptr<ThreadPool>& pool) { pool->releaseStart(); }},
        {"stop", 0, [](std::unique_ptr<ThreadPool>& pool) { pool->stop(); }},
        {"destructor", 0, [](std::unique_ptr<ThreadPool>& pool) { pool.reset(); }},
        {"one of two workers", 1, [](std::unique_ptr<ThreadPool>& pool) { pool.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new starter per case, so the attempts begin at zero and the check for "nothing
        // started" holds for later cases too.
        FailingStarter starter;
        starter.allowed = c.allowed;
        auto pool = std::make_unique<ThreadPool>("vltestNoThread", 2, starter.starter());
        // Held before the tasks are queued. Without the hold the first enqueue would try to start
        // workers itself and throw to this test.
        pool->holdStart();
        std::vector<std::shared_ptr<OutcomeTask>> tasks;
        for (int i = 0; i < 3; ++i) {
            tasks.push_back(std::make_shared<OutcomeTask>());
            pool->enqueue(tasks.back());
        }
        EXPECT_EQ(*starter.attempts, 0) << "held: nothing started";
        c.end(pool);
        for (const auto& task : tasks) {
            // One worker out of two is enough: the destructor lets it run all three tasks, once
            // each, and none may be failed as well.
            if (c.allowed > 0) {
                EXPECT_EQ(task->ran.load(), 1);
                EXPECT_EQ(task->failed.load(), 0);
                continue;
            }
            // Without a worker each task must be failed exactly once and never run, so that its
            // caller hears of it one time. The pool does this before release, stop or destructor
            // returns.
            EXPECT_EQ(task->ran.load(), 0);
            EXPECT_EQ(task->failed.load(), 1);
            EXPECT_NE(task->why.find("no worker thread could start"), std::string::npos) << task->why;
        }
        // The destructor cases leave no pool to ask; after a release or a stop the failed tasks
        // must be out of the queue.
        if (pool) {
            EXPECT_EQ(pool->taskCount(), 0u);
        }
    }

    // After a failed release the pool tries again with the next task, and a
    // task it cannot start is refused to the caller as before.
    FailingStarter starter;
    ThreadPool pool("vltestNoThread", 2, starter.starter());
    pool.holdStart();
    auto queued = std::make_shared<OutcomeTask>();
    pool.enqueue(queued);
    pool.releaseStart();
    EXPECT_EQ(queued->failed.load(), 1);
    const int attempts = *starter.attempts;
    // The pool is no longer held here, so the starter's exception goes straight to whoever queues
    // the task. While held, enqueue accepted the task and the failure came later through fail().
    EXPECT_THROW(pool.enqueue(std::make_shared<OutcomeTask>()), std::system_error);
    // Compares with the count from before, which shows that the earlier failure did not make the
    // pool give up; how many attempts it makes is left open.
    EXPECT_GT(*starter.attempts, attempts);
    // A task refused with an exception must not stay queued, or it could run later although its
    // caller was told otherwise.
    EXPECT_EQ(pool.taskCount(), 0u);
}

// Through the manager: a request held at start fails to its callback with
// status -1 and a download tells its waiters, when the release finds no
// thread to start; the same at the manager's end.
TEST(HttpMgrPoolTest, HeldTransfersFailToTheirCallersWhenNoWorkerStarts) {
    ASSERT_TRUE(utils::initUiMessageWindow());
    vltest::TempDir dir("vlmgr");
    for (const bool atRelease : {true, false}) {
        SCOPED_TRACE(atRelease ? "at the release" : "at the manager's end");
        FailingStarter starter;
        HttpMgrConfig config;
        // With a single pool of each kind, both transfers must land at index 0, which is where the
        // loads are read below.
        config.requestPools = 1;
        config.downloadPools = 1;
        config.startThread = starter.starter();
        auto manager = std::make_unique<HttpMgr>(config);
        // Must come before the transfers, as in start-up; otherwise the first of them would try to
        // start workers at once.
        manager->holdWorkers();
        auto status = std::make_shared<int>(-2);
        auto downloaded = std::make_shared<int>(0);
        // Starts as true so that the false expected below can only come from the callback.
        auto succeeded = std::make_shared<bool>(true);
        // Just a key for the two transfers: no worker ever starts, so nothing connects to it.
        const std::string url = "http://127.0.0.1:9/never";
        manager->request2(url, HttpMgr::GET, "", "", [status](int s, const std::string&) { *status = s; });
        manager->download(url, dir.file("never.png"), true, [downloaded, succeeded](std::shared_ptr<HttpResult> r) {
            ++*downloaded;
            *succeeded = r->success;
        });
        if (atRelease)
            manager->releaseWorkers();
        else
            manager.reset();
        // Checked without running the event loop, so the request's callback has to be called
        // within the release or the destructor. The download's waiters are given time with events
        // running.
        EXPECT_EQ(*status, -1);
        ASSERT_TRUE(QTest::qWaitFor([&] { return *downloaded == 1; }, 5000));
        EXPECT_FALSE(*succeeded);
        if (manager) {
            // Failed tasks must give their load back, or choosePool would go on treating the pool
            // as busy.
            EXPECT_EQ(manager->requestPoolLoad(0), 0u);
            EXPECT_EQ(manager->downloadPoolLoad(0), 0u);
        }
    }
}

TEST(HttpMgrPoolTest, ManagerStartsOnlyThePoolsItsFirstTransfersUse) {
    // Names as the process-wide manager's: counted before and after, since
    // its pools may already run in this process.
    auto counts = [] {
        // Holds an entry for each name even when its count is zero, so comparing two maps also
        // catches a pool that should not have started.
        std::map<std::string, size_t> byName;
        for (int i = 1; i <= 8; ++i) {
            for (const std::string prefix : {"httpReq_", "downloader_"}) {
                const std::string name = prefix + std::to_string(i);
                byName[name] = threadsNamed(name);
            }
        }
        return byName;
    };
    ASSERT_TRUE(utils::initUiMessageWindow());
    nettest::ScopedTransferDefaults defaults{nettest::fastOptions()};
    const auto before = counts();
    HttpMgr manager;
    EXPECT_EQ(counts(), before) << "construction starts no thread";

    vltest::TempDir dir("vlmgr");
    // No one listens on this port, so both transfers end with a failure. That is enough here: the
    // workers start either way and both callbacks still count.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(nettest::closedPort()) + "/x";
    std::atomic<int> answered{0};
    manager.request2(nowhere, HttpMgr::GET, "", "", [&](int, const std::string&) { ++answered; });
    manager.download(nowhere, dir.file("x.png"), true, [&](std::shared_ptr<HttpResult>) { ++answered; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered == 2; }, 10000));
    auto expected = before;
    // With all loads equal the first pool of each kind is chosen, and a pool starts two workers,
    // hence two more threads for each of these names and none for the others.
    expected["httpReq_1"] += 2;
    expected["downloader_1"] += 2;
    // Counted while the manager is still alive; its workers would be gone after it.
    EXPECT_EQ(counts(), expected);
}

TEST_P(HttpMgrTest, RequestResultsArriveOnTheUiThread) {
    server().on("POST", "/v1/echo", [](const RecordedRequest& r) { return Reply::json(r.body); });
    server().reply("GET", "/v1/missing", Reply::json(R"({"errmsg":"gone"})", 404));
    struct Case {
        const char* name;
        std::string url;
        HttpMgr::Mode mode;
        std::string body;
        int status;
        std::string answer;
    };
    // The three cases separate an answer with its body, an HTTP error whose body is withheld even
    // though the server sent one, and a server that can't be reached, which has no HTTP code and
    // reports 0.
    const std::vector<Case> cases = {
        {"POST echo", server().url("/v1/echo"), HttpMgr::POST, R"({"a":1})", 200, R"({"a":1})"},
        {"GET 404 gives the status and no body", server().url("/v1/missing"), HttpMgr::GET, "", 404, ""},
        {"unreachable server gives 0", "http://127.0.0.1:" + std::to_string(nettest::closedPort()) + "/x",
         HttpMgr::GET, "", 0, ""},
    };
    HttpMgr manager;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = std::make_shared<RequestOutcome>();
        // Extra headers are passed as one block of text with CRLF line ends and a closing empty
        // line; the check after the loop shows that the line reached the server as a real header.
        manager.request2(c.url, c.mode, "X-Auth-Token: abc\r\n\r\n", c.body, record(outcome));
        ASSERT_TRUE(waitFor([&] { return outcome->status != -2; }));
        EXPECT_EQ(outcome->status, c.status);
        EXPECT_EQ(outcome->body, c.answer);
        EXPECT_TRUE(outcome->onUiThread);
    }
    EXPECT_EQ(server().lastRequest("POST", "/v1/echo")->header("X-Auth-Token"), "abc");
}

TEST_P(HttpMgrTest, RequestWithoutCallbackStillRuns) {
    server().reply("GET", "/v1/ping", Reply::json("{}"));
    HttpMgr manager;
    // An empty function would throw if it were called, so the manager has to test for it. With no
    // callback to wait for, the server's record is the evidence that the request went out.
    manager.request2(server().url("/v1/ping"), HttpMgr::GET, "", "", HttpCallback());
    EXPECT_TRUE(server().waitForHits("GET", "/v1/ping", 1));
}

TEST_P(HttpMgrTest, RequestsSpreadOverPools) {
    // Long enough to keep all four requests unfinished while the loads are read; the stalls are
    // released by hand afterwards, so the test doesn't wait the 5 seconds.
    server().reply("GET", "/v1/slow", Reply::stall(5s, Reply::json("{}")));
    HttpMgr manager;
    std::atomic<int> done{0};
    // Each request sees the load of those before it: 0,0,0,0 picks pool 0, then 1,0,0,0 picks pool
    // 1, and so on to pool 3. A task being carried out must therefore still count as load.
    for (int i = 0; i < 4; ++i) {
        manager.request2(server().url("/v1/slow"), HttpMgr::GET, "", "", [&done](int, const std::string&) { ++done; });
    }
    ASSERT_TRUE(server().waitForHits("GET", "/v1/slow", 4));
    for (size_t i = 0; i < manager.requestPoolCount(); ++i) {
        EXPECT_EQ(manager.requestPoolLoad(i), 1u) << "pool " << i;
    }
    server().releaseStalls();
    ASSERT_TRUE(waitFor([&] { return done == 4; }));
}

TEST_P(HttpMgrTest, OneTransferServesEveryWaiterInOrder) {
    // The delay keeps the first transfer under way while the second and third calls arrive, so
    // that they join it and don't find a finished cache file.
    server().reply("GET", "/img/a.png", Reply::stall(100ms, Reply::bytes("PNGDATA", "image/png")));
    HttpMgr manager;
    const std::string path = m_tmp.file("a.png");
    // Needs no lock, since the callbacks run on the UI thread, which is also the thread of this
    // test. The stored index shows the order of delivery.
    std::vector<std::pair<int, std::shared_ptr<HttpResult>>> calls;
    vltest::LogCapture log;
    for (int i = 0; i < 3; ++i) {
        manager.download(server().url("/img/a.png"), path, true, [&calls, i](std::shared_ptr<HttpResult> r) {
            EXPECT_TRUE(utils::isOnUiThread());
            calls.emplace_back(i, r);
        });
    }
    ASSERT_TRUE(waitFor([&] { return calls.size() == 3; }));
    EXPECT_EQ(server().hits("GET", "/img/a.png"), 1u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(calls[i].first, i);
        EXPECT_EQ(calls[i].second.get(), calls[0].second.get());  // one shared result object
    }
    EXPECT_TRUE(calls[0].second->success);
    EXPECT_EQ(calls[0].second->data, "PNGDATA");
    EXPECT_EQ(calls[0].second->url, server().url("/img/a.png"));
    EXPECT_EQ(vltest::readFile(path), "PNGDATA");
    // The finished file must be in place under its own name with no temporary one left beside it.
    EXPECT_FALSE(vltest::fileExists(path + ".tmp"));
    // The first of the three calls starts the transfer and logs nothing of this kind; the two that
    // join it log one line each.
    EXPECT_EQ(log.linesContaining("URL already in download queue: ").size(), 2u);
}

TEST_P(HttpMgrTest, CacheFileServesWithoutNetworkUnlessEmpty) {
    server().reply("GET", "/img/b.png", Reply::bytes("FROMNET"));
    HttpMgr manager;
    struct Case {
        const char* name;
        std::optional<std::string> cached;  // nullopt: no file
        std::string expectData;
        size_t expectHits;
    };
    const std::vector<Case> cases = {
        {"cached bytes, no network", std::string("CACHED"), "CACHED", 0},
        {"empty cache file is a miss", std::string(), "FROMNET", 1},
        {"no file", std::nullopt, "FROMNET", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Hits are counted per case, and the manager and server are shared by all of them.
        server().clearRecords();
        // The pointer difference is the case's index, giving b_0.png, b_1.png and b_2.png. It
        // relies on c being a reference into the vector. Separate paths keep one case's file from
        // serving the next.
        const std::string path = m_tmp.file(std::string("b_") + std::to_string(&c - &cases[0]) + ".png");
        if (c.cached) vltest::writeFile(path, *c.cached);
        std::shared_ptr<HttpResult> result;
        manager.download(server().url("/img/b.png"), path, true, [&](std::shared_ptr<HttpResult> r) { result = r; });
        ASSERT_TRUE(waitFor([&] { return result != nullptr; }));
        EXPECT_TRUE(result->success);
        EXPECT_EQ(result->data, c.expectData);
        EXPECT_EQ(server().hits("GET", "/img/b.png"), c.expectHits);
        // For the empty file this also shows that the fetched bytes replaced it, so the next
        // download could be served from disk.
        EXPECT_EQ(vltest::readFile(path), c.expectData);
    }
}

TEST_P(HttpMgrTest, EmptyPathAlwaysFetchesAndWritesNothing) {
    server().reply("GET", "/img/c.png", Reply::bytes("C"));
    HttpMgr manager;
    // The second round starts after the first has ended, so it can't join a running transfer; with
    // no path there is no file to serve it either, and the server must see two hits.
    for (int round = 0; round < 2; ++round) {
        std::shared_ptr<HttpResult> result;
        manager.download(server().url("/img/c.png"), "", true, [&](std::shared_ptr<HttpResult> r) { result = r; });
        ASSERT_TRUE(waitFor([&] { return result != nullptr; }));
        EXPECT_TRUE(result->success);
    }
    EXPECT_EQ(server().hits("GET", "/img/c.png"), 2u);
}

TEST_P(HttpMgrTest, FailedDownloadTellsEveryWaiterAndLaterCallsTryAgain) {
    // The first answer is held for 200 ms so that both calls share one failing transfer. The
    // second answer is kept for the retry.
    server().replySequence("GET", "/img/d.png",
                           {Reply::stall(200ms, Reply::json("{}", 404)), Reply::bytes("SECOND")});
    HttpMgr manager;
    const std::string path = m_tmp.file("d.png");
    std::vector<std::shared_ptr<HttpResult>> results;
    for (int i = 0; i < 2; ++i) {
        manager.download(server().url("/img/d.png"), path, true, [&](std::shared_ptr<HttpResult> r) {
            results.push_back(r);
        });
    }
    ASSERT_TRUE(waitFor([&] { return results.size() == 2; }));
    for (const auto& r : results) {
        EXPECT_FALSE(r->success);
        EXPECT_TRUE(r->data.empty());
    }
    EXPECT_FALSE(vltest::fileExists(path));
    // Works only if the failed transfer was taken off the list of running downloads; otherwise
    // this call would join one that has already ended and never be answered.
    manager.download(server().url("/img/d.png"), path, true, [&](std::shared_ptr<HttpResult> r) {
        results.push_back(r);
    });
    ASSERT_TRUE(waitFor([&] { return results.size() == 3; }));
    EXPECT_TRUE(results[2]->success);
    EXPECT_EQ(results[2]->data, "SECOND");
    // One hit for the two calls that shared the failure and one for the retry.
    EXPECT_EQ(server().hits("GET", "/img/d.png"), 2u);
}

TEST_P(HttpMgrTest, CacheWriteFailureStillSucceeds) {
    server().reply("GET", "/img/e.png", Reply::bytes("E"));
    HttpMgr manager;
    std::shared_ptr<HttpResult> result;
    // The directories "no/dir" don't exist, so the file can't be written. The cache is a
    // convenience: the caller still gets the bytes and a success.
    manager.download(server().url("/img/e.png"), m_tmp.file("no/dir/e.png"), true,
                     [&](std::shared_ptr<HttpResult> r) { result = r; });
    ASSERT_TRUE(waitFor([&] { return result != nullptr; }));
    EXPECT_TRUE(result->success);
    EXPECT_EQ(result->data, "E");
}

// A picture is held to the picture limit and an API answer to the answer
// limit; past it the caller hears of a failed transfer (no bytes, nothing
// cached) instead of receiving what a compression bomb inflates to.
TEST_P(HttpMgrTest, AnswersPastTheirLimitReachCallersAsFailures) {
    HttpTransferOptions options = nettest::fastOptions();
    options.limits.maxAnswerBytes = 32 * 1024;
    options.limits.maxPictureBytes = 64 * 1024;
    // Replaces the fixture's options for this test and is made before the manager, so its
    // transfers run under the small limits.
    nettest::ScopedTransferDefaults limits(options);
    // Exactly at the picture limit of 65536 bytes, which must still pass; over.png adds a single
    // byte and must fail.
    const std::string picture(64 * 1024, 'p');
    // 40960 bytes lie between 32768 and 65536. The same body succeeds as a download and fails as a
    // request, which shows that the two limits are applied separately.
    const std::string midSize(40 * 1024, 'm');  // over the answer limit, under the picture limit
    // 8 << 20 is 8388608, far past both limits. It is served as gzip, so the limit has to hold for
    // the bytes after decoding.
    const std::string bomb = standin::zeroBomb(8 << 20);
    server().reply("GET", "/img/limit.png", Reply::bytes(picture, "image/png"));
    server().reply("GET", "/img/mid.png", Reply::bytes(midSize, "image/png"));
    server().reply("GET", "/img/over.png", Reply::bytes(picture + "p", "image/png"));
    server().reply("GET", "/img/bomb.png", Reply::encoded(bomb, "gzip", "image/png"));
    server().reply("GET", "/v1/bomb", Reply::encoded(bomb, "gzip"));
    server().reply("GET", "/v1/mid", Reply::json(midSize));
    HttpMgr manager;

    struct DownloadCase {
        const char* path;
        bool success;
        std::string data;
    };
    const std::vector<DownloadCase> downloads = {
        {"/img/limit.png", true, picture},
        {"/img/mid.png", true, midSize},
        {"/img/over.png", false, ""},
        {"/img/bomb.png", false, ""},
    };
    for (const auto& c : downloads) {
        SCOPED_TRACE(c.path);
        const std::string cache = m_tmp.file(std::string("cache") + std::to_string(&c - &downloads[0]));
        std::shared_ptr<HttpResult> result;
        manager.download(server().url(c.path), cache, true, [&](std::shared_ptr<HttpResult> r) { result = r; });
        ASSERT_TRUE(waitFor([&] { return result != nullptr; }));
        EXPECT_EQ(result->success, c.success);
        EXPECT_TRUE(nettest::sameBytes(result->data, c.data));
        // A refused picture must leave no file, or the next download would serve the cut-off bytes
        // from disk as a success.
        EXPECT_EQ(vltest::fileExists(cache), c.success);
    }

    for (const char* path : {"/v1/bomb", "/v1/mid"}) {
        SCOPED_TRACE(path);
        // A capture for each path, so the limit message found below belongs to this request and
        // not to the previous one.
        vltest::LogCapture log;
        auto outcome = std::make_shared<RequestOutcome>();
        manager.request2(server().url(path), HttpMgr::GET, "", "", record(outcome));
        ASSERT_TRUE(waitFor([&] { return outcome->status != -2; }));
        // As for an answer cut off mid-body: the callback gets no body.
        EXPECT_TRUE(nettest::sameBytes(outcome->body, ""));
        EXPECT_TRUE(log.contains("larger than the limit of 32768 bytes"));
        // Going past the limit is final: a retry would fetch the same oversized answer again.
        EXPECT_EQ(server().hits("GET", path), 1u);
    }
}

// A 401 is the service's answer to a request without a valid sign-in, which
// the caller handles by signing out: the HTTP layer's line for it is a
// warning. Any other failed answer stays an error.
TEST_P(HttpMgrTest, AnUnauthorisedAnswerIsAWarningOtherFailuresErrors) {
    server().reply("GET", "/v1/unauthorised", Reply::withStatus(401));
    server().reply("GET", "/v1/missing", Reply::withStatus(404));
    HttpMgr manager;
    const struct {
        const char* path;
        google::LogSeverity severity;
    } cases[] = {{"/v1/unauthorised", google::GLOG_WARNING}, {"/v1/missing", google::GLOG_ERROR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        vltest::LogCapture log;
        auto outcome = std::make_shared<RequestOutcome>();
        manager.request2(server().url(c.path), HttpMgr::GET, "", "", record(outcome));
        ASSERT_TRUE(waitFor([&] { return outcome->status != -2; }));
        const auto failed = log.linesContaining("Request failed - URL: ");
        ASSERT_EQ(failed.size(), 1u);
        // This set holds lines of the given level and higher, so an error would also pass for the
        // 401 case. The comparison with the error lines below tells them apart: the 401 line must
        // be missing there and the 404 line present.
        const auto atLevel = log.linesAtOrAbove(c.severity);
        EXPECT_NE(std::find(atLevel.begin(), atLevel.end(), failed[0]), atLevel.end()) << failed[0];
        const auto errors = log.linesAtOrAbove(google::GLOG_ERROR);
        EXPECT_EQ(std::find(errors.begin(), errors.end(), failed[0]) != errors.end(),
                  c.severity == google::GLOG_ERROR)
            << failed[0];
    }
}

// The SMS-code request carries the typed phone number in its path and its
// signature in the query; the HTTP layer logs its URL about eight times per
// request. Whatever the outcome, no log line holds the number or the query.
TEST_P(HttpMgrTest, PhoneNumberAndQueryNeverReachTheLog) {
    const std::string phone = "13812345678";
    // Seven stars and the last four digits stand for 13812345678, and the query is dropped whole.
    // The unmasked digits still allow a log line to be matched to a request.
    const std::string masked = "/api/auth/smscode2/*******5678";
    const std::string query = "?ts=133500000000000000&signature=5ec2e7da";
    // One answer for each of the first three cases, in the order of the table. The fourth case
    // goes to a closed port and uses none, which is why the server counts three hits.
    server().replySequence("GET", "/api/auth/smscode2/*",
                           {Reply::json(R"({"errcode":0,"errmsg":""})"), Reply::withStatus(404),
                            Reply::redirect(302, "http://127.0.0.1:9/elsewhere")});
    const std::string closed = "http://127.0.0.1:" + std::to_string(nettest::closedPort());
    struct Case {
        const char* name;
        std::string base;
        int status;
        const char* line;  // a line of this outcome that names the URL
    };
    const std::vector<Case> cases = {
        {"answered", server().url(""), 200, "Request successful - URL: "},
        {"http_error", server().url(""), 404, "Request failed - URL: "},
        {"redirect_refused", server().url(""), 302, "Refusing redirect to a non-https URL - from: "},
        {"unreachable", closed, 0, "CURL request failed - URL: "},
    };
    // Opened before the manager and kept for all four outcomes, so the search at the end covers
    // every line logged on the way.
    vltest::LogCapture log;
    HttpMgr manager;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = std::make_shared<RequestOutcome>();
        manager.request2(c.base + "/api/auth/smscode2/" + phone + query, HttpMgr::GET, "Accept: application/json\r\n\r\n",
                         "", record(outcome));
        ASSERT_TRUE(waitFor([&] { return outcome->status != -2; }));
        EXPECT_EQ(outcome->status, c.status);
        // The line has to carry the address with the masked path right after its fixed text, once
        // per outcome. The base differs for the closed port, so that case can't match the server's
        // lines.
        EXPECT_EQ(log.count(std::string(c.line) + c.base + masked), 1u);
    }
    EXPECT_EQ(server().hits("GET", "/api/auth/smscode2/" + phone), 3u) << "the number still reaches the service";
    // Four outcomes with at least eight lines each make 32. Without this check the search below
    // would also pass if URLs were simply not logged at all.
    EXPECT_GE(log.count(masked), 4u * 8u);
    for (const auto& line : log.lines()) {
        // Looks for "1381234", the seven digits the stars replace, so a line that masks too little
        // is caught as well as one with the full number.
        EXPECT_EQ(line.find(phone.substr(0, 7)), std::string::npos) << line;
        EXPECT_EQ(line.find("signature"), std::string::npos) << line;
        EXPECT_EQ(line.find("ts="), std::string::npos) << line;
    }
}

TEST_P(HttpMgrTest, ExitRunsQueuedRequestsBeforeWorkersEnd) {
    server().reply("GET", "/v1/q", Reply::stall(50ms, Reply::json("{}")));
    const int count = 6;
    // Shared with the callbacks because they are delivered through the event loop after the
    // manager is gone.
    auto delivered = std::make_shared<std::atomic<int>>(0);
    vltest::LogCapture log;
    {
        // One pool with one worker handles the six requests one after another, at about 50 ms
        // each. The destructor follows right after the loop, so it finds requests still waiting.
        HttpMgrConfig config;
        config.requestPools = 1;
        config.downloadPools = 1;
        config.threadsPerPool = 1;
        HttpMgr manager(config);
        for (int i = 0; i < count; ++i) {
            manager.request2(server().url("/v1/q"), HttpMgr::GET, "", "",
                             [delivered](int status, const std::string&) {
                                 if (status == 200) ++*delivered;
                             });
        }
    }  // the destructor drains the queue
    // Needs no wait: once the destructor has returned, all six requests must have been sent.
    EXPECT_EQ(server().hits("GET", "/v1/q"), static_cast<size_t>(count));
    auto remaining = log.linesContaining("HTTP request pool 0 remaining tasks: ");
    ASSERT_EQ(remaining.size(), 1u);
    // Makes sure that the drain had work to do; the exact number depends on how far the worker
    // got, so only zero is ruled out.
    EXPECT_NE(remaining[0], "HTTP request pool 0 remaining tasks: 0");
    // The answers are in, but their callbacks are still to run on this thread, which happens while
    // waitFor processes events.
    ASSERT_TRUE(waitFor([&] { return *delivered == count; }));
}

}  // namespace
