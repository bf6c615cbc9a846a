#include "network/HttpMgr.h"

#include <glog/logging.h>
#include <pthread.h>

#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "common/utils-win.h"
#include "network/curl_global.h"
#include "network/loggable_url.h"
#include "platform/atomic_file.h"

namespace {

constexpr uint64_t kLoadBound = 10000;
constexpr int kTransferTimeoutMs = 10000;

const char* modeName(HttpMgr::Mode mode) { return mode == HttpMgr::GET ? "GET" : "POST"; }

// Reads a cache file. An empty or unreadable file is a miss: a download that
// never completed must not be served as a picture.
bool readCacheFile(const std::string& path, std::string& data) {
    if (path.empty()) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad() || bytes.fail()) {
        return false;
    }
    data = bytes.str();
    return !data.empty();
}

}  // namespace

// ---------------------------------------------------------------- ThreadPool

ThreadPool::ThreadPool(const std::string& name, size_t threadCount, ThreadStarter startThread)
    : m_name(name), m_threadCount(threadCount), m_startThread(std::move(startThread)) {
    if (!m_startThread) m_startThread = [](std::function<void()> body) { return std::thread(std::move(body)); };
}

void ThreadPool::startWorkersLocked() {
    LOG(INFO) << "Starting thread pool: " << m_name;
    m_started = true;
    // Room first: a started thread must never be dropped by a failed growth.
    m_workers.reserve(m_threadCount);
    for (size_t i = 0; i < m_threadCount; ++i) {
        // A pool that got some of its workers serves its queue with them.
        try {
            m_workers.push_back(m_startThread([this, i] { workerLoop(i); }));
        } catch (const std::system_error& e) {
            LOG(ERROR) << "Thread pool " << m_name << " could not start worker " << i << ": " << e.what();
            if (m_workers.empty()) {
                m_started = false;
                throw;
            }
            return;
        }
        // Named from here, so the name is in place before anyone looks; the
        // kernel keeps 15 bytes. Names show in a debugger and in /proc.
        pthread_setname_np(m_workers.back().native_handle(), m_name.substr(0, 15).c_str());
    }
}

void ThreadPool::startWorkersOrTakeQueueLocked(std::deque<std::shared_ptr<Task>>& orphans, std::string& why) {
    try {
        startWorkersLocked();
    } catch (const std::system_error& e) {
        // Nothing will ever run these: their callers hear of it instead of
        // waiting for good.
        why = std::string("no worker thread could start: ") + e.what();
        orphans.swap(m_queue);
    }
}

void ThreadPool::failTasks(std::deque<std::shared_ptr<Task>>& tasks, const std::string& why) {
    if (!tasks.empty()) LOG(ERROR) << "Thread pool " << m_name << " fails " << tasks.size() << " queued tasks: " << why;
    for (auto& task : tasks) {
        try {
            task->fail(why);
        } catch (const std::exception& e) {
            LOG(ERROR) << "Task of pool " << m_name << " threw while failing: " << e.what();
        } catch (...) {
            LOG(ERROR) << "Task of pool " << m_name << " threw an unknown exception while failing";
        }
        task.reset();
        --m_taskCount;
    }
    tasks.clear();
}

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::workerLoop(size_t index) {
    for (;;) {
        std::shared_ptr<Task> task;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            if (m_stop && m_queue.empty()) {
                LOG(INFO) << "Worker thread " << index << " stopping";
                return;
            }
            task = std::move(m_queue.front());
            m_queue.pop_front();
        }
        try {
            task->run();
        } catch (const std::exception& e) {
            LOG(ERROR) << "Task of pool " << m_name << " threw: " << e.what();
        } catch (...) {
            LOG(ERROR) << "Task of pool " << m_name << " threw an unknown exception";
        }
        task.reset();
        --m_taskCount;
    }
}

void ThreadPool::enqueue(std::shared_ptr<Task> task) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The workers start with the first task, not with the client: most
        // pools of the process never get one. A stopped pool starts none, so
        // stop() joins every worker there will ever be.
        if (!m_started && !m_stop && !m_held) startWorkersLocked();
        LOG(INFO) << "Enqueuing task, current task count: " << m_taskCount.load();
        m_queue.push_back(std::move(task));
        ++m_taskCount;
        LOG(INFO) << "Task enqueued, new task count: " << m_taskCount.load();
    }
    m_wake.notify_one();
    LOG(INFO) << "Notified worker thread";
}

