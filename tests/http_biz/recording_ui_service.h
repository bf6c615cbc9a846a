// A UI service for tests: records every call instead of showing widgets.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "service/IUIService.h"

namespace vltest {

// Takes the place of the visible interface: a call that would show, hide or change something is
// appended by method name to one ordered list, and a toast also keeps its text and duration.
// Visibility queries and the two widget getters leave no entry and return fixed answers, false or
// null. One mutex guards both lists, and readers get a copy or a count taken under it.
class RecordingUIService : public IUIService {
public:
    struct Toast {
        std::string text;
        int durationMs = 0;
    };

    void showToast(const std::string& text, int durationMs) override {
        // One lock spans both pushes, so no reader finds a toast whose "showToast" entry is still
        // to come.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_toasts.push_back({text, durationMs});
        m_calls.push_back("showToast");
    }
    void showQueueDlg(int, int, const std::string&) override { record("showQueueDlg"); }
    void updateQueueIndex(int, int) override { record("updateQueueIndex"); }
    void hideQueueDlg() override { record("hideQueueDlg"); }
    bool isQueueDlgVisible() override { return false; }
    // Answers false at once without waiting for anybody, so the calling code continues on its path
    // for a false result.
    bool showConfirmDlg(const std::string&, const std::string&, const std::string&, const std::string&) override {
        record("showConfirmDlg");
        return false;
    }
    void showMessageDlg(const std::string&, const std::string&, const std::string&) override {
        record("showMessageDlg");
    }
    void showRealNameAuthDlg() override { record("showRealNameAuthDlg"); }
    void showLoginDlg() override { record("showLoginDlg"); }
    void showRechargeDlg() override { record("showRechargeDlg"); }
    GameQueueWidget* getQueueWidget() override { return nullptr; }
    void openShopPage() override { record("openShopPage"); }
    // Stays null even after setGameWindow, which records the call but does not keep the pointer.
    GameDisplayWidget* getGameWindow() override { return nullptr; }
    void setGameWindow(GameDisplayWidget*) override { record("setGameWindow"); }
    void showOccupiedFloatBall(const std::string&, const std::string&) override { record("showOccupiedFloatBall"); }
    void hideOccupiedFloatBall() override { record("hideOccupiedFloatBall"); }
    void showConnectingDlg() override { record("showConnectingDlg"); }
    void showConnectedRetryTip() override { record("showConnectedRetryTip"); }
    bool isConnectingDlgVisible() override { return false; }

    std::vector<Toast> toasts() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_toasts;
    }
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    // Compares whole names, so a misspelled name gives 0 just like a call that was not made.
    size_t count(const std::string& call) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const auto& c : m_calls) {
            n += c == call ? 1 : 0;
        }
        return n;
    }

private:
    // std::mutex is not recursive, so this must not be called with m_mutex already held, as it is
    // inside showToast.
    void record(const char* call) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
    }

    mutable std::mutex m_mutex;
    std::vector<Toast> m_toasts;
    std::vector<std::string> m_calls;
};

}  // namespace vltest
