// A feedback submission against a bare baseline in the same run, on the
// offscreen platform with the stand-in API and its PUT target over HTTPS on
// loopback:
// - the worker (names, archive of 50 MB of logs, upload-URL request, three
//   picture PUTs and the archive PUT, report) until its `finished`;
// - the bare work: utils::zipFiles of the same logs plus plain CWinHttp PUTs
//   of the same four files (goal: ratio <= 1.1);
// - the settings dialog built and painted against a bare QDialog holding the
//   same widgets (goal: ratio <= 1.5).
// Each benchmark alternates the two and reports their p50 and the ratio.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QToolButton>
#include <QGroupBox>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/app_config.h"
#include "common/instance_context.h"
#include "common/utils-win.h"
#include "common/utils.h"
#include "form/feedbackworker.h"
#include "form/settings_audio.h"
#include "form/settingsdialog.h"
#include "http_biz/HttpBiz.h"
#include "http_biz/RequestData.h"
#include "network/HttpClient.h"
#include "standin/business_api.h"
#include "standin/standin_server.h"
#include "standin/test_pki.h"
#include "support/qt_pump.h"
#include "support/temp_data_dir.h"
#include "support/smoke.h"

namespace {

using Clock = std::chrono::steady_clock;

// Fixture shared by both benchmarks. The member order matters: the temporary directories and the
// environment overrides come first, so APPDATA and TMPDIR already point at them when the
// constructor body writes the config and the logs. Destruction runs in reverse, so the API object
// goes before the server it was built on and the overrides outlive both.
struct Service {
    vltest::TempDir data{"vlfbbench"};
    vltest::ScopedEnv env{"APPDATA", data.path()};
    vltest::TempDir tmp{"vlfbbenchtmp"};
    vltest::ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
    standin::StandinServer server{standin::StandinServer::Options::httpsWith()};
    std::unique_ptr<standin::BusinessApi> api;
    std::vector<std::string> pictures;
    std::vector<std::string> logs;
    bool ok = false;

    Service() {
        utils::initUiMessageWindow();
        // An early return leaves `ok` false and both file lists empty. Both benchmarks check `ok`
        // and skip instead of timing anything.
        if (!standin::TestPki::shared().ok || !server.start()) return;
        api = std::make_unique<standin::BusinessApi>(server, "/api/");
        api->install();
        Json::Value root(Json::objectValue);
        root[config_keys::kApiBaseUrl] = server.url("/api/");
        root[config_keys::kDevApiBaseUrl] = server.url("/api/");
        root[config_keys::kCaBundlePath] = standin::TestPki::shared().caCertPath;
        // The config file has to be on disk before HttpBiz is asked for its base URL below.
        vltest::writeFile(getConfigPath(), Json::FastWriter().write(root));
        // Starting from the current defaults changes the CA bundle alone and keeps the other
        // transfer settings. runBare() sets no CA bundle on its own client.
        HttpTransferOptions transfer = httpTransferDefaults();
        transfer.caBundlePath = standin::TestPki::shared().caCertPath;
        setHttpTransferDefaults(transfer);
        ok = HttpBiz::instance().baseUrl() == server.url("/api/");
        // 50 MB of log text in the guest profile: the current log and two rotations.
        const std::string logDir = instance_context::getProfileDir(0) + "/log";
        utils::createDirectories(logDir);
        // The fixed seed gives the same sequence on every run. The pictures below draw from the
        // same generator, so changing the log sizes also changes their pixels.
        std::mt19937 rng(7);
        // Appends whole lines until the size is reached, then cuts to exactly `bytes`, so the last
        // line may be incomplete. The random numbers keep the lines from being identical, which
        // would make the text compress far better.
        auto text = [&rng](size_t bytes) {
            std::string s;
            s.reserve(bytes);
            while (s.size() < bytes) {
                s += "[2026-12-14 10:00:00.000] [INFO] [TID:" + std::to_string(rng() % 100000) +
                     "] [worker.cpp:42] frame " + std::to_string(rng()) + " decoded\n";
            }
            s.resize(bytes);
            return s;
        };
        // The shifts give MiB: 30u << 20 is 31,457,280 bytes, and the three sizes add up to
        // 52,428,800. The entries named .log.zip are filled with the same plain text as the
        // current log.
        const std::pair<const char*, size_t> files[] = {{"/vlgame.log", 30u << 20},
                                                        {"/vlgame_20261213_000000.log.zip", 10u << 20},
                                                        {"/vlgame_20261212_000000.log.zip", 10u << 20}};
        for (const auto& [name, size] : files) {
            vltest::writeFile(logDir + name, text(size));
            logs.push_back(logDir + name);
        }
        // qRgb keeps the low 8 bits of each channel, so red wraps: with i = 2 and x = 200, 400
        // becomes 144. Blue is random in each of the 1,920,000 pixels, which PNG cannot compress,
        // so a picture stays near 1.9 MB or above.
        for (int i = 0; i < 3; ++i) {
            const std::string path = data.file("picture" + std::to_string(i) + ".png");
            QImage image(1600, 1200, QImage::Format_RGB32);
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgb(x * i, y, static_cast<int>(rng())));
            image.save(QString::fromStdString(path));
            pictures.push_back(path);
        }
    }
};

