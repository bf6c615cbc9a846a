// Runs every HTTP request and download of the client off the caller's thread.
//
// Requests go to the least loaded of four request pools ("httpReq_1".."4"),
// downloads to the least loaded of eight download pools ("downloader_1".."8"),
// two worker threads each. A pool starts its workers with its first task, so
// the client's start creates none of them and a pool that is never chosen
// never has threads. Concurrent downloads of one URL share one transfer;
// a download whose local file already holds bytes is served from it (the disk
// cache of web images); a downloaded answer may not pass
// HttpAnswerLimits::maxPictureBytes. Completions reach the caller on the UI
// thread through utils::runOnUiThread; failures to queue or to run a request
// reach it with status -1 on the thread where they happen. URLs reach the log
// only as loggableUrl gives them (no query, the SMS-code phone number masked).
//
// Threads: request2 and download may be called from any thread. Each
// ThreadPool's m_mutex guards its queue, its workers and its started and stop
// flags (the first enqueue starts the workers under it); its task count is atomic
// so pool choice reads it without the lock. m_downloadMutex guards
// m_activeDownloads and m_waitingCallbacks. Lock order: m_downloadMutex is
// never held while a pool lock is taken.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "network/HttpClient.h"

// Completion of a request: the HTTP status (200 is success, 0 when no answer
// arrived, -1 when the request could not be run) and the answer body.
using HttpCallback = std::function<void(int status, const std::string& body)>;

// Shared by every caller waiting for one download.
struct HttpResult {
    std::string url;
    bool success = false;
    std::string data;
};
using DownloadCallback = std::function<void(std::shared_ptr<HttpResult>)>;

class Task {
public:
    virtual ~Task() = default;
    virtual void run() = 0;
    // Called instead of run() when the pool could not start a single worker
    // to run the task (on the thread that found out); tells the task's
    // caller of the failure.
    virtual void fail(const std::string& reason) { (void)reason; }
};

// A FIFO task queue served by a fixed set of named worker threads, started by
// the first enqueue. A stopped pool still runs every queued task before its
// workers end; one stopped before any task never starts them.
class ThreadPool {
public:
    // Starts one worker thread running `body`; throws std::system_error when
    // the thread cannot be made. Tests give one that fails.
    using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

    // Starts no thread. An empty starter makes plain std::threads.
    ThreadPool(const std::string& name, size_t threadCount, ThreadStarter startThread = ThreadStarter());
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Starts the workers on the first call; throws std::system_error when
    // not even one can be started (the task is then not queued).
    void enqueue(std::shared_ptr<Task> task);
    // While held, tasks queue and no worker starts; the release starts the
    // workers when tasks are waiting. A stop starts them too, so queued tasks
    // still run. Neither throws: when not one worker can start, every queued
    // task fails (Task::fail) instead of running, and a later enqueue tries
    // to start the workers again.
    void holdStart();
    void releaseStart();
    void stop();
    // Tasks queued plus tasks running.
    uint64_t taskCount() const { return m_taskCount.load(); }
    const std::string& name() const { return m_name; }

private:
    void workerLoop(size_t index);
    // Called with m_mutex held; throws as enqueue documents.
    void startWorkersLocked();
    // Called with m_mutex held: starts the workers, or, when not one starts,
    // moves the queue into `orphans` with the reason in `why`.
    void startWorkersOrTakeQueueLocked(std::deque<std::shared_ptr<Task>>& orphans, std::string& why);
    // Called without m_mutex: fails each task and takes it off the count.
    void failTasks(std::deque<std::shared_ptr<Task>>& tasks, const std::string& why);

    std::string m_name;
    size_t m_threadCount;
    ThreadStarter m_startThread;
    std::vector<std::thread> m_workers;  // guarded by m_mutex; fixed once m_stop is set
    std::deque<std::shared_ptr<Task>> m_queue;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_started = false;
    bool m_held = false;
    bool m_stop = false;
    std::atomic<uint64_t> m_taskCount{0};
};

struct HttpMgrConfig {
    int requestPools = 4;
    int downloadPools = 8;
    int threadsPerPool = 2;
    // How every pool starts its workers; empty: plain std::threads.
    ThreadPool::ThreadStarter startThread = nullptr;
};

class HttpMgr {
public:
    enum Mode { GET = 0, POST = 1 };

    // The process-wide manager, created on first use and ended at process exit.
    // Construction loads no library and starts no thread: libcurl is loaded
    // and set up by the first transfer, on a pool thread, and its set-up is
    // undone at exit once this manager's pools are joined.
    static HttpMgr& instance();

    // Own managers exist for tests and benchmarks; the client uses instance().
    explicit HttpMgr(const HttpMgrConfig& config = HttpMgrConfig());
    // Stops every pool; queued tasks still run before their workers end.
    ~HttpMgr();
    HttpMgr(const HttpMgr&) = delete;
    HttpMgr& operator=(const HttpMgr&) = delete;

    // Queues a request and returns at once. An empty headerText or body counts
    // as absent. The callback runs once, on the UI thread.
    void request2(const std::string& url, Mode mode, const std::string& headerText, const std::string& body,
                  HttpCallback callback);

    // Queues a download into the cache file localPath, or joins the one under
    // way for the same URL. Every waiting callback runs on the UI thread, in
    // call order, with the same result. isImage is not consulted.
    void download(const std::string& url, const std::string& localPath, bool isImage, DownloadCallback callback);

    // Least loaded pool: the first whose load is strictly below every earlier
    // one, starting from a bound of 10000; pool 0 when all are at the bound.
    static size_t choosePool(const std::vector<uint64_t>& loads);

    // Requests and downloads made while the workers are held wait in their
    // pools; the release sends them on. Start-up holds them until its event
    // loop runs.
    void holdWorkers();
    void releaseWorkers();

    size_t requestPoolCount() const { return m_requestPools.size(); }
    size_t downloadPoolCount() const { return m_downloadPools.size(); }
    uint64_t requestPoolLoad(size_t index) const { return m_requestPools.at(index)->taskCount(); }
    uint64_t downloadPoolLoad(size_t index) const { return m_downloadPools.at(index)->taskCount(); }

private:
    friend class DownloadTask;

    static size_t chooseFrom(const std::vector<std::unique_ptr<ThreadPool>>& pools);
    // Takes the URL out of the active set and hands its waiting list to the UI
    // thread with the shared result.
    void finishDownload(const std::shared_ptr<HttpResult>& result);

    std::vector<std::unique_ptr<ThreadPool>> m_downloadPools;
    std::vector<std::unique_ptr<ThreadPool>> m_requestPools;
    std::mutex m_downloadMutex;
    std::set<std::string> m_activeDownloads;
    std::map<std::string, std::vector<DownloadCallback>> m_waitingCallbacks;
};
