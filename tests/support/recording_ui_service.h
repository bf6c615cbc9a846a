// A UI service for tests: records what it was asked to show instead of
// showing widgets. Header-only, so only tests that link vlgamelib pay for it.
//
// Every call is recorded as one line: toasts as "toast|<text>|<ms>", confirm
// dialogs as "confirm|<title>|<text>|<confirm>|<cancel>", every other
// operation by its name. The confirm dialog answers `confirmAnswer`.
// Thread-safe: toasts may come from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "service/IUIService.h"

namespace vltest {

class RecordingUIService : public IUIService {
public:
    struct Toast {
        std::string text;
        int durationMs = 0;
    };

    std::atomic<bool> confirmAnswer{false};
    // Called with each recorded line, on the caller's thread.
    std::function<void(const std::string&)> onCall;

    void showToast(const std::string& text, int durationMs) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_toasts.push_back({text, durationMs});
        }
        record("showToast", "toast|" + text + "|" + std::to_string(durationMs));
    }
    bool showConfirmDlg(const std::string& title, const std::string& text, const std::string& okText,
                        const std::string& cancelText) override {
        record("showConfirmDlg", "confirm|" + title + "|" + text + "|" + okText + "|" + cancelText);
        return confirmAnswer.load();
    }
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

    std::vector<Toast> toasts() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_toasts;
    }
    // Operation names, in call order.
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    // Recorded lines (with the texts shown), in call order.
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    size_t count(const std::string& call) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const auto& c : m_calls) n += c == call ? 1 : 0;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_toasts.clear();
        m_calls.clear();
        m_lines.clear();
    }

private:
    void record(const std::string& name, const std::string& line = {}) {
        const std::string text = line.empty() ? name : line;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back(name);
            m_lines.push_back(text);
        }
        if (onCall) onCall(text);
    }

    mutable std::mutex m_mutex;
    std::vector<Toast> m_toasts;
    std::vector<std::string> m_calls;
    std::vector<std::string> m_lines;
};

}  // namespace vltest