// Built on the first call, which must come after main() has created the QApplication. Both
// benchmarks call it before their loops, so the setup is paid once and stays out of the timings.
Service& service() {
    static Service s;
    return s;
}

// Takes a copy, so sorting leaves the caller's samples in order. For an even count it returns the
// upper of the two middle values: with 30 samples that is index 15, the 16th smallest.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One submission the way the feedback window runs it, until the worker ends.
double runWorker(const QList<QString>& pictures) {
    // The clock starts before the thread and the worker exist, so creating and starting them
    // counts towards the submission.
    const auto start = Clock::now();
    auto* thread = new QThread();
    auto* worker = new FeedbackWorker();
    worker->moveToThread(thread);
    // A plain bool is enough: the lambdas that set it are bound to `context`, which lives in this
    // thread, so they run here and not on the worker's thread.
    bool done = false;
    // Going out of scope, it drops the connections made with it. RequestData is a singleton that
    // outlives this call, so without that the next run would still call lambdas holding a deleted
    // worker.
    QObject context;
    RequestData* requests = RequestData::instance();
    // The result first arrives on this thread through `context`. invokeMethod then queues the
    // handler onto the worker's thread, with the result captured by value because the reference
    // does not last that long.
    QObject::connect(requests, &RequestData::sigGenUploadUrlsFinished, &context,
                     [worker](const RESULT_GEN_UPLOAD_URLS& r) {
                         QMetaObject::invokeMethod(worker, [worker, r] { worker->onGenUploadUrlsFinished(r); });
                     });
    QObject::connect(requests, &RequestData::sigPostFeedbackReportFinished, &context,
                     [worker](const RESULT_FEEDBACK_REPORT& r) {
                         QMetaObject::invokeMethod(worker, [worker, r] { worker->onFeedbackReportFinished(r); });
                     });
    // With the worker as receiver, the lambda runs on the new thread, so processFeedback does not
    // block the event pumping below.
    QObject::connect(thread, &QThread::started, worker,
                     [worker, pictures] { worker->processFeedback("benchmark run", "", 0, pictures); });
    QObject::connect(worker, &FeedbackWorker::finished, &context, [&done] { done = true; });
    // An error ends the wait just as `finished` does, so a failed submission does not hold the
    // loop until the timeout.
    QObject::connect(worker, &FeedbackWorker::error, &context, [&done] { done = true; });
    QObject::connect(worker, &FeedbackWorker::finished, thread, &QThread::quit);
    QObject::connect(worker, &FeedbackWorker::error, thread, &QThread::quit);
    thread->start();
    vltest::pumpUntil([&done] { return done; }, 120000);
    // Read before the teardown, so stopping the thread and deleting the objects are not counted.
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    // The queued quit may still wait behind the outcome this thread just ran.
    thread->quit();
    // The thread must have ended before the deletes: destroying a running QThread aborts the
    // program, and the worker may still be executing on it.
    thread->wait();
    delete worker;
    delete thread;
    return us;
}

