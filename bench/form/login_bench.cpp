// The login window against bare baselines in the same run, on the offscreen
// platform with the stand-in API over HTTPS on loopback:
// - a login click until the request's bytes are at the stand-in, against a
//   bare HttpBiz::authLoginPassword of the same record (goal: p50 <= 1.1x);
// - the first showLoginDlg, construction to painted, against a bare QDialog
//   of the same size shown and painted (reported; goal <= 30 ms).
// p50_us is the median of the per-click samples; BM_LoginClickVsBareRequest
// alternates the two and reports their p50 ratio.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "common/app_config.h"
#include "common/utils-win.h"
#include "form/loginwidget.h"
#include "http_biz/HttpBiz.h"
#include "service/ui-service.h"
#include "standin/business_api.h"
#include "standin/standin_server.h"
#include "standin/test_pki.h"
#include "support/qt_pump.h"
#include "support/recording_ui_service.h"
#include "support/temp_data_dir.h"
#include "support/smoke.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kPhone = "13900004321";
// A wrong password: every click ends in a refusal, so the window stays as it was.
const char* const kPassword = "not-the-password";

// Members are built in the order written: the folder exists before APPDATA points at it, and api,
// which is built on server, is destroyed before server. Keep that order when adding members.
struct Service {
    vltest::TempDir data{"vlloginbench"};
    vltest::ScopedEnv env{"APPDATA", data.path()};
    standin::StandinServer server{standin::StandinServer::Options::httpsWith()};
    std::unique_ptr<standin::BusinessApi> api;
    bool ok = false;

    Service() {
        utils::initUiMessageWindow();
        if (!standin::TestPki::shared().ok || !server.start()) return;
        api = std::make_unique<standin::BusinessApi>(server, "/api/");
        api->install();
        api->addUser({321, kPhone, "135790", "Pass word#1", 0, 0});
        Json::Value root(Json::objectValue);
        root[config_keys::kApiBaseUrl] = server.url("/api/");
        root[config_keys::kDevApiBaseUrl] = server.url("/api/");
        root[config_keys::kCaBundlePath] = standin::TestPki::shared().caCertPath;
        vltest::writeFile(getConfigPath(), Json::FastWriter().write(root));
        // Proves that HttpBiz took up the address just written to the config. If it still holds
        // another one, ok stays false and the benchmarks skip instead of timing a different host.
        ok = HttpBiz::instance().baseUrl() == server.url("/api/");
        setUIService(std::make_shared<vltest::RecordingUIService>());
    }
};

// Built on the first call, so after main has its QApplication, and before the caller's timed loop
// starts. Later callers share the same object, and a failed set-up is kept, not tried again.
Service& service() {
    static Service s;
    return s;
}

// Takes a copy because nth_element reorders it. An even count gives the upper of the two middle
// values: 4, 1, 3, 2 has index 2, which is 3, and 200 samples give the 101st smallest.
double median(std::vector<double> samples) {
    if (samples.empty()) return 0.0;
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
}

void reportP50(benchmark::State& state, std::vector<double>& samplesUs) {
    if (!samplesUs.empty()) state.counters["p50_us"] = median(samplesUs);
}