void ThreadPool::holdStart() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held = true;
}

// Runs from a timer of the event loop and stop() from destructors: neither
// may throw, so a pool without workers fails its queue instead.
void ThreadPool::releaseStart() {
    std::deque<std::shared_ptr<Task>> orphans;
    std::string why;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = false;
        if (m_started || m_stop || m_queue.empty()) return;
        startWorkersOrTakeQueueLocked(orphans, why);
    }
    m_wake.notify_all();
    failTasks(orphans, why);
}

void ThreadPool::stop() {
    LOG(INFO) << "Stopping thread pool";
    std::deque<std::shared_ptr<Task>> orphans;
    std::string why;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Tasks queued while held still run, as every queued task does.
        if (!m_started && !m_stop && !m_queue.empty()) startWorkersOrTakeQueueLocked(orphans, why);
        m_stop = true;
    }
    m_wake.notify_all();
    failTasks(orphans, why);
    for (auto& worker : m_workers) {
        if (worker.joinable()) {
            worker.join();
        }
    }
    LOG(INFO) << "Thread pool stopped";
}

// ----------------------------------------------------------------- the tasks

class RequestTask : public Task {
public:
    RequestTask(std::string url, HttpMgr::Mode mode, std::string headerText, std::string body, HttpCallback callback)
        : m_url(std::move(url)),
          m_logUrl(loggableUrl(m_url)),
          m_mode(mode),
          m_headerText(std::move(headerText)),
          m_body(std::move(body)),
          m_callback(std::move(callback)) {}

    void run() override {
        // The header text carries the login token, the body personal data:
        // neither is logged, and the URL only in its loggable form.
        LOG(INFO) << "Starting request - URL: " << m_logUrl << ", Mode: " << modeName(m_mode);
        try {
            execute();
        } catch (const std::exception& e) {
            LOG(ERROR) << "Request execution failed: " << e.what() << ", URL: " << m_logUrl;
            if (m_callback) {
                m_callback(-1, std::string("Request execution failed: ") + e.what());
            }
        }
    }

    void fail(const std::string& reason) override {
        LOG(ERROR) << "Request not run: " << reason << ", URL: " << m_logUrl;
        if (m_callback) {
            m_callback(-1, "Request not run: " + reason);
        }
    }

private:
    void execute() {
        try {
            LOG(INFO) << "Creating HTTP client - URL: " << m_logUrl;
            auto client = std::make_unique<CWinHttp>();
            client->setTimeouts(kTransferTimeoutMs, kTransferTimeoutMs, kTransferTimeoutMs);
            LOG(INFO) << "Sending HTTP request - URL: " << m_logUrl << ", Mode: " << modeName(m_mode);
            std::string response;
            bool ok = client->request(response, m_url.c_str(), m_mode == HttpMgr::GET ? 1 : 0,
                                      m_body.empty() ? nullptr : m_body.data(), static_cast<unsigned>(m_body.size()),
                                      m_headerText.empty() ? nullptr : m_headerText.c_str());
            int status = client->getStatusCode();
            LOG(INFO) << "HTTP request completed - URL: " << m_logUrl << ", Status code: " << status
                      << ", Success: " << (ok ? "Yes" : "No") << ", Response length: " << response.size();
            if (m_callback) {
                utils::runOnUiThread([callback = m_callback, status, response = std::move(response), url = m_url] {
                    callback(status, response);
                });
            }
        } catch (const std::exception& e) {
            LOG(ERROR) << "HTTP request exception - URL: " << m_logUrl << ", Error: " << e.what();
            if (m_callback) {
                m_callback(-1, std::string("HTTP request exception: ") + e.what());
            }
        }
    }

    std::string m_url;
    std::string m_logUrl;  // loggableUrl(m_url)
    HttpMgr::Mode m_mode;
    std::string m_headerText;
    std::string m_body;
    HttpCallback m_callback;
};

