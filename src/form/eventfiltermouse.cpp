#include "form/eventfiltermouse.h"

#include <QMouseEvent>
#include <QWidget>

namespace {
bool g_pressed = false;
}  // namespace

eventFilterMouse::eventFilterMouse(QObject* parent) : QObject(parent) {}

bool eventFilterMouse::pressed() { return g_pressed; }

bool eventFilterMouse::eventFilter(QObject* obj, QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        g_pressed = true;
        m_pressPos = static_cast<QMouseEvent*>(event)->pos();
        break;
    case QEvent::MouseButtonRelease:
        g_pressed = false;
        break;
    case QEvent::MouseMove: {
        if (!g_pressed) return false;
        auto* mouse = static_cast<QMouseEvent*>(event);
        auto* widget = qobject_cast<QWidget*>(obj);
        if (widget == nullptr || !(mouse->buttons() & Qt::LeftButton)) break;
        // Matched by class name so this small filter needs neither window's
        // header. The queue dialog still sees its move events; the login
        // window's are consumed.
        if (obj->inherits("GameQueueWidget")) {
            widget->move(mouse->globalPos() - m_pressPos);
            return false;
        }
        if (obj->inherits("LoginWidget")) {
            widget->move(mouse->globalPos() - m_pressPos);
            return true;
        }
        break;
    }
    default:
        break;
    }
    return QObject::eventFilter(obj, event);
}