// One sign-in request's time until its bytes are at the stand-in.
template <typename Send>
double timeToStandin(Service& s, Send send) {
    // Read before the clock starts, so the wait is for this request and not an earlier one: with
    // 41 hits so far it waits for the 42nd.
    const size_t before = s.server.hits("POST", "/api/auth/login_password");
    const auto start = Clock::now();
    send();
    s.server.waitForHits("POST", "/api/auth/login_password", before + 1);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void BM_LoginClickToRequestBytes(benchmark::State& state) {
    Service& s = service();
    if (!s.ok) {
        state.SkipWithError("stand-in not ready");
        return;
    }
    LoginWidget window;
    window.show();
    window.setLoginMode(1);
    // findChild looks the fields up by object name and returns null when none matches, so renaming
    // one in the window breaks this at run time, not at compile time.
    window.findChild<QLineEdit*>("m_editPhoneNum")->setText(kPhone);
    auto* password = window.findChild<QLineEdit*>("m_editPassword");
    auto* login = window.findChild<QPushButton*>("m_login");
    std::vector<double> samples;
    for (auto _ : state) {
        // Filled in before the clock starts, so setting the text is not part of the sample and
        // each click finds the field full, whatever the last refusal did to it.
        password->setText(kPassword);
        const size_t before = s.server.hits("POST", "/api/auth/login_password");
        const auto start = Clock::now();
        login->click();
        s.server.waitForHits("POST", "/api/auth/login_password", before + 1);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        // Google Benchmark wants seconds here: a sample of 850 us is passed as 0.00085.
        state.SetIterationTime(us / 1e6);
        samples.push_back(us);
        // The answer is handled outside the sample. Waiting for the login to end keeps one click's
        // request from overlapping the next.
        vltest::pumpUntil([&] { return !window.loginPending(); });
    }
    reportP50(state, samples);
}
BENCHMARK(BM_LoginClickToRequestBytes)->UseManualTime()->Iterations(vlbench::iterations(200))->Unit(benchmark::kMicrosecond);

void BM_BareAuthLoginPasswordBaseline(benchmark::State& state) {
    Service& s = service();
    if (!s.ok) {
        state.SkipWithError("stand-in not ready");
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        const size_t before = s.server.hits("POST", "/api/auth/login_password");
        // The callback holds a reference to this local, so it has to run before the pass ends; the
        // pump at the bottom of the loop waits for that.
        bool answered = false;
        const auto start = Clock::now();
        HttpBiz::instance().authLoginPassword(kPhone, kPassword, [&answered](int, const std::string&) {
            answered = true;
        });
        s.server.waitForHits("POST", "/api/auth/login_password", before + 1);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        state.SetIterationTime(us / 1e6);
        samples.push_back(us);
        vltest::pumpUntil([&] { return answered; });
    }
    reportP50(state, samples);
}
BENCHMARK(BM_BareAuthLoginPasswordBaseline)->UseManualTime()->Iterations(vlbench::iterations(200))->Unit(benchmark::kMicrosecond);

// The two above alternated sample by sample, so load on the machine and the
// warm-up of pools and TLS fall on both alike: ratio is p50 click / p50 bare.
void BM_LoginClickVsBareRequest(benchmark::State& state) {
    Service& s = service();
    if (!s.ok) {
        state.SkipWithError("stand-in not ready");
        return;
    }
    LoginWidget window;
    window.show();
    window.setLoginMode(1);
    window.findChild<QLineEdit*>("m_editPhoneNum")->setText(kPhone);
    auto* password = window.findChild<QLineEdit*>("m_editPassword");
    auto* login = window.findChild<QPushButton*>("m_login");
    std::vector<double> clicks;
    std::vector<double> bares;
    for (auto _ : state) {
        password->setText(kPassword);
        clicks.push_back(timeToStandin(s, [&] { login->click(); }));
        // Lets the click's answer finish first, so the bare request does not start while the
        // window is still busy with its own.
        vltest::pumpUntil([&] { return !window.loginPending(); });
        bool answered = false;
        bares.push_back(timeToStandin(s, [&] {
            HttpBiz::instance().authLoginPassword(kPhone, kPassword,
                                                  [&answered](int, const std::string&) { answered = true; });
        }));
        vltest::pumpUntil([&] { return answered; });
        // The reported time is that of the pair, not of a click: 900 us and 800 us give 0.0017 s.
        // The separate figures are in the counters.
        state.SetIterationTime((clicks.back() + bares.back()) / 1e6);
    }
    const double click = median(clicks);
    const double bare = median(bares);
    state.counters["p50_click_us"] = click;
    state.counters["p50_bare_us"] = bare;
    // A click median of 880 us over a bare one of 800 us gives 1.1, just at the goal. A bare
    // median of zero reports 0 instead of dividing by it.
    state.counters["ratio"] = bare > 0 ? click / bare : 0.0;
}
BENCHMARK(BM_LoginClickVsBareRequest)->UseManualTime()->Iterations(vlbench::iterations(300))->Unit(benchmark::kMicrosecond);

void BM_FirstShowLoginDlg(benchmark::State& state) {
    if (!service().ok) {
        state.SkipWithError("stand-in not ready");
        return;
    }
    for (auto _ : state) {
        UIService::instance()->showLoginDlg();
        // grab() renders the widget before it returns, so the painting falls inside the timing
        // without waiting for a paint event.
        const QImage painted = UIService::loginWindow()->grab().toImage();
        benchmark::DoNotOptimize(painted.constBits());
        state.PauseTiming();
        // Closed with the timer paused, so that the next pass starts without this window; the
        // short pump lets events left over from closing run outside the timing too.
        UIService::closeLoginWindow();
        vltest::pumpFor(2);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstShowLoginDlg)->Iterations(vlbench::iterations(30))->Unit(benchmark::kMillisecond);

void BM_BareDialogShowBaseline(benchmark::State& state) {
    for (auto _ : state) {
        auto dialog = std::make_unique<QDialog>();
        dialog->setFixedSize(452, 346);
        dialog->show();
        const QImage painted = dialog->grab().toImage();
        benchmark::DoNotOptimize(painted.constBits());
        state.PauseTiming();
        // Deleted here by hand: left to the end of the scope, the destructor would run after
        // ResumeTiming and be counted.
        dialog.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BareDialogShowBaseline)->Iterations(vlbench::iterations(30))->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The window and the UI service are let go while app still exists, since Qt widgets must not
    // outlive the QApplication.
    UIService::closeLoginWindow();
    setUIService(nullptr);
    return 0;
}
