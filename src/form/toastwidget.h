#pragma once

#include <QWidget>

class QLabel;

// The self-hiding message bubble. One lives for the whole application (the UI
// service owns it). UI thread only.
class ToastWidget : public QWidget {
    Q_OBJECT
public:
    // Longest text shown; longer texts are cut. Proxy error pages (whole HTML
    // documents) reach the failure toast, and a 64 KiB line would otherwise be
    // laid out on every show.
    static constexpr int kMaxTextChars = 200;
    // A toast never drawn is hidden this many durations after its show.
    static constexpr int kUnpaintedLimit = 3;

    ToastWidget();
    ~ToastWidget() override;

    // Sizes, places and shows the toast, and hides it ms milliseconds after
    // the text was first drawn: a UI thread held right after the show (a
    // window torn down on a loaded machine) would otherwise hide a message
    // nobody saw. Never drawn, it goes kUnpaintedLimit durations after the
    // show. A second call restarts the full duration.
    void showMessage(const QString& text, int ms);

    QLabel* label() const { return m_label; }
    int durationMs() const { return m_durationMs; }

protected:
    void timerEvent(QTimerEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void restartTimer(int ms);

    QLabel* m_label = nullptr;
    int m_timerId = -1;
    int m_durationMs = 2000;
    bool m_awaitingPaint = false;  // the duration starts at the next paint
};
