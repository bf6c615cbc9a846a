#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

class QListWidget;
class QPushButton;

// The in-game panel's list of local audio output devices: marks the device
// in use and reports the player's choice as the chosen line's text (the
// panel parses it and switches the renderer).
//
// Owned by the in-game panel (its parent). UI thread only.
class AudioDeviceListWidget : public QWidget {
    Q_OBJECT
public:
    explicit AudioDeviceListWidget(QWidget* parent);

    // Fills the list; every line containing `currentDevice` (case-sensitive)
    // is shown as "✓ <line>" on a green background.
    void setDevices(const QStringList& lines, const QString& currentDevice);

    QListWidget* listWidget() const { return m_listWidget; }
    QPushButton* useButton() const { return m_useBtn; }
    QPushButton* closeButton() const { return m_closeBtn; }
    const QString& currentDevice() const { return m_currentDevice; }

signals:
    void deviceSelected(QString deviceName);

public slots:
    void onCloseClicked();
    void onSelectionChanged();
    void onUseDeviceClicked();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QListWidget* m_listWidget = nullptr;
    QPushButton* m_closeBtn = nullptr;
    QPushButton* m_useBtn = nullptr;
    QString m_currentDevice;
};
