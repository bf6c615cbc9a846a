#pragma once

#include <QObject>
#include <QPoint>

// Lets the user drag a frameless window with the left mouse button. The
// watched widget passes itself as parent and installs the filter on itself.
// One pressed flag is shared by every instance (a press on one window and a
// release on another still pair up); the press position is per instance.
// UI thread only.
class eventFilterMouse : public QObject {
    Q_OBJECT
public:
    explicit eventFilterMouse(QObject* parent = nullptr);

    static bool pressed();

protected:
    bool eventFilter(QObject* obj, QEvent* event) override;

private:
    QPoint m_pressPos{0, 0};
};
