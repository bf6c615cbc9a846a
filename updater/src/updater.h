// The update flow: asks the service for the newest client version, downloads
// its zip package into the data folder's "download" folder, checks the
// package's MD5, installs it as the folder "<root>/<int_version>" under the
// installation root (common/install_layout.h) and records that number as
// "version" in the data folder's root "config.json".
// Every step is reported to one IUpdateListener.
//
// Threads: the object lives on the UI thread; start(), the version answer, the
// steps and every listener call run there. The download, the digest checks and
// the unpacking run on one worker thread at a time (m_worker); a worker reads
// only members written before it started and hands each event back by a queued
// call on this object, so events arrive in order and the window repaints
// between them. The destructor stops a running download, joins the worker, and
// queued calls still pending die with the object. m_cancel is the only member
// a worker and the UI thread share while the worker runs (atomic); the
// download's progress bookkeeping (m_lastPercent) belongs to the worker.
#pragma once

#include <QObject>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "network/HttpClient.h"
#include "network/HttpMgr.h"
#include "update_listener.h"

struct UpdaterConfig {
    std::string appDir;          // the installation root: the version folders go here
    std::string dataDir;         // the "download" folder is made here
    std::string rootConfigPath;  // the version record
    int buildNumber = 142;       // sent with the version query
    // Sends the version query; the callback may run on any thread.
    std::function<void(HttpCallback)> query;
    // Ends the program with the code (the query's failures end it this way).
    std::function<void(int)> exitProgram;
    // The download's time-outs: connect, whole transfer (unused by the
    // transfer), and how long it may stall below 10 bytes per second.
    int connectTimeoutMs = 5000;
    int transferTimeoutMs = 5000;
    int lowSpeedTimeMs = 5000;
};

class Updater : public QObject, public IHttpCallback {
    Q_OBJECT
public:
    explicit Updater(UpdaterConfig config, QObject* parent = nullptr);
    ~Updater() override;
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Not owned; null silences the notifications.
    void setListener(IUpdateListener* listener) { m_listener = listener; }
    // Sends the version query. Called once.
    void start();

    // IHttpCallback: the reference count is bookkeeping only (the window owns
    // the object). onProgress runs on the download worker.
    int addRef() override { return ++m_refCount; }
    int release() override { return --m_refCount; }
    bool onProgress(int type, int64_t total, int64_t now, int httpCode) override;

    // Exit code for a version answer the parser rejected: the delivered status,
    // except that a status of 0 or less (no answer) ends with 1, never with a
    // code that reads as success.
    static int exitCodeForStatus(int status);

private:
    void onQueryFinished(int status, const std::string& body);
    void runState(int state);
    void startDownload();
    void onDownloadFinished();
    void onDownloadFailed(int httpCode);
    void onVerified();
    bool writeVersionRecord();
    bool checkVersionRecord();

    // Worker bodies.
    void downloadArchive();
    void recheckArchive();
    void verifyArchive();
    void unpackArchive();

    void startWorker(void (Updater::*body)());
    void joinWorker();
    template <typename Fn>
    void post(Fn fn);
    void fail(const std::string& message);

    UpdaterConfig m_config;
    IUpdateListener* m_listener = nullptr;
    std::string m_downloadUrl;
    std::string m_md5;
    std::string m_strVersion;
    std::string m_zipName;
    std::string m_zipPath;
    int m_fileSize = 0;
    int m_intVersion = 0;
    int m_state = 0;
    int m_refCount = 0;
    bool m_started = false;
    bool m_sawTransferEnd = false;  // worker-owned while a download runs
    int m_lastPercent = -1;         // worker-owned while a download runs
    std::atomic<bool> m_cancel{false};
    std::thread m_worker;
};
