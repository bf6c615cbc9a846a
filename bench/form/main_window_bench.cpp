// The main window from MainWidget::instance() to its first painted frame, in
// the same run as a bare baseline: an empty 1440x1042 frame shown until it
// is painted. Offscreen platform, temporary data folder. Reported per
// iteration: main_ms, bare_ms and their ratio (goal: main_ms <= 300).
//
// The process steps before the window (logging, SDL, settings, the Qt
// application) are the same for both and are not part of either timing.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QEvent>
#include <QFrame>

#include <chrono>
#include <memory>
#include <string>

#include "form/mainwidget.h"
#include "service/IUIService.h"
#include "support/smoke.h"

namespace {

// Set once the watched widget has handled its first paint event.
class FirstPaint : public QObject {
public:
    bool painted = false;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) painted = true;
        return false;
    }
};

using Clock = std::chrono::steady_clock;

double showUntilPainted(QWidget* widget) {
    FirstPaint watch;
    widget->installEventFilter(&watch);
    const auto start = Clock::now();
    widget->show();
    while (!watch.painted) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    widget->removeEventFilter(&watch);
    return ms;
}

double mainWindowMs() {
    const auto start = Clock::now();
    MainWidget* window = MainWidget::instance();
    const double built = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const double painted = showUntilPainted(window);
    delete window;  // shuts the window down and forgets it
    return built + painted;
}

double bareFrameMs() {
    const auto start = Clock::now();
    auto frame = std::make_unique<QFrame>();
    frame->setFixedSize(1440, 1042);
    const double built = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return built + showUntilPainted(frame.get());
}

void BM_MainWindowPaintedVsBareFrame(benchmark::State& state) {
    double mainTotal = 0, bareTotal = 0;
    for (auto _ : state) {
        mainTotal += mainWindowMs();
        bareTotal += bareFrameMs();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["main_ms"] = mainTotal / n;
    state.counters["bare_ms"] = bareTotal / n;
    state.counters["ratio"] = bareTotal > 0 ? mainTotal / bareTotal : 0;
}
BENCHMARK(BM_MainWindowPaintedVsBareFrame)->Unit(benchmark::kMillisecond)->Iterations(vlbench::iterations(10));

}  // namespace

int main(int argc, char** argv) {
    // A data folder of its own, so the window's start-up reads and writes
    // nothing of a real profile; no service answers its first requests.
    char dir[] = "/tmp/vl_main_bench_XXXXXX";
    if (mkdtemp(dir) != nullptr) setenv("APPDATA", dir, 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
