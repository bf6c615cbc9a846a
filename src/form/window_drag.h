// Moves a frameless window while the left button holds it by its body; the
// dialogs without a title bar of their own share it.
#pragma once

#include <QMouseEvent>
#include <QPoint>
#include <QWidget>

class WindowDrag {
public:
    void press(const QWidget& window, const QMouseEvent& event) {
        if (event.button() != Qt::LeftButton) return;
        m_offset = event.globalPos() - window.frameGeometry().topLeft();
        m_dragging = true;
    }
    void move(QWidget& window, const QMouseEvent& event) const {
        if (m_dragging) window.move(event.globalPos() - m_offset);
    }
    void release(const QMouseEvent& event) {
        if (event.button() == Qt::LeftButton) m_dragging = false;
    }

private:
    QPoint m_offset;
    bool m_dragging = false;
};
