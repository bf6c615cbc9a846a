#pragma once

#include <QDialog>
#include <QString>

#include "form/window_drag.h"

class QCheckBox;
class QFrame;
class QLabel;
class QPushButton;
class QToolButton;

// The widgets of the confirm dialog, built in code with the object names the
// style sheets and tests select on.
struct ConfirmWidgetForm {
    QFrame* titleBar = nullptr;
    QLabel* labelTitle = nullptr;
    QToolButton* btnClose = nullptr;
    QLabel* labelMsg = nullptr;
    QCheckBox* checkBoxRemember = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;

    void setupUi(QDialog* dialog);
};

// The frameless modal question/notice dialog, used as a local object run with
// exec(). Normal mode: exec() is Accepted exactly for OK. Three-result mode:
// OK and cancel both accept, and result() says which (1 OK, 2 cancel, 0
// otherwise). UI thread only.
class ConfirmWidget : public QDialog {
    Q_OBJECT
public:
    ConfirmWidget();
    ~ConfirmWidget() override;

    void setTexts(const QString& title, const QString& text, const QString& okText, const QString& cancelText);
    // 0 cancel, 1 OK, 2 OK and remember, 3 cancel and remember.
    int execWithRemember(const QString& title, const QString& text, const QString& okText,
                         const QString& cancelText, const QString& rememberText);

    void setThreeResultMode(bool on) { m_threeResultMode = on; }
    bool threeResultMode() const { return m_threeResultMode; }
    void setResult(int value) { m_result = value; }
    int result() const { return m_result; }
    ConfirmWidgetForm* form() const { return m_form; }

public slots:
    void onOk();
    void onCancel();
    void onClose();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    ConfirmWidgetForm* m_form = nullptr;
    QString m_title;
    QString m_message;
    QString m_okText;
    QString m_cancelText;
    WindowDrag m_drag;
    bool m_rememberShown = false;
    QString m_rememberText;
    bool m_threeResultMode = false;
    int m_result = 0;
};
