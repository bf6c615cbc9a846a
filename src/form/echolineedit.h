#pragma once

#include <QLineEdit>
#include <QString>

// A line edit that keeps its hint text: the text given at construction is the
// placeholder, and a field that still holds exactly that text is cleared when
// it takes the focus. No meta-object of its own. UI thread only.
class EchoLineEdit : public QLineEdit {
public:
    EchoLineEdit(const QString& echoText, QWidget* parent);

    const QString& echoText() const { return m_echoText; }

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    QString m_echoText;
};