class DownloadTask : public Task {
public:
    DownloadTask(HttpMgr& owner, std::string url, std::string localPath, DownloadCallback callback)
        : m_owner(owner),
          m_url(std::move(url)),
          m_logUrl(loggableUrl(m_url)),
          m_localPath(std::move(localPath)),
          m_callback(std::move(callback)) {}

    void run() override {
        LOG(INFO) << "Starting download - URL: " << m_logUrl << ", Local path: " << m_localPath << ", Is image: "
                  << (m_isImage ? "true" : "false");
        auto result = std::make_shared<HttpResult>();
        result->url = m_url;
        try {
            fetch(*result);
        } catch (const std::exception& e) {
            // Whatever happened, every waiting caller must still hear of it.
            LOG(ERROR) << "Download exception - URL: " << m_logUrl << ", Error: " << e.what();
            result->success = false;
            result->data.clear();
        }
        m_owner.finishDownload(result);
    }

    void fail(const std::string& reason) override {
        // The URL leaves the active set, so a later call tries again.
        LOG(ERROR) << "Download not run: " << reason << ", URL: " << m_logUrl;
        auto result = std::make_shared<HttpResult>();
        result->url = m_url;
        m_owner.finishDownload(result);
    }

private:
    void fetch(HttpResult& result) {
        if (readCacheFile(m_localPath, result.data)) {
            result.success = true;
            LOG(INFO) << "Loading image from cache - URL: " << m_logUrl;
            return;
        }
        result.data.clear();
        LOG(INFO) << "Starting download from server - URL: " << m_logUrl;
        // A picture is held whole in memory and in the cache: its own limit.
        HttpTransferOptions options = httpTransferDefaults();
        options.limits.maxAnswerBytes = options.limits.maxPictureBytes;
        auto client = std::make_unique<CWinHttp>(options);
        client->setTimeouts(kTransferTimeoutMs, kTransferTimeoutMs, kTransferTimeoutMs);
        if (client->request(result.data, m_url.c_str(), 1, nullptr, 0, nullptr)) {
            result.success = true;
            if (!m_localPath.empty()) {
                // Through ".tmp" and rename, so a reader never sees half a file.
                vlplatform::AtomicWriteOptions options;
                options.attempts = 1;
                std::string error;
                if (!vlplatform::writeFileAtomically(m_localPath, result.data, options, &error)) {
                    LOG(WARNING) << "Could not write cache file for URL: " << m_logUrl << ": " << error;
                }
            }
        } else {
            result.data.clear();
            LOG(ERROR) << "Download failed - URL: " << m_logUrl << ", Error code: " << client->getErrorCode()
                       << ", HTTP code: " << client->getStatusCode();
        }
        LOG(INFO) << "Download completed - URL: " << m_logUrl;
    }

    HttpMgr& m_owner;
    std::string m_url;
    std::string m_logUrl;  // loggableUrl(m_url)
    std::string m_localPath;
    bool m_isImage = true;
    DownloadCallback m_callback;  // kept as the caller gave it; callers are served from the waiting list
};

// ------------------------------------------------------------------- HttpMgr

HttpMgr& HttpMgr::instance() {
    static HttpMgr manager;
    return manager;
}

HttpMgr::HttpMgr(const HttpMgrConfig& config) {
    // libcurl is loaded and set up by the first transfer, on its worker
    // (curl_api.h); the manager's construction loads nothing. The object that
    // undoes the set-up at process exit is made here, before any pool, so it
    // outlives the process-wide manager and its joined pools.
    keepCurlUntilExit();
    const size_t threads = static_cast<size_t>(std::max(1, config.threadsPerPool));
    for (int i = 1; i <= std::max(1, config.requestPools); ++i) {
        m_requestPools.push_back(
            std::make_unique<ThreadPool>("httpReq_" + std::to_string(i), threads, config.startThread));
    }
    for (int i = 1; i <= std::max(1, config.downloadPools); ++i) {
        m_downloadPools.push_back(
            std::make_unique<ThreadPool>("downloader_" + std::to_string(i), threads, config.startThread));
    }
}