// The bare work: the same archive and the same four PUTs.
double runBare(Service& s) {
    const auto start = Clock::now();
    const std::string zip = s.tmp.file("bare.zip");
    utils::zipFiles(s.logs, zip, false);
    CWinHttp http;
    http.setTimeouts(30000, 60000, 60000);
    // A copy, because the archive is appended to it; the fixture's own list must keep just the
    // pictures for the next iteration.
    std::vector<std::string> files = s.pictures;
    files.push_back(zip);
    // Uploads run one after another on the same client. The archive is last and goes to bare_3,
    // after the pictures bare_0 to bare_2.
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string url = s.server.url("/oss/feedback/bare_" + std::to_string(i) + "?Signature=x");
        http.uploadFile(url.c_str(), files[i].c_str());
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    // Removed after the clock is read, so each iteration creates its archive anew and the deletion
    // is not timed.
    std::remove(zip.c_str());
    return us;
}

void BM_FeedbackSubmissionVsBareZipAndPuts(benchmark::State& state) {
    Service& s = service();
    if (!s.ok) {
        state.SkipWithError("stand-in not ready");
        return;
    }
    QList<QString> pictures;
    for (const auto& p : s.pictures) pictures << QString::fromStdString(p);
    std::vector<double> workers;
    std::vector<double> bares;
    // Both sides run within each iteration, so a slow drift of the machine affects them alike and
    // mostly cancels in the ratio.
    for (auto _ : state) {
        workers.push_back(runWorker(pictures));
        bares.push_back(runBare(s));
        s.api->clearUploads();
        // Manual time is given in seconds, hence the division of microseconds by 1e6. The time the
        // library reports is the sum of both sides; the separate figures are in the counters.
        state.SetIterationTime((workers.back() + bares.back()) / 1e6);
    }
    const double worker = median(workers);
    const double bare = median(bares);
    state.counters["p50_worker_ms"] = worker / 1000;
    state.counters["p50_bare_ms"] = bare / 1000;
    state.counters["ratio"] = bare > 0 ? worker / bare : 0.0;
}
BENCHMARK(BM_FeedbackSubmissionVsBareZipAndPuts)->UseManualTime()->Iterations(vlbench::iterations(5))->Unit(benchmark::kMillisecond);

