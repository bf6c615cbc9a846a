// The two small account dialogs: real-name verification and set password.
// Both are frameless modal QDialogs of one make (title bar picture, close
// button, grey rounded fields, black main button), created by their opener,
// run with exec() and destroyed afterwards. UI thread only; the request
// object's answer signals reach them on the UI thread.
#pragma once

#include <QDialog>
#include <QPoint>
#include <QString>

#include "http_biz/result_records.h"

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QToolButton;
class QVBoxLayout;

// The frame both dialogs share; built in code with the object names the style
// sheets and tests select on.
struct AccountDialogFrame {
    QVBoxLayout* verticalLayout = nullptr;
    QFrame* titleBar = nullptr;
    QLabel* labelTitle = nullptr;
    QToolButton* btnClose = nullptr;
    QLabel* labelDesc = nullptr;

    void setupUi(QDialog* dialog, const QString& title, const QString& desc);
};

struct RealNameAuthForm : AccountDialogFrame {
    QLineEdit* editName = nullptr;
    QLineEdit* editIdCard = nullptr;
    QPushButton* btnAuth = nullptr;

    void setupUi(QDialog* dialog);
};

struct SetPasswordForm : AccountDialogFrame {
    QLineEdit* editPhone = nullptr;
    QFrame* frameSms = nullptr;
    QLineEdit* editSms = nullptr;
    QPushButton* btnGetSms = nullptr;
    QFrame* framePassword = nullptr;
    QLineEdit* editPassword = nullptr;
    QToolButton* btnPasswordEye = nullptr;
    QFrame* frameConfirmPassword = nullptr;
    QLineEdit* editConfirmPassword = nullptr;
    QToolButton* btnConfirmPasswordEye = nullptr;
    QPushButton* btnSubmit = nullptr;

    void setupUi(QDialog* dialog);
};

// Shows, and lets the signed-in user submit, the name and identity number the
// service holds. Neither value is ever logged.
class RealNameAuthWidget : public QDialog {
    Q_OBJECT
public:
    explicit RealNameAuthWidget(QWidget* parent = nullptr);
    ~RealNameAuthWidget() override;

    RealNameAuthForm* form() const { return m_form; }
    bool verified() const { return m_verified; }
    bool editing() const { return m_editing; }

public slots:
    void onAuthClicked();
    void onAuthResult(const RESULT_AUTH_REAL_NAME& rs);
    void onAuthInfoResult(const RESULT_AUTH_REAL_NAME_INFO& info);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    RealNameAuthForm* m_form = nullptr;
    QPoint m_dragOffset;
    bool m_dragging = false;
    bool m_verified = false;
    bool m_editing = false;
};

// Sets or changes the login password with an SMS code. Mode 1: the user types
// the phone number (opened by the login window's "忘记密码"); any other mode:
// the signed-in user's number, shown masked. Password and code are never
// logged.
class SetPasswordWidget : public QDialog {
    Q_OBJECT
public:
    SetPasswordWidget(QWidget* parent, int mode, const QString& phone);
    ~SetPasswordWidget() override;

    // 11 characters: the first 3, "****" and the last 4; anything else as is.
    static QString maskPhone(const QString& phone);

    SetPasswordForm* form() const { return m_form; }
    int mode() const { return m_mode; }
    const QString& phone() const { return m_phone; }
    bool querying() const { return m_querying; }
    // Seconds left on this dialog's get-code button, 0 when none runs.
    int countdown() const { return m_countdown; }

public slots:
    void onGetSmsClicked();
    void onSubmitClicked();
    void onSigGetSmsFinished();
    void onSigPostSetPasswordFinished(const RESULT_BASE_PARAM& result);
    void onSigGetUserInfoQuerySimpleFinished(const RESULT_USER_INFO_SIMPLE& info);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void loadPhone();
    void updatePhoneDisplay();
    void onRequestFailed(int errCode, QString errMsg, QByteArray errHtml, QString func);
    void onCountdownTick();
    // The phone the buttons use; empty with its toast shown when unusable.
    QString checkedPhone();

    SetPasswordForm* m_form = nullptr;
    QPoint m_dragOffset;
    bool m_dragging = false;
    int m_mode = 0;
    QString m_phone;
    QString m_displayPhone;
    QString m_initialPhone;
    bool m_querying = false;
    // One countdown per dialog: a second code answer restarts it.
    QTimer* m_countdownTimer = nullptr;
    int m_countdown = 0;
};
