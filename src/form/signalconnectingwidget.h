#pragma once

#include <QDialog>

class QLabel;
class QPropertyAnimation;
class QTimer;
class RotatingLabel;

// The small dark "网络连接中" dialog shown while the signalling link is being
// re-established; the UI service turns it into the short "连接成功，请重试"
// notice once the link is back, and its auto-hide timer closes it.
//
// Made and driven by the UI service (showConnectingDlg,
// showConnectedRetryTip) with the main window as parent. UI thread only.
class SignalConnectingWidget : public QDialog {
public:
    explicit SignalConnectingWidget(QWidget* parent);
    ~SignalConnectingWidget() override;

    // Centres the dialog on its parent, else on the main window, else on the
    // active window; a hidden or missing reference centres it on the primary
    // screen's available area.
    void centerOnParent();

    QLabel* textLabel() const { return m_text; }
    RotatingLabel* icon() const { return m_icon; }
    QPropertyAnimation* rotation() const { return m_rotation; }
    QTimer* autoHideTimer() const { return m_autoHide; }

private:
    RotatingLabel* m_icon = nullptr;
    QLabel* m_text = nullptr;
    QPropertyAnimation* m_rotation = nullptr;
    QTimer* m_autoHide = nullptr;
};
