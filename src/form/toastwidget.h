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

    ToastWidget();
    ~ToastWidget() override;

    // Sizes, places and shows the toast, and hides it ms milliseconds later.
    // A second call restarts the full duration.
    void showMessage(const QString& text, int ms);

    QLabel* label() const { return m_label; }
    int durationMs() const { return m_durationMs; }

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    QLabel* m_label = nullptr;
    int m_timerId = -1;
    int m_durationMs = 2000;
};
