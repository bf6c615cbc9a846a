/*
 * Declares a dialog that keeps its widget pointers in a separate form struct and its window-moving
 * state in a drag helper.
 */
#pragma once

#include <QDialog>

#include "form/window_drag.h"

class QLabel;
class QToolButton;

struct AboutWidgetForm {
    QLabel* labelTitle = nullptr;
    QToolButton* btnClose = nullptr;
    QLabel* labelVersion = nullptr;
    QLabel* labelCopyright = nullptr;
    QLabel* labelQt = nullptr;

    void setupUi(QDialog* dialog);
};

// The frameless about box with the client's version. UI thread only.
class AboutWidget : public QDialog {
    Q_OBJECT
public:
    explicit AboutWidget(QWidget* parent = nullptr);
    ~AboutWidget() override;

    AboutWidgetForm* form() const { return m_form; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // Created by the constructor and deleted by the destructor; callers of form() borrow it and
    // must not keep it longer than the dialog.
    AboutWidgetForm* m_form = nullptr;
    WindowDrag m_drag;
};
