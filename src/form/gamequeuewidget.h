#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QPropertyAnimation;
class QToolButton;
class RotatingLabel;

// The queue dialog: the user's place in the queue for a game, the lane
// (fast for VIP users) and a button to leave the queue. One for the whole
// process, owned by the UI service and only driven through it. It never talks
// to the service itself: leaving the queue is up to whoever listens to
// sig_hideGameQueue. UI thread only.
class GameQueueWidget : public QWidget {
    Q_OBJECT
public:
    GameQueueWidget();

    void initView();
    void refreshRingPixmaps();
    void showMode();
    void updateQueueIndex(int gameId, int index);

    int game_id_ = 0;

    QLabel* gameNameLabel() const { return m_gameName; }
    QString digits() const;
    QLabel* laneLabel() const { return m_lane; }
    QLabel* vipLink() const { return m_vipLink; }
    RotatingLabel* fastRing() const { return m_fastRing; }
    RotatingLabel* normalRing() const { return m_normalRing; }
    QPropertyAnimation* fastAnimation() const { return m_fastAnimation; }
    QPropertyAnimation* normalAnimation() const { return m_normalAnimation; }
    QToolButton* cancelButton() const { return m_cancel; }

signals:
    void sig_hideGameQueue();
    // Declared for callers that may want it; nothing emits it.
    void sig_exitGameQueue();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void loadPictures();

    bool m_picturesLoaded = false;
    QLabel* m_gameName = nullptr;
    QLabel* m_digits[3] = {nullptr, nullptr, nullptr};
    QLabel* m_lane = nullptr;
    QLabel* m_vipLink = nullptr;
    QLabel* m_disc = nullptr;
    RotatingLabel* m_fastRing = nullptr;
    RotatingLabel* m_normalRing = nullptr;
    QPropertyAnimation* m_fastAnimation = nullptr;
    QPropertyAnimation* m_normalAnimation = nullptr;
    QToolButton* m_cancel = nullptr;
    QString m_digitStyleNormal;
    QString m_digitStyleFast;
    QString m_laneStyleNormal;
    QString m_laneStyleFast;
};