HttpMgr::~HttpMgr() {
    for (size_t i = 0; i < m_downloadPools.size(); ++i) {
        LOG(INFO) << "Downloader " << i << " remaining tasks: " << m_downloadPools[i]->taskCount();
        m_downloadPools[i]->stop();
    }
    for (size_t i = 0; i < m_requestPools.size(); ++i) {
        LOG(INFO) << "HTTP request pool " << i << " remaining tasks: " << m_requestPools[i]->taskCount();
        m_requestPools[i]->stop();
    }
    {
        std::lock_guard<std::mutex> lock(m_downloadMutex);
        m_waitingCallbacks.clear();
        m_activeDownloads.clear();
    }
    m_downloadPools.clear();
    m_requestPools.clear();
}

void HttpMgr::holdWorkers() {
    for (auto& pool : m_requestPools) pool->holdStart();
    for (auto& pool : m_downloadPools) pool->holdStart();
}

void HttpMgr::releaseWorkers() {
    for (auto& pool : m_requestPools) pool->releaseStart();
    for (auto& pool : m_downloadPools) pool->releaseStart();
}

size_t HttpMgr::choosePool(const std::vector<uint64_t>& loads) {
    size_t chosen = 0;
    uint64_t smallest = kLoadBound;
    for (size_t i = 0; i < loads.size(); ++i) {
        if (loads[i] < smallest) {
            smallest = loads[i];
            chosen = i;
        }
    }
    return chosen;
}

size_t HttpMgr::chooseFrom(const std::vector<std::unique_ptr<ThreadPool>>& pools) {
    std::vector<uint64_t> loads;
    loads.reserve(pools.size());
    for (const auto& pool : pools) {
        loads.push_back(pool->taskCount());
    }
    return choosePool(loads);
}

void HttpMgr::request2(const std::string& url, Mode mode, const std::string& headerText, const std::string& body,
                       HttpCallback callback) {
    auto task = std::make_shared<RequestTask>(url, mode, headerText, body, callback);
    size_t index = chooseFrom(m_requestPools);
    const std::string logUrl = loggableUrl(url);
    LOG(INFO) << "Enqueuing request to thread pool - URL: " << logUrl << ", Selected pool: " << index;
    try {
        m_requestPools[index]->enqueue(std::move(task));
    } catch (const std::exception& e) {
        LOG(ERROR) << "Failed to enqueue request: " << e.what() << ", URL: " << logUrl;
        if (callback) {
            callback(-1, std::string("Failed to enqueue request: ") + e.what());
        }
    }
}

void HttpMgr::download(const std::string& url, const std::string& localPath, bool /*isImage*/,
                       DownloadCallback callback) {
    const std::string logUrl = loggableUrl(url);
    LOG(INFO) << "Attempting to download - URL: " << logUrl << ", Local path: " << localPath;
    bool joining = false;
    {
        std::lock_guard<std::mutex> lock(m_downloadMutex);
        joining = !m_activeDownloads.insert(url).second;
        m_waitingCallbacks[url].push_back(callback);
    }
    if (joining) {
        LOG(INFO) << "URL already in download queue: " << logUrl;
        return;
    }
    size_t index = chooseFrom(m_downloadPools);
    try {
        m_downloadPools[index]->enqueue(std::make_shared<DownloadTask>(*this, url, localPath, std::move(callback)));
    } catch (const std::exception& e) {
        // A pool that cannot start a worker: the URL must not stay active
        // with callers waiting for a transfer that never runs.
        LOG(ERROR) << "Failed to enqueue download: " << e.what() << ", URL: " << logUrl;
        auto failed = std::make_shared<HttpResult>();
        failed->url = url;
        finishDownload(failed);
        return;
    }
    LOG(INFO) << "Download task enqueued - URL: " << logUrl << ", Thread pool: " << index;
}

void HttpMgr::finishDownload(const std::shared_ptr<HttpResult>& result) {
    std::vector<DownloadCallback> waiting;
    {
        std::lock_guard<std::mutex> lock(m_downloadMutex);
        m_activeDownloads.erase(result->url);
        auto it = m_waitingCallbacks.find(result->url);
        if (it != m_waitingCallbacks.end()) {
            waiting = std::move(it->second);
            m_waitingCallbacks.erase(it);
        }
    }
    if (waiting.empty()) {
        return;
    }
    utils::runOnUiThread([waiting = std::move(waiting), result] {
        for (const auto& callback : waiting) {
            if (callback) {
                callback(result);
            }
        }
    });
}
