// The shared widgets on the offscreen platform, each against a bare baseline
// in the same run:
// - RotatingLabel painting a 219x219 ring (DPR 1 and 2) against drawing the
//   same pixmap unrotated (goal: <= 2x, < 0.3 ms);
// - a toast posted from a worker thread until visible against a queued
//   invokeMethod + QLabel::show (goal: p50 <= 1.2x).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>

#include <thread>

#include "form/images.h"
#include "form/settingsdialog.h"
#include "form/toastwidget.h"
#include "service/ui-service.h"

namespace {

// The path is a Qt resource, so the images have to be loaded before the pixmap is created from it.
QPixmap ring() {
    ensureImagesLoaded();
    return QPixmap(":/images/arc_02.png");
}

void BM_RotatingLabelPaint(benchmark::State& state) {
    const qreal dpr = static_cast<qreal>(state.range(0));
    RotatingLabel label;
    label.resize(219, 219);
    label.setRotatingPixmap(ring());
    // Not a multiple of 90 degrees, so painting has to resample the pixmap and cannot just copy or
    // swap rows.
    label.setRotationAngle(37.0);
    // The pixmap is sized in device pixels: at DPR 2 it is 438x438 and still 219x219 in logical
    // units, which matches the label.
    QPixmap target(static_cast<int>(219 * dpr), static_cast<int>(219 * dpr));
    target.setDevicePixelRatio(dpr);
    for (auto _ : state) {
        target.fill(Qt::transparent);
        label.render(&target);
    }
}
BENCHMARK(BM_RotatingLabelPaint)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_UnrotatedDrawBaseline(benchmark::State& state) {
    const qreal dpr = static_cast<qreal>(state.range(0));
    // Scaled once, outside the loop, to the target's device pixels. At DPR 2 the 438-pixel source
    // fills the 219-unit rectangle one to one, so the loop times a plain draw.
    const QPixmap source = ring().scaled(static_cast<int>(219 * dpr), static_cast<int>(219 * dpr));
    QPixmap target(static_cast<int>(219 * dpr), static_cast<int>(219 * dpr));
    target.setDevicePixelRatio(dpr);
    for (auto _ : state) {
        target.fill(Qt::transparent);
        QPainter painter(&target);
        painter.drawPixmap(QRect(0, 0, 219, 219), source);
    }
}
BENCHMARK(BM_UnrotatedDrawBaseline)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_WorkerToastVisible(benchmark::State& state) {
    UIService* service = UIService::instance();
    for (auto _ : state) {
        // Hidden first so that the wait below sees a new appearance. The window may not exist yet
        // on the first pass, hence the null checks.
        if (UIService::toastWindow() != nullptr) UIService::toastWindow()->hide();
        // join() runs before this thread processes events again, so showToast must return without
        // waiting for it. Thread creation is timed here and in the baseline alike.
        std::thread([service] { service->showToast("排队中，请稍候", 2000); }).join();
        while (UIService::toastWindow() == nullptr || !UIService::toastWindow()->isVisible())
            QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_WorkerToastVisible)->Unit(benchmark::kMicrosecond);

void BM_QueuedLabelShowBaseline(benchmark::State& state) {
    QLabel label;
    for (auto _ : state) {
        label.hide();
        std::thread([&label] {
            // Widgets may only be touched on the GUI thread, so show() is queued to qApp.
            // Capturing the label by reference holds because the loop below waits until it is
            // visible.
            QMetaObject::invokeMethod(qApp, [&label] { label.show(); }, Qt::QueuedConnection);
        }).join();
        while (!label.isVisible()) QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_QueuedLabelShowBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
