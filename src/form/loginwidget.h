#pragma once

#include <QDialog>
#include <QString>

#include <functional>

class EchoLineEdit;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QToolButton;
class QWidget;

// The sign-in window: a frameless, modal, fixed-size dialog in which the user
// signs in with a phone number and either an SMS code (mode 0) or a password
// (mode 1). One per process, made by UIService::showLoginDlg and hidden, not
// destroyed, when closed; main deletes it at shutdown.
//
// The window checks the input, asks for codes and counts down on its get-code
// button, sends the sign-in and reacts to its answer; the signed-in state
// itself is set up by the request layer before the window hears of it.
//
// Threads: UI thread only. The request object's answer signals reach it on
// the UI thread.
class LoginWidget : public QDialog {
    Q_OBJECT
public:
    LoginWidget();
    ~LoginWidget() override;

    // Clears code and password (the password hidden again) and m_smsSent; the
    // phone number stays.
    void resetInputs();
    // 0 SMS code, 1 password.
    void setLoginMode(int mode);
    int loginMode() const;
    void updateLoginButton();
    // True while the login button shows its active picture.
    bool loginButtonActive() const { return m_buttonActive; }
    bool smsSent() const { return m_smsSent; }
    bool loginPending() const { return m_loginPending; }

    // Seconds left on the get-code button (one counter per process).
    static int smsCountdown();

    // Runs after a successful sign-in in place of MainWidget::instance (which
    // makes sure the main window exists); tests count it. Null restores it.
    static void setMainWindowHook(std::function<void()> hook);

    // Teardown: set once main has disconnected, hidden and closed the window.
    bool isMarkedClosed() const { return m_markedClosed; }
    void markClosed() { m_markedClosed = true; }

public slots:
    void on_Sms_clicked();
    void on_Login_clicked();
    void on_btnClose_clicked();
    void on_btnMin_clicked();
    void on_sigGetSmsFinished();
    void on_sigPostAuthLoginFinished();
    void on_tabSms_clicked();
    void on_tabPassword_clicked();
    void on_forgotPassword_clicked();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void buildForm();
    void disableDefaultButtons();
    void onCountdownTick();
    void setAgreed(bool agreed);

    QWidget* content_login = nullptr;
    QFrame* frame_main = nullptr;
    QLabel* lbl_logo = nullptr;
    QToolButton* btn_close = nullptr;
    QPushButton* btn_tab_sms = nullptr;
    QPushButton* btn_tab_password = nullptr;
    QFrame* frame_phone = nullptr;
    QLabel* lbl_phone_prefix = nullptr;
    EchoLineEdit* m_editPhoneNum = nullptr;
    QFrame* frame_sms = nullptr;
    EchoLineEdit* m_editSms = nullptr;
    QPushButton* m_sms = nullptr;
    QFrame* frame_password = nullptr;
    QLineEdit* m_editPassword = nullptr;
    QToolButton* btn_password_eye = nullptr;
    QPushButton* btn_forgot_password = nullptr;
    QLabel* frame_login = nullptr;
    QPushButton* m_login = nullptr;
    QToolButton* btn_check = nullptr;
    QLabel* lbl_info = nullptr;
    QPushButton* btn_license = nullptr;

    bool m_agreed = true;
    bool m_smsSent = false;
    bool m_loginPending = false;
    bool m_buttonActive = false;
    bool m_markedClosed = false;
    // The one countdown of this window: a second code answer restarts it, so
    // the shared counter never ticks twice a second.
    QTimer* m_countdownTimer = nullptr;

    static int s_smsCountdown;
};
