/*
 * Keeps a hint out of the real input; focus-in compares by value, so typed text equal to the hint
 * is wiped too.
 */
#include "form/echolineedit.h"

EchoLineEdit::EchoLineEdit(const QString& echoText, QWidget* parent) : QLineEdit(parent), m_echoText(echoText) {
    setPlaceholderText(m_echoText);
}

void EchoLineEdit::focusInEvent(QFocusEvent* event) {
    if (text() == m_echoText) clear();
    QLineEdit::focusInEvent(event);
}

void EchoLineEdit::focusOutEvent(QFocusEvent* event) {
    if (text().isEmpty()) setPlaceholderText(m_echoText);
    QLineEdit::focusOutEvent(event);
}
