#pragma once

// Answers the next modal dialog that opens: clicks the button with the given
// object name, or presses Escape when the name is empty. Arm it before the
// call that runs exec(); it polls the event loop (the dialog's own loop runs
// it) until a modal widget is active, then acts once.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace vltest {

class ModalDriver {
public:
    // before: optional step on the dialog before the answer (tick a box, ...).
    static void answerNext(const QString& buttonName, std::function<void(QWidget*)> before = {}) {
        poll(buttonName, std::move(before), 0);
    }

private:
    static void poll(QString buttonName, std::function<void(QWidget*)> before, int attempt) {
        QTimer::singleShot(10, [buttonName, before, attempt] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal == nullptr) {
                if (attempt < 1000) poll(buttonName, before, attempt + 1);
                return;
            }
            if (before) before(modal);
            if (buttonName.isEmpty()) {
                QTest::keyClick(modal, Qt::Key_Escape);
                return;
            }
            auto* button = modal->findChild<QAbstractButton*>(buttonName);
            if (button != nullptr) button->click();
        });
    }
};

// Ticks the remember box of a confirm dialog (a `before` step).
inline void tickRemember(QWidget* dialog) {
    if (auto* box = dialog->findChild<QCheckBox*>("checkBoxRemember")) box->setChecked(true);
}

}  // namespace vltest
