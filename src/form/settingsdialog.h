#pragma once

#include <QLabel>
#include <QPixmap>

// A label that draws an image turned about its centre by an animatable angle
// (property "rotationAngle", degrees). Set the image with setRotatingPixmap,
// never QLabel::setPixmap. UI thread only.
class RotatingLabel : public QLabel {
    Q_OBJECT
    Q_PROPERTY(double rotationAngle READ rotationAngle WRITE setRotationAngle NOTIFY rotationAngleChanged)
public:
    explicit RotatingLabel(QWidget* parent = nullptr);
    ~RotatingLabel() override;

    void setRotatingPixmap(const QPixmap& pixmap);
    double rotationAngle() const { return m_angle; }
    void setRotationAngle(double angle);

signals:
    void rotationAngleChanged();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap m_pixmap;
    // The image scaled to the last target size: scaling a 438x438 copy on
    // every frame of a spinning ring costs more than the rotated draw itself.
    QPixmap m_scaled;
    double m_angle = 0.0;
};

#include <QDialog>
#include <QPoint>
#include <QString>

class QCheckBox;
class QComboBox;
class QPushButton;
class QTimer;

// The program settings ("程序设置"): stream parameters, overlays, audio output
// device, the control-panel hotkey and the close behaviour. Reads everything
// from AppConfig when it opens and writes it back on "确定", "应用" and
// "重置"; "取消" stores nothing. Created by its opener, run with exec() and
// deleted afterwards. UI thread only.
class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    // How long a press of "设置热键" waits for a key combination.
    static int& hotkeyRecordTimeoutMs();

    explicit SettingsDialog(QWidget* parent = nullptr);
    ~SettingsDialog() override;

    // The hotkey label's text for a stored pair: "Ctrl", "Shift", "Alt" in
    // that order, then the key's name; "Shift+Esc" when the key has no name
    // or no modifier is set.
    static QString hotkeyDisplayText(int modifiers, int virtualKey);
    // The recorder's name of a Qt key; empty for Shift, Control and Alt.
    static QString recordedKeyName(int qtKey);

    bool isRecording() const { return m_recording; }
    int hotkeyModifiers() const { return m_hotkeyModifiers; }
    int hotkeyKey() const { return m_hotkeyKey; }

public slots:
    void onOkClicked();
    void onCancelClicked();
    void onApplyClicked();
    void onResetClicked();
    void onHotkeyButtonClicked();
    void onHotkeyRecordFinished();
    void onCloseClicked();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void initView();
    void loadSettings();
    void saveSettings();
    void toast(const char* text);

    QWidget* m_titleBar = nullptr;
    QComboBox* m_fpsBox = nullptr;
    QComboBox* m_bitrateBox = nullptr;
    QComboBox* m_resolutionBox = nullptr;
    QCheckBox* m_showFpsBox = nullptr;
    QCheckBox* m_showLatencyBox = nullptr;
    QCheckBox* m_trueColorBox = nullptr;
    QPushButton* m_hotkeyButton = nullptr;
    QLabel* m_hotkeyLabel = nullptr;
    QComboBox* m_windowModeBox = nullptr;
    QComboBox* m_mainExitBox = nullptr;
    QComboBox* m_gameExitBox = nullptr;
    QComboBox* m_audioBox = nullptr;
    QPushButton* m_okButton = nullptr;
    QPushButton* m_cancelButton = nullptr;
    QPushButton* m_applyButton = nullptr;
    QPushButton* m_resetButton = nullptr;
    QString m_hotkeyText = QStringLiteral("Shift+Esc");
    bool m_recording = false;
    bool m_dragging = false;
    QPoint m_dragOffset;
    int m_hotkeyModifiers = 4;
    int m_hotkeyKey = 27;
};
