#pragma once

#include <QPoint>
#include <QRect>
#include <QWidget>

#include <string>

class QLabel;
class QPropertyAnimation;
class RotatingLabel;
class WebImageWidget;

// The floating, draggable ball shown while the user's game runs on another
// device: the game's icon in a turning ring and "游戏中". A click that is not
// a drag emits `clicked`, on which the UI service asks the game session
// manager to take the game back.
//
// Made and driven by the UI service (showOccupiedFloatBall,
// hideOccupiedFloatBall); no parent. UI thread only.
class GameOccupiedFloatBallWidget : public QWidget {
    Q_OBJECT
public:
    // A press that moved further than this (Manhattan, pixels) is a drag.
    static constexpr int kDragThreshold = 4;

    GameOccupiedFloatBallWidget();
    ~GameOccupiedFloatBallWidget() override;

    // Tooltip, icon and place, then shows the ball and turns the ring. An
    // invalid area puts the ball in the middle of the primary screen's
    // available area.
    void showAt(const std::string& gameName, const std::string& iconUrl, const QRect& area);

    QPropertyAnimation* rotation() const { return m_rotation; }
    WebImageWidget* icon() const { return m_icon; }
    QLabel* textLabel() const { return m_text; }

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // Translucent under a compositing manager; otherwise opaque, its ring,
    // icon and label cut out by a mask (form/rounded_window.h).
    void setShapedBackground();

    QWidget* m_ring = nullptr;
    QLabel* m_ringBackground = nullptr;
    RotatingLabel* m_progressRing = nullptr;
    WebImageWidget* m_icon = nullptr;
    QLabel* m_text = nullptr;
    QPropertyAnimation* m_rotation = nullptr;
    bool m_pressed = false;
    bool m_moved = false;
    QPoint m_pressPos;
    QPoint m_ballPos;
};
