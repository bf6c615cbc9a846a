#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QProgressBar;
class QTimer;
class QVBoxLayout;

// The connect progress bar that floats over the lower part of the play window
// while the client connects to the remote machine: percentage, a status text
// and the keyboard tip, on a slowly pulsing background.
//
// The play window makes it as its child and calls initView once right after
// construction; the content is built there, not in the constructor. The bar
// only rises: a percentage below the highest one accepted is ignored until the
// play window resets it for a new connection.
//
// UI thread only.
class GameProgressWidget : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 140;
    static constexpr int kAnimationIntervalMs = 100;
    static constexpr int kAnimationSteps = 20;

    explicit GameProgressWidget(QWidget* parent);
    ~GameProgressWidget() override;

    // Builds the layout, labels, bar and animation timer. A second call does
    // nothing: a window that builds itself again must not stack a second
    // layout onto the first.
    void initView();
    // percent below the highest accepted: ignored (debug log); otherwise the
    // bar, the description and " (N%)" are shown.
    void updateProgress(int percent, const std::string& description);
    // 65 % as wide as the play window, centred, vertical centre at 85 % of its
    // height. Nothing for a null window.
    void updatePosition(QWidget* playWindow);
    // Back to 0 for a new connection: highest 0, description empty, status
    // "正在连接游戏服务器...".
    void resetProgress();
    void startAnimation();
    void stopAnimation();

    int highestProgress() const { return m_highestProgress; }
    int progressValue() const;
    QString statusText() const;
    bool animating() const { return m_animating; }
    int animationStep() const { return m_animationStep; }
    bool viewBuilt() const { return m_layout != nullptr; }
    // The style sheet with `alpha` as the background opacity.
    static QString styleForAlpha(double alpha);

private slots:
    void onAnimationTimer();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    QVBoxLayout* m_layout = nullptr;
    QProgressBar* m_progressBar = nullptr;
    QLabel* m_tipLabel = nullptr;
    QLabel* m_statusLabel = nullptr;
    QTimer* m_animationTimer = nullptr;
    int m_animationStep = 0;
    bool m_animating = false;
    int m_highestProgress = 0;
    std::string m_description;
};
