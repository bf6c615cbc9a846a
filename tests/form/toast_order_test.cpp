// Toasts posted from worker threads reach the toast window on the UI thread
// in the order each thread posted them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QThread>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "form/toastwidget.h"
#include "service/ui-service.h"
#include "support/qt_pump.h"

namespace {

// Before each queued call reaches the application object, notes what the
// toast shows: the texts the toast went through, in order.
class ShownTexts : public QObject {
public:
    std::vector<QString> texts;
    void note() {
        ToastWidget* toast = UIService::toastWindow();
        if (toast == nullptr) return;
        const QString text = toast->label()->text();
        if (text.startsWith("order ") && (texts.empty() || texts.back() != text)) texts.push_back(text);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == qApp && event->type() == QEvent::MetaCall) note();
        return false;
    }
};

TEST(ToastThreads, FourThreadsShowInPerThreadOrderOnTheUiThread) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 25;
    ShownTexts shown;
    qApp->installEventFilter(&shown);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int k = 0; k < kPerThread; ++k)
                UIService::instance()->showToast("order " + std::to_string(t) + " " + std::to_string(k), 2000);
        });
    }
    for (auto& thread : threads) thread.join();
    vltest::pumpFor(300);
    shown.note();
    qApp->removeEventFilter(&shown);

    ASSERT_NE(UIService::toastWindow(), nullptr);
    EXPECT_EQ(UIService::toastWindow()->thread(), QThread::currentThread());
    ASSERT_EQ(shown.texts.size(), static_cast<size_t>(kThreads * kPerThread));
    std::map<int, std::vector<int>> perThread;
    for (const QString& text : shown.texts) {
        const QStringList parts = text.split(' ');
        perThread[parts[1].toInt()].push_back(parts[2].toInt());
    }
    for (int t = 0; t < kThreads; ++t) {
        std::vector<int> expected;
        for (int k = 0; k < kPerThread; ++k) expected.push_back(k);
        EXPECT_EQ(perThread[t], expected) << "thread " << t;
    }
}

}  // namespace