// The settings dialog's own widget tree (title bar, five groups, the same
// rows, texts and combo items, the four buttons), built plainly: no style
// sheet, no settings read, no audio-device list, no hotkey text. What the
// dialog costs beyond this is its own work. With `sheet` (the dialog's own
// style sheet) it splits that cost into Qt's styling and the rest.
double runBareSettings(const QString& sheet = QString()) {
    // The clock covers building, showing and painting. The return value is computed before the
    // dialog is destroyed, so its teardown is not counted.
    const auto start = Clock::now();
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("程序设置"));
    dialog.setFixedSize(500, 700);
    if (!sheet.isEmpty()) dialog.setStyleSheet(sheet);
    auto* main = new QVBoxLayout(&dialog);
    auto* titleBar = new QWidget(&dialog);
    auto* titleLayout = new QHBoxLayout(titleBar);
    titleLayout->addWidget(new QLabel(dialog.windowTitle(), titleBar));
    titleLayout->addStretch();
    titleLayout->addWidget(new QToolButton(titleBar));
    main->addWidget(titleBar);
    auto* content = new QWidget(&dialog);
    auto* contentLayout = new QVBoxLayout(content);
    // The returned layout is installed on the group box, so its parentWidget() is that box. The
    // helpers below and the calls to them use this to give each control its parent.
    auto group = [&](const QString& title) {
        auto* box = new QGroupBox(title, content);
        contentLayout->addWidget(box);
        return new QVBoxLayout(box);
    };
    auto row = [](QVBoxLayout* layout, const QString& label, std::initializer_list<QWidget*> controls) {
        auto* line = new QHBoxLayout();
        line->addWidget(new QLabel(label, layout->parentWidget()));
        for (QWidget* w : controls) line->addWidget(w);
        line->addStretch();
        layout->addLayout(line);
    };
    auto combo = [](QVBoxLayout* layout, const QStringList& items) {
        auto* box = new QComboBox(layout->parentWidget());
        box->addItems(items);
        return box;
    };
    QVBoxLayout* video = group(QStringLiteral("视频设置"));
    row(video, QStringLiteral("帧率:"), {combo(video, {"60 FPS", "90 FPS", "144 FPS", "240 FPS", "300 FPS"})});
    row(video, QStringLiteral("码率:"), {combo(video, {QStringLiteral("流畅"), QStringLiteral("蓝光")})});
    row(video, QStringLiteral("画质:"), {combo(video, {"1080P", "2K"})});
    row(video, QStringLiteral("真彩编码:"), {new QCheckBox(QStringLiteral("真彩444"), video->parentWidget())});
    QVBoxLayout* display = group(QStringLiteral("显示设置"));
    auto* checks = new QHBoxLayout();
    checks->addWidget(new QCheckBox(QStringLiteral("游戏帧率显示"), display->parentWidget()));
    checks->addWidget(new QCheckBox(QStringLiteral("游戏延迟显示"), display->parentWidget()));
    display->addLayout(checks);
    QVBoxLayout* audio = group(QStringLiteral("音频设置"));
    row(audio, QStringLiteral("音频设备:"), {new QComboBox(audio->parentWidget())});
    QVBoxLayout* hotkey = group(QStringLiteral("控制面板热键设置"));
    row(hotkey, QStringLiteral("当前热键:"),
        {new QLabel(hotkey->parentWidget()), new QPushButton(QStringLiteral("设置热键"), hotkey->parentWidget())});
    QVBoxLayout* window = group(QStringLiteral("窗口设置"));
    row(window, QStringLiteral("游戏窗口:"), {combo(window, {QStringLiteral("全屏"), QStringLiteral("窗口")})});
    row(window, QStringLiteral("主窗口退出:"),
        {combo(window, {QStringLiteral("最小化到托盘"), QStringLiteral("退出游戏")})});
    row(window, QStringLiteral("游戏窗口退出:"),
        {combo(window, {QStringLiteral("最小化"), QStringLiteral("直接退出游戏")})});
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    for (const char* text : {"重置", "应用", "取消", "确定"})
        buttons->addWidget(new QPushButton(QString::fromUtf8(text), content));
    contentLayout->addLayout(buttons);
    main->addWidget(content);
    dialog.show();
    // grab() renders the widget tree at once, so the painting falls inside the timed span without
    // running the event loop.
    const QImage painted = dialog.grab().toImage();
    benchmark::DoNotOptimize(painted.constBits());
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Shows, grabs and converts exactly as runBareSettings() does, so the two differ only in the
// dialog being built.
double runSettings() {
    const auto start = Clock::now();
    SettingsDialog dialog;
    dialog.show();
    const QImage painted = dialog.grab().toImage();
    benchmark::DoNotOptimize(painted.constBits());
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void BM_SettingsDialogOpenVsBareDialog(benchmark::State& state) {
    if (!service().ok) {
        state.SkipWithError("stand-in not ready");
        return;
    }
    settings_audio::renderer();  // the shared renderer exists before the first timing
    // Taken from a temporary dialog, which also means one SettingsDialog has been constructed
    // before the first timed one.
    const QString sheet = SettingsDialog().styleSheet();
    std::vector<double> dialogs;
    std::vector<double> bares;
    std::vector<double> styled;
    for (auto _ : state) {
        dialogs.push_back(runSettings());
        bares.push_back(runBareSettings());
        styled.push_back(runBareSettings(sheet));
        state.SetIterationTime((dialogs.back() + bares.back() + styled.back()) / 1e6);
    }
    const double d = median(dialogs);
    const double b = median(bares);
    const double st = median(styled);
    state.counters["p50_dialog_us"] = d;
    state.counters["p50_bare_us"] = b;
    state.counters["p50_bare_with_sheet_us"] = st;
    state.counters["ratio"] = b > 0 ? d / b : 0.0;
    // With medians of 6000 for the dialog, 4000 bare and 5000 styled, `ratio` is 1.5 and this one
    // 1.2: the part left once the style sheet is paid for.
    state.counters["ratio_vs_bare_with_sheet"] = st > 0 ? d / st : 0.0;
}
BENCHMARK(BM_SettingsDialogOpenVsBareDialog)->UseManualTime()->Iterations(vlbench::iterations(30))->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Called while `app` still exists, since it is destroyed only when main() returns.
    settings_audio::releaseOwnRenderer();
    return 0;
}
