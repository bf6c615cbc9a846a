// Shared set-up of the account-window tests: one stand-in business API over
// HTTPS for the whole program (the request context fixes its base URL at the
// first request), a fresh data folder per test, a UI service that records
// toasts and dialog calls and opens the real login window, and the countdown
// tick taken over by the test (ticks are driven by hand).
#pragma once

#include <gtest/gtest.h>

#include <QColor>
#include <QPoint>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http_biz/RequestData.h"
#include "standin/business_api.h"
#include "standin/standin_server.h"
#include "support/qt_pump.h"
#include "support/recording_ui_service.h"
#include "support/temp_data_dir.h"

class LoginWidget;

namespace vltest {

constexpr int64_t kAccountUid = 321;
constexpr const char* kAccountPhone = "13900004321";
constexpr const char* kAccountSmsCode = "135790";
constexpr const char* kAccountPassword = "Pass word#1";

standin::StandinServer& accountServer();
standin::BusinessApi& accountApi();

// Records like RecordingUIService; the login window it opens is the real one
// (UIService::showLoginDlg), so every path to it can be watched.
class AccountUIService : public RecordingUIService {
public:
    void showLoginDlg() override;
};

// The sign-in paths of the stand-in ("auth/..." and the user-info calls)
// that a request reached, "METHOD path" each, in arrival order; the
// configuration and catalogue calls that windows send on their own are left
// out.
std::vector<std::string> accountRequests();

// Runs `step` once a modal widget of the class `className` is active (the
// dialog's own event loop runs the poll).
void whenModal(const char* className, std::function<void(QWidget*)> step);

// The colour on screen at `local` in `window` (a grab of one pixel).
QColor screenColour(const QWidget& window, QPoint local);

// VL_SCREENSHOT_DIR set: the screen around the window is saved there as
// `name`.png, for a person to look at.
void saveShotAround(const QWidget& window, const char* name);

// Drives one tick of every countdown timer under `window`.
void tickCountdown(QObject* window, int ticks = 1);

class AccountTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const std::string& appData() const { return m_appData->path(); }
    // A signed-in session as a sign-in leaves it (token the stand-in accepts,
    // token file, stores); `phone` may be empty.
    std::string signInLocally(int64_t uid = kAccountUid, const std::string& phone = kAccountPhone);

    AccountUIService& ui() { return *m_ui; }
    standin::StandinServer& server() { return accountServer(); }
    // The texts of the toasts shown so far.
    std::vector<std::string> toastTexts() const;
    // How often a sign-in asked for the main window (the hook tests install).
    int mainWindowCalls() const { return m_mainWindowCalls; }

private:
    int m_mainWindowCalls = 0;
    std::unique_ptr<TempDir> m_appData;
    std::unique_ptr<ScopedEnv> m_env;
    std::shared_ptr<AccountUIService> m_ui;
};

}  // namespace vltest
