#pragma once

class QAbstractButton;
class QLineEdit;

// The eye beside a password field: closed while the password is hidden, open
// while it shows; the eye is checked exactly while the text shows. Shared by
// the login window and the set-password dialog. UI thread only.
void updatePasswordEye(QAbstractButton* eye, QLineEdit* edit);
// Makes the eye a checkable, borderless toggle of the edit's echo mode. Does
// nothing when either is null. The connection ends with the edit.
void bindPasswordEye(QAbstractButton* eye, QLineEdit* edit);
