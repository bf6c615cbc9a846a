// The in-game panel watches every event of the play window (it is the
// window's event filter). BM_PanelFilterIgnoredEvents sends the window events
// the panel lets pass (mouse moves, a plain key) with the panel installed,
// against BM_EmptyFilterBaseline: the same events to the same kind of window
// whose filter returns false at once. Goal: the difference per event
// < 100 ns.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>

#include "ctrls/gamecontrolpanelwidget.h"

namespace {

class EmptyFilter : public QObject {
public:
    bool eventFilter(QObject*, QEvent*) override { return false; }
};

void sendIgnored(QWidget* window, benchmark::State& state) {
    QMouseEvent move(QEvent::MouseMove, QPointF(10, 10), QPointF(10, 10), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier);
    for (auto _ : state) {
        QCoreApplication::sendEvent(window, &move);
        QCoreApplication::sendEvent(window, &key);
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

void BM_PanelFilterIgnoredEvents(benchmark::State& state) {
    QWidget window;
    GameControlPanelWidget::install(&window);
    sendIgnored(&window, state);
}
BENCHMARK(BM_PanelFilterIgnoredEvents);

void BM_EmptyFilterBaseline(benchmark::State& state) {
    QWidget window;
    EmptyFilter filter;
    window.installEventFilter(&filter);
    sendIgnored(&window, state);
}
BENCHMARK(BM_EmptyFilterBaseline);

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
