#pragma once

#include <QWidget>

class QLabel;
class QPushButton;
class QSlider;

// The in-game panel's hold dialog: how long the remote machine is held
// ("挂机") while the player is away, as a share (0-100 %) of the paid game
// time; in holding mode its confirm button ends the running hold instead.
// Keeps the total, the chosen time and the slider between openings.
//
// Owned by the in-game panel (its parent). UI thread only.
class HoldGameDialog : public QWidget {
    Q_OBJECT
public:
    explicit HoldGameDialog(QWidget* parent);

    // Called by the panel, in this order, before it shows the dialog.
    void setAvailableHoldSeconds(qint64 seconds);
    void setHoldingMode(bool holding);

    QSlider* slider() const { return m_slider; }
    QLabel* durationLabel() const { return m_durationLabel; }
    QLabel* totalLabel() const { return m_totalLabel; }
    QPushButton* confirmButton() const { return m_confirmBtn; }
    QPushButton* cancelButton() const { return m_cancelBtn; }
    qint64 holdSeconds() const { return m_holdSeconds; }
    qint64 totalSeconds() const { return m_totalSeconds; }
    bool isHolding() const { return m_isHolding; }

signals:
    void confirmed(qlonglong holdSeconds);
    void cancelled();
    void cancelHoldGame();

public slots:
    void onSliderValueChanged(int value);
    void onConfirmClicked();
    void onCancelClicked();

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QSlider* m_slider = nullptr;
    QLabel* m_durationLabel = nullptr;
    QLabel* m_totalLabel = nullptr;
    QPushButton* m_confirmBtn = nullptr;
    QPushButton* m_cancelBtn = nullptr;
    qint64 m_totalSeconds = 0;
    qint64 m_holdSeconds = 0;
    bool m_isHolding = false;
};
