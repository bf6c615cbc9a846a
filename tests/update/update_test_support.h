// Pieces shared by the update-check tests and their probe program: a UI
// service that records what it was asked to show, a capture of the process
// log, the version answers the service sends, and the settings that point the
// request layer at a stand-in server.
#pragma once

#include <glog/logging.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "service/IUIService.h"

namespace updatetest {

// Records toasts and confirm dialogs as one text line each:
//   "toast|<text>|<ms>"   "confirm|<title>|<text>|<confirm>|<cancel>"
// The confirm dialog answers with `confirmAnswer`. Other operations are not
// part of the update check and are recorded by name only.
class RecordingUIService : public IUIService {
public:
    std::atomic<bool> confirmAnswer{false};
    // Called with each recorded line, on the caller's thread.
    std::function<void(const std::string&)> onCall;

    std::vector<std::string> calls() const;
    void clear();

    void showToast(const std::string& text, int durationMs) override;
    bool showConfirmDlg(const std::string& title, const std::string& text, const std::string& okText,
                        const std::string& cancelText) override;

    void showQueueDlg(int, int, const std::string&) override { record("showQueueDlg"); }
    void updateQueueIndex(int, int) override { record("updateQueueIndex"); }
    void hideQueueDlg() override { record("hideQueueDlg"); }
    bool isQueueDlgVisible() override { return false; }
    void showMessageDlg(const std::string&, const std::string&, const std::string&) override {
        record("showMessageDlg");
    }
    void showRealNameAuthDlg() override { record("showRealNameAuthDlg"); }
    void showLoginDlg() override { record("showLoginDlg"); }
    void showRechargeDlg() override { record("showRechargeDlg"); }
    GameQueueWidget* getQueueWidget() override { return nullptr; }
    void openShopPage() override { record("openShopPage"); }
    GameDisplayWidget* getGameWindow() override { return nullptr; }
    void setGameWindow(GameDisplayWidget*) override { record("setGameWindow"); }
    void showOccupiedFloatBall(const std::string&, const std::string&) override { record("showOccupiedFloatBall"); }
    void hideOccupiedFloatBall() override { record("hideOccupiedFloatBall"); }
    void showConnectingDlg() override { record("showConnectingDlg"); }
    void showConnectedRetryTip() override { record("showConnectedRetryTip"); }
    bool isConnectingDlgVisible() override { return false; }

private:
    void record(const std::string& line);

    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;  // guarded by m_mutex
};

// Every log line written while the object lives.
class LogCapture : public google::LogSink {
public:
    LogCapture();
    ~LogCapture() override;
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void send(google::LogSeverity severity, const char* fullFilename, const char* baseFilename, int line,
              const google::LogMessageTime& time, const char* message, size_t messageLen) override;

    std::vector<std::string> lines() const;
    // How many lines contain `needle`.
    size_t count(const std::string& needle) const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;  // guarded by m_mutex
};

// Runs the UI thread's queue until `done` or `timeoutMs` has passed.
bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// Every handled answer logs exactly one of these two lines, inside the same
// UI-thread task that shows its outcome.
inline constexpr const char* kSuccessLine = "query update success";
inline constexpr const char* kFailureLine = "query update failed";

// The service's answer to the last-version query.
std::string versionAnswer(int intVersion, const std::string& strVersion, bool forced);
// A business refusal: {"errcode": code, "errmsg": message}.
std::string errorAnswer(int code, const std::string& message);

// Writes the current profile's "config.json" so the request layer's base URL
// is `apiBaseUrl` (ending in "/").
void writeApiConfig(const std::string& apiBaseUrl);

}  // namespace updatetest
