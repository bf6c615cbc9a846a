/*
 * Keeps a toggle button and a text field's echo mode in step: a toggle sets the mode, and the
 * button's icon and checked state are then derived from that mode.
 */
#include "form/password_eye.h"

#include <QAbstractButton>
#include <QIcon>
#include <QLineEdit>
#include <QPointer>

#include "form/images.h"

void updatePasswordEye(QAbstractButton* eye, QLineEdit* edit) {
    if (eye == nullptr || edit == nullptr) return;
    ensureImagesLoaded();
    const bool shown = edit->echoMode() == QLineEdit::Normal;
    eye->setIcon(QIcon(shown ? QStringLiteral(":/images/icons/icon_eye_open.png")
                             : QStringLiteral(":/images/icons/icon_eye_close.png")));
    eye->setIconSize(QSize(27, 27));
    // On a toggle this repeats the state the button already has, so toggled is not emitted again
    // and there is no loop.
    eye->setChecked(shown);
}

void bindPasswordEye(QAbstractButton* eye, QLineEdit* edit) {
    if (eye == nullptr || edit == nullptr) return;
    // Must precede updatePasswordEye(), because setChecked() has no effect on a button that is not
    // checkable.
    eye->setCheckable(true);
    eye->setCursor(Qt::PointingHandCursor);
    eye->setStyleSheet("border: none; background: transparent; padding: 0px;");
    updatePasswordEye(eye, edit);
    // The eye may die first (the edit is only the context object).
    QPointer<QAbstractButton> guardedEye(eye);
    QObject::connect(eye, &QAbstractButton::toggled, edit, [guardedEye, edit](bool checked) {
        edit->setEchoMode(checked ? QLineEdit::Normal : QLineEdit::Password);
        updatePasswordEye(guardedEye.data(), edit);
    });
}
