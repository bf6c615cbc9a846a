/*
 * Shows the program settings for editing, moves them between AppConfig and the widgets, and
 * records a hotkey; a separate label class paints an image at a changing angle. The constructor
 * takes the hotkey from AppConfig, then initView creates the widgets and loadSettings fills them.
 * Edits stay in the widgets and the two hotkey members until saveSettings, run by OK, Apply and a
 * confirmed reset, fits them to the decoder and writes them out. Recording turns on m_recording:
 * the button starts it, eventFilter catches the keys, and onHotkeyRecordFinished ends it after a
 * capture or a timeout.
 */
#include "form/settingsdialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDebug>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtMath>

#include <glog/logging.h>

#include <cmath>

#include "common/app_config.h"
#include "common/video_decode_caps.h"
#include "form/settings_audio.h"
#include "player/SdlAudioRender.h"
#include "service/IUIService.h"
#include "signal/input_builders.h"

RotatingLabel::RotatingLabel(QWidget* parent) : QLabel(parent) {}

RotatingLabel::~RotatingLabel() {
    m_pixmap = QPixmap();
    m_scaled = QPixmap();
}

void RotatingLabel::setRotatingPixmap(const QPixmap& pixmap) {
    m_pixmap = pixmap;
    // The paint code checks the cached copy only by size and pixel ratio, so a new image for the
    // same label size would go unnoticed; dropping the copy makes the next paint scale the new
    // one.
    m_scaled = QPixmap();
    update();
}

void RotatingLabel::setRotationAngle(double angle) {
    // An unchanged angle causes neither a repaint nor a signal. The comparison is relative, so
    // against 0 only an exact 0 counts as equal.
    if (qFuzzyCompare(angle, m_angle)) return;
    m_angle = angle;
    update();
    emit rotationAngleChanged();
}

void RotatingLabel::paintEvent(QPaintEvent* event) {
    if (m_pixmap.isNull()) {
        QLabel::paintEvent(event);
        return;
    }
    const int w = width();
    const int h = height();
    if (w <= 0 || h <= 0) return;
    const qreal ratio = devicePixelRatioF();
    const QSize target(qMax(1, static_cast<int>(std::lround(w * ratio))),
                       qMax(1, static_cast<int>(std::lround(h * ratio))));
    // Scales from the original image, not from the last copy, so repeated resizes do not add blur.
    // The copy is in device pixels: a 96x96 label at ratio 1.5 needs 144x144, and the ratio set on
    // the copy keeps its logical size at 96.
    if (m_scaled.isNull() || m_scaled.size() != target || m_scaled.devicePixelRatio() != ratio) {
        m_scaled = m_pixmap.size() == target
                       ? m_pixmap
                       : m_pixmap.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        m_scaled.setDevicePixelRatio(ratio);
    }
    const QPixmap& copy = m_scaled;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Moving the origin to the label's centre before turning makes that centre the pivot; in the
    // other order the shift itself would be rotated. A 96x96 label then draws its image from -48
    // to 48 on both axes.
    painter.translate(w / 2.0, h / 2.0);
    painter.rotate(m_angle);
    painter.drawPixmap(QRect(-(w / 2), -(h / 2), w, h), copy);
}

// ---------------------------------------------------------------------------
// SettingsDialog

namespace {

constexpr int kToastMs = 2000;
// Modifier bits of the stored hotkey, combined by OR: Ctrl with Shift is 2 | 4 = 6. eventFilter
// builds the value, hotkeyDisplayText reads it and AppConfig keeps it, so changing a bit would
// alter the meaning of saved hotkeys.
constexpr int kModAlt = 1;
constexpr int kModCtrl = 2;
constexpr int kModShift = 4;

// The dialog's whole look as one sheet on the dialog, by class and object
// name: a sheet per widget costs a parse and a style object for each of the
// two dozen widgets, most of the dialog's opening time.
const char* const kDialogStyle =
    "QWidget { background: #FFFFFF; border: none; }"
    "#titleBar { border-image: url(:/images/img_home_bg1.png); }"
    "QLabel { color: #181818; font-size: 14px; }"
    "QLabel#labelTitle { padding-left: 10px; background: transparent; }"
    "QToolButton#btnClose { border-image: url(:/images/icons/close.png); background: transparent; }"
    "QToolButton#btnClose:pressed { border-image: url(:/images/icons/close_pressed.png); }"
    "QToolButton#btnClose:hover { border-image: url(:/images/icons/close_hover.png); }"
    "QComboBox { border: 1px solid #CCCCCC; border-radius: 4px; background: #FFFFFF; padding-left: 6px; }"
    "QCheckBox { color: #181818; font-size: 14px; }"
    "QCheckBox::indicator { width: 16px; height: 16px; }"
    "QCheckBox::indicator:unchecked { image: url(:/images/icon_check_square_nor.png); }"
    "QCheckBox::indicator:checked { image: url(:/images/icon_check_square_sel.png); }"
    "QGroupBox { color: #181818; font-size: 14px; font-weight: bold; border: 1px solid #CCCCCC; border-radius: 4px; "
    "margin-top: 10px; }"
    "QGroupBox::title { subcontrol-origin: margin; left: 10px; }"
    "QPushButton { color: #181818; font-size: 14px; background: #FFFFFF; border: 1px solid #CCCCCC; "
    "border-radius: 4px; padding: 8px 16px; }"
    "QPushButton:hover { background: #F5F5F5; }"
    "QPushButton#btnOk { color: #FFFFFF; font-size: 14px; font-weight: bold; background: #008FFF; border: none; "
    "border-radius: 4px; padding: 8px 16px; }"
    "QPushButton#btnOk:hover { background: #0077CC; }";

QComboBox* makeCombo(QWidget* parent, const char* name, int width) {
    auto* box = new QComboBox(parent);
    box->setObjectName(name);
    box->setFixedHeight(30);
    if (width > 0) box->setFixedWidth(width);
    return box;
}

// A 32-pixel form row: fixed 120-pixel label, the controls, a stretch.
QHBoxLayout* formRow(QWidget* parent, const QString& label, std::initializer_list<QWidget*> controls) {
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto* text = new QLabel(label, parent);
    text->setFixedWidth(120);
    text->setFixedHeight(32);
    text->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    row->addWidget(text);
    for (QWidget* w : controls) row->addWidget(w);
    row->addStretch();
    return row;
}

// Returns the group and, through layout, the column inside it that the caller fills. A fixedHeight
// of 0 lets the group size itself to its rows.
QGroupBox* makeGroup(QWidget* parent, const QString& title, int spacing, QMargins margins, int fixedHeight,
                     QVBoxLayout** layout) {
    auto* group = new QGroupBox(title, parent);
    if (fixedHeight > 0) {
        group->setFixedHeight(fixedHeight);
        group->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    *layout = new QVBoxLayout(group);
    (*layout)->setSpacing(spacing);
    (*layout)->setContentsMargins(margins);
    return group;
}

// A value without an entry selects the first one, so each box's first entry is also its fallback,
// and the next save writes that entry's value. A stored bitrate of 5000000 shows as the 3000000
// entry.
void selectByData(QComboBox* box, const QVariant& value) {
    const int index = box->findData(value);
    box->setCurrentIndex(index >= 0 ? index : 0);
}

// The display table of stored virtual-key codes.
QString storedKeyName(int vk) {
    switch (vk) {
        case 8: return "Backspace";
        case 9: return "Tab";
        case 13: return "Enter";
        case 27: return "Esc";
        case 33: return "PageUp";
        case 34: return "PageDown";
        case 35: return "End";
        case 36: return "Home";
        case 45: return "Insert";
        case 46: return "Delete";
        default: break;
    }
    // Virtual-key codes of digits and letters equal their character codes, so 65 gives "A".
    // Function keys start at 112: 116 - 111 = 5 gives "F5". Codes outside the switch and these
    // ranges get an empty name, which hotkeyDisplayText answers with its fallback.
    if ((vk >= 48 && vk <= 57) || (vk >= 65 && vk <= 90)) return QString(QChar(vk));
    if (vk >= 112 && vk <= 123) return QStringLiteral("F%1").arg(vk - 111);
    return QString();
}

}  // namespace

int& SettingsDialog::hotkeyRecordTimeoutMs() {
    static int timeoutMs = 5000;
    return timeoutMs;
}

QString SettingsDialog::hotkeyDisplayText(int modifiers, int virtualKey) {
    const QString key = storedKeyName(virtualKey);
    // Modifiers 6 with key 65 have bits 2 and 4 set and give "Ctrl+Shift+A"; modifiers 0 with the
    // same key give the fallback.
    if (key.isEmpty() || (modifiers & (kModAlt | kModCtrl | kModShift)) == 0) return QStringLiteral("Shift+Esc");
    QStringList parts;
    if (modifiers & kModCtrl) parts << "Ctrl";
    if (modifiers & kModShift) parts << "Shift";
    if (modifiers & kModAlt) parts << "Alt";
    parts << key;
    return parts.join('+');
}

QString SettingsDialog::recordedKeyName(int qtKey) {
    switch (qtKey) {
        // A lone modifier has no name, so eventFilter keeps waiting for the key that goes with it.
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Alt: return QString();
        case Qt::Key_Escape: return "Esc";
        case Qt::Key_Tab: return "Tab";
        case Qt::Key_Backspace: return "Backspace";
        case Qt::Key_Return:
        case Qt::Key_Enter: return "Enter";
        case Qt::Key_Insert: return "Insert";
        case Qt::Key_Delete: return "Delete";
        case Qt::Key_Home: return "Home";
        case Qt::Key_End: return "End";
        case Qt::Key_PageUp: return "PageUp";
        case Qt::Key_PageDown: return "PageDown";
        // Qt reports the shifted character: on a US layout Shift+1 arrives as Key_Exclam. These
        // cases turn it back into the digit on the key, so the label reads "Shift+1" and not
        // "Shift+!".
        case Qt::Key_Exclam: return "1";
        case Qt::Key_At: return "2";
        case Qt::Key_NumberSign: return "3";
        case Qt::Key_Dollar: return "4";
        case Qt::Key_Percent: return "5";
        case Qt::Key_AsciiCircum: return "6";
        case Qt::Key_Ampersand: return "7";
        case Qt::Key_Asterisk: return "8";
        case Qt::Key_ParenLeft: return "9";
        case Qt::Key_ParenRight: return "0";
        default: break;
    }
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F12) return QStringLiteral("F%1").arg(qtKey - Qt::Key_F1 + 1);
    if ((qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) || (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z)) {
        return QString(QChar(qtKey));
    }
    return QKeySequence(qtKey).toString(QKeySequence::NativeText);
}

SettingsDialog::SettingsDialog(QWidget* parent) : QDialog(parent) {
    // Set before initView, which copies the window title into the title bar's label.
    setWindowTitle(QStringLiteral("程序设置"));
    setFixedSize(500, 700);
    setModal(true);
    const auto hotkey = AppConfig::instance().getHotkey();
    m_hotkeyModifiers = hotkey.first;
    m_hotkeyKey = hotkey.second;
    // loadSettings writes into the widgets that initView creates and formats the hotkey from the
    // two members above, so both must be ready first.
    initView();
    loadSettings();
}

SettingsDialog::~SettingsDialog() = default;

void SettingsDialog::initView() {
    // Without the system frame there is no title bar to drag or close; the mouse handlers and
    // btnClose stand in for it.
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setStyleSheet(kDialogStyle);
    auto* main = new QVBoxLayout(this);
    main->setSpacing(0);
    main->setContentsMargins(1, 1, 1, 1);

    m_titleBar = new QWidget(this);
    m_titleBar->setObjectName("titleBar");
    m_titleBar->setFixedHeight(40);
    m_titleBar->setAttribute(Qt::WA_StyledBackground, true);
    auto* titleLayout = new QHBoxLayout(m_titleBar);
    titleLayout->setContentsMargins(0, 0, 6, 0);
    titleLayout->setSpacing(0);
    auto* title = new QLabel(windowTitle(), m_titleBar);
    title->setObjectName("labelTitle");
    titleLayout->addWidget(title);
    titleLayout->addStretch();
    auto* closeButton = new QToolButton(m_titleBar);
    closeButton->setObjectName("btnClose");
    closeButton->setFixedSize(30, 30);
    titleLayout->addWidget(closeButton);
    main->addWidget(m_titleBar);

    auto* content = new QWidget(this);
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setSpacing(10);
    contentLayout->setContentsMargins(20, 16, 20, 16);

    // Each makeGroup call points this at the new group's column, so a group's rows must be added
    // before the next group is made; later they would land in the wrong box.
    QVBoxLayout* layout = nullptr;
    QGroupBox* video = makeGroup(content, QStringLiteral("视频设置"), 8, QMargins(15, 12, 15, 12), 240, &layout);
    m_fpsBox = makeCombo(video, "fpsBox", 100);
    // The number goes in as item data, which loading and saving use instead of the text. Order
    // matters too: onResetClicked picks defaults by index, and index 2 here is 144.
    for (int fps : {60, 90, 144, 240, 300}) m_fpsBox->addItem(QStringLiteral("%1 FPS").arg(fps), fps);
    m_bitrateBox = makeCombo(video, "bitrateBox", 100);
    m_bitrateBox->addItem(QStringLiteral("流畅"), 3000000);
    m_bitrateBox->addItem(QStringLiteral("蓝光"), 10000000);
    m_resolutionBox = makeCombo(video, "resolutionBox", 100);
    // The data is the picture height; saveSettings derives the width from it, so a further entry
    // needs its own width there.
    m_resolutionBox->addItem(QStringLiteral("1080P"), 1080);
    m_resolutionBox->addItem(QStringLiteral("2K"), 1440);
    m_trueColorBox = new QCheckBox(QStringLiteral("真彩444"), video);
    m_trueColorBox->setObjectName("trueColorBox");
    m_trueColorBox->setFixedHeight(30);
    m_trueColorBox->setToolTip(QStringLiteral(
        "需硬解支持 HEVC YUV444（NVIDIA NVDEC 或 Intel/D3D11VA）。开启后使用 H.265 + YUV444。无硬解能力时不可用。"));
    layout->addLayout(formRow(video, QStringLiteral("帧率:"), {m_fpsBox}));
    layout->addLayout(formRow(video, QStringLiteral("码率:"), {m_bitrateBox}));
    layout->addLayout(formRow(video, QStringLiteral("画质:"), {m_resolutionBox}));
    layout->addLayout(formRow(video, QStringLiteral("真彩编码:"), {m_trueColorBox}));
    layout->addStretch();
    contentLayout->addWidget(video);

    QGroupBox* display = makeGroup(content, QStringLiteral("显示设置"), 0, QMargins(15, 10, 15, 10), 72, &layout);
    m_showFpsBox = new QCheckBox(QStringLiteral("游戏帧率显示"), display);
    m_showFpsBox->setObjectName("showFpsBox");
    m_showLatencyBox = new QCheckBox(QStringLiteral("游戏延迟显示"), display);
    m_showLatencyBox->setObjectName("showLatencyBox");
    auto* displayRow = new QHBoxLayout();
    displayRow->setContentsMargins(0, 0, 0, 0);
    displayRow->setSpacing(20);
    for (QCheckBox* box : {m_showFpsBox, m_showLatencyBox}) {
        box->setFixedHeight(32);
        displayRow->addWidget(box);
    }
    displayRow->addStretch();
    layout->addLayout(displayRow);
    contentLayout->addWidget(display);

    QGroupBox* audio = makeGroup(content, QStringLiteral("音频设置"), 0, QMargins(15, 10, 15, 10), 74, &layout);
    m_audioBox = makeCombo(audio, "audioBox", 0);
    m_audioBox->setMinimumWidth(200);
    layout->addLayout(formRow(audio, QStringLiteral("音频设备:"), {m_audioBox}));
    contentLayout->addWidget(audio);

    QGroupBox* hotkey = makeGroup(content, QStringLiteral("控制面板热键设置"), 0, QMargins(15, 10, 15, 10), 0, &layout);
    m_hotkeyLabel = new QLabel(QStringLiteral("左Shift+ESC"), hotkey);
    m_hotkeyLabel->setObjectName("hotkeyLabel");
    m_hotkeyLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_hotkeyButton = new QPushButton(QStringLiteral("设置热键"), hotkey);
    m_hotkeyButton->setObjectName("hotkeyButton");
    m_hotkeyButton->setFixedWidth(150);
    layout->addLayout(formRow(hotkey, QStringLiteral("当前热键:"), {m_hotkeyLabel, m_hotkeyButton}));
    contentLayout->addWidget(hotkey);

    QGroupBox* window = makeGroup(content, QStringLiteral("窗口设置"), 10, QMargins(15, 10, 15, 10), 0, &layout);
    m_windowModeBox = makeCombo(window, "windowModeBox", 100);
    // In this box and the two exit boxes below, the first entry is both the reset choice and the
    // fallback for an unknown stored value.
    m_windowModeBox->addItem(QStringLiteral("全屏"), true);
    m_windowModeBox->addItem(QStringLiteral("窗口"), false);
    m_mainExitBox = makeCombo(window, "mainExitBox", 150);
    m_mainExitBox->addItem(QStringLiteral("最小化到托盘"), 2);
    m_mainExitBox->addItem(QStringLiteral("退出游戏"), 1);
    m_gameExitBox = makeCombo(window, "gameExitBox", 150);
    m_gameExitBox->addItem(QStringLiteral("最小化"), 2);
    m_gameExitBox->addItem(QStringLiteral("直接退出游戏"), 1);
    layout->addLayout(formRow(window, QStringLiteral("游戏窗口:"), {m_windowModeBox}));
    layout->addLayout(formRow(window, QStringLiteral("主窗口退出:"), {m_mainExitBox}));
    layout->addLayout(formRow(window, QStringLiteral("游戏窗口退出:"), {m_gameExitBox}));
    contentLayout->addWidget(window);
    contentLayout->addStretch();

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    m_resetButton = new QPushButton(QStringLiteral("重置"), content);
    m_resetButton->setObjectName("btnReset");
    m_applyButton = new QPushButton(QStringLiteral("应用"), content);
    m_applyButton->setObjectName("btnApply");
    m_cancelButton = new QPushButton(QStringLiteral("取消"), content);
    m_cancelButton->setObjectName("btnCancel");
    m_okButton = new QPushButton(QStringLiteral("确定"), content);
    m_okButton->setObjectName("btnOk");
    for (QPushButton* b : {m_resetButton, m_applyButton, m_cancelButton, m_okButton}) {
        b->setFixedHeight(36);
        buttons->addWidget(b);
    }
    contentLayout->addLayout(buttons);
    main->addWidget(content);

    // Both ways out reject without touching AppConfig. Settings stored earlier by Apply stay
    // stored.
    connect(closeButton, &QToolButton::clicked, this, &QDialog::reject);
    connect(m_cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_okButton, &QPushButton::clicked, this, &SettingsDialog::onOkClicked);
    connect(m_applyButton, &QPushButton::clicked, this, &SettingsDialog::onApplyClicked);
    connect(m_resetButton, &QPushButton::clicked, this, &SettingsDialog::onResetClicked);
    connect(m_hotkeyButton, &QPushButton::clicked, this, &SettingsDialog::onHotkeyButtonClicked);
}

void SettingsDialog::loadSettings() {
    const VideoSettings s = AppConfig::instance().getVideoSettings();
    // With only software decoding in this session, true colour and rates above 60 cannot be
    // picked. saveSettings applies the same limits again, because code can still set the widgets
    // past them.
    const bool soft = video_decode_caps::isSessionSoftDecodeOnly();
    // 143 has no entry and would fall back to 60 through selectByData, so it is shown as 144.
    selectByData(m_fpsBox, s.fps == 143 ? 144 : s.fps);
    selectByData(m_bitrateBox, s.bitrate);
    selectByData(m_resolutionBox, s.height);
    m_trueColorBox->setChecked(s.yuv444);
    m_trueColorBox->setEnabled(!soft);
    if (auto* model = qobject_cast<QStandardItemModel*>(m_fpsBox->model())) {
        for (int i = 0; i < m_fpsBox->count(); ++i) {
            model->item(i)->setEnabled(!soft || m_fpsBox->itemData(i).toInt() <= 60);
        }
    }
    // Disabling an entry does not deselect it: a stored 144 would stay selected, so the choice is
    // moved to 60.
    if (soft && s.fps > 60) selectByData(m_fpsBox, 60);
    m_showFpsBox->setChecked(s.showFps);
    m_showLatencyBox->setChecked(s.showLatency);
    m_hotkeyText = hotkeyDisplayText(m_hotkeyModifiers, m_hotkeyKey);
    m_hotkeyLabel->setText(m_hotkeyText);
    selectByData(m_windowModeBox, s.fullscreen);
    selectByData(m_mainExitBox, AppConfig::instance().getCloseExitProcess());
    selectByData(m_gameExitBox, AppConfig::instance().getCloseExitGame());

    m_audioBox->clear();
    // Asking for the renderer comes first because creating it brings up SDL's audio subsystem,
    // which listing the devices needs. Without a renderer the list starts empty.
    if (settings_audio::renderer() != nullptr) {
        for (const auto& device : vlplayer::SdlAudioRender::enumerateAudioDevices()) {
            m_audioBox->addItem(QString::fromStdString(device.name));
        }
    }
    std::string wanted = AppConfig::instance().getAudioDevice();
    if (wanted.empty()) wanted = settings_audio::currentDeviceName();
    if (!wanted.empty()) {
        const QString name = QString::fromStdString(wanted);
        int index = m_audioBox->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
        // A wanted device that is absent, for instance unplugged, is put at the top and selected.
        // Opening the dialog and pressing OK then keeps that choice instead of replacing it with
        // the first device present.
        if (index < 0) {
            m_audioBox->insertItem(0, name);
            index = 0;
        }
        m_audioBox->setCurrentIndex(index);
    } else if (m_audioBox->count() > 0) {
        m_audioBox->setCurrentIndex(0);
    }
}

void SettingsDialog::toast(const char* text) {
    if (auto ui = uiService()) ui->showToast(text, kToastMs);
}

// Starts from the stored settings, so fields without a widget here keep their values. Corrections
// for the decoder come before the writes and change the widgets as well, so that the dialog shows
// what was stored.
void SettingsDialog::saveSettings() {
    AppConfig& config = AppConfig::instance();
    VideoSettings s = config.getVideoSettings();
    std::string device;
    if (m_audioBox->count() > 0) device = m_audioBox->currentText().trimmed().toStdString();
    s.fps = m_fpsBox->currentData().toInt();
    s.bitrate = m_bitrateBox->currentData().toInt();
    s.height = m_resolutionBox->currentData().toInt();
    // Both choices are 16:9: 1080 gives 1920x1080 and 1440 gives 2560x1440. Another height would
    // leave the previous width in place.
    if (s.height == 1080) {
        s.width = 1920;
    } else if (s.height == 1440) {
        s.width = 2560;
    }
    s.yuv444 = m_trueColorBox->isChecked();
    if (video_decode_caps::isSessionSoftDecodeOnly()) {
        // Reachable although entries above 60 are disabled, since reset selects 144 by index. The
        // box moves to 60, and the min below lowers the value already read into s.
        if (s.fps > 60) {
            selectByData(m_fpsBox, 60);
            toast("没有可用硬件加速，高帧率不可用");
        }
        s.yuv444 = false;
        s.videoCodec = 0;
        s.fps = std::min(s.fps, 60);
        m_trueColorBox->setChecked(false);
    } else {
        // Only the result 5 lets true colour stand. Another result turns it off, unchecks the box
        // and tells the user, while the rest of the settings are still saved.
        if (s.yuv444 && video_decode_caps::selectVideoEncodeType(true, nullptr) != 5) {
            s.yuv444 = false;
            m_trueColorBox->setChecked(false);
            LOG(INFO) << "[VIDEO_DEC][UI] settings skip true-color: unsupported"
                      << " nvdec444=" << (video_decode_caps::isNvdecHevc444Supported() ? 1 : 0)
                      << " d3d11_444=" << (video_decode_caps::getD3d11HevcDecodeCaps(nullptr) >= 256 ? 1 : 0);
            toast("当前系统不支持");
        }
        s.videoCodec = 1;
    }
    s.showFps = m_showFpsBox->isChecked();
    s.showLatency = m_showLatencyBox->isChecked();
    s.fullscreen = m_windowModeBox->currentData().toBool();

    // A newly recorded hotkey lives only in the two members until this call, so cancelling
    // discards it.
    config.setHotkey(m_hotkeyModifiers, m_hotkeyKey);
    config.saveVideoSettings(s);
    config.setCloseExitProcess(m_mainExitBox->currentData().toInt());
    config.setCloseExitGame(m_gameExitBox->currentData().toInt());
    // An empty list gives an empty name, and then the stored device and the renderer are left
    // alone. Otherwise the renderer is switched at once; if there is none, only the stored name
    // changes.
    if (!device.empty()) {
        config.setAudioDevice(device);
        if (vlplayer::SdlAudioRender* render = settings_audio::renderer()) render->setAudioDevice(device);
    }
}

void SettingsDialog::onOkClicked() {
    saveSettings();
    accept();
}

void SettingsDialog::onCancelClicked() { reject(); }

void SettingsDialog::onCloseClicked() { reject(); }

void SettingsDialog::onApplyClicked() {
    saveSettings();
    toast("设置已应用");
}

void SettingsDialog::onResetClicked() {
    auto ui = uiService();
    // Reset overwrites stored settings, so it needs a yes; with no UI service to ask, nothing
    // changes.
    if (!ui || !ui->showConfirmDlg("重置设置", "确定要重置所有设置为默认值吗？", "确定", "取消")) return;
    // Index 2 is 144 FPS. Under software decoding saveSettings brings it back to 60 before
    // storing.
    m_fpsBox->setCurrentIndex(2);
    m_bitrateBox->setCurrentIndex(0);
    m_resolutionBox->setCurrentIndex(0);
    m_trueColorBox->setChecked(false);
    m_showFpsBox->setChecked(false);
    m_showLatencyBox->setChecked(false);
    m_hotkeyText = QStringLiteral("Shift+Esc");
    m_hotkeyLabel->setText(m_hotkeyText);
    m_windowModeBox->setCurrentIndex(0);
    m_mainExitBox->setCurrentIndex(0);
    m_gameExitBox->setCurrentIndex(0);
    if (m_audioBox->count() > 0) m_audioBox->setCurrentIndex(0);
    // Shift (4) and Esc (27) must match the text set above, since the label shows the text and
    // saveSettings stores these numbers.
    m_hotkeyModifiers = kModShift;
    m_hotkeyKey = 27;
    saveSettings();
    toast("设置已重置为默认值");
}

void SettingsDialog::onHotkeyButtonClicked() {
    if (m_recording) return;
    m_recording = true;
    m_hotkeyButton->setText(QStringLiteral("请按下热键组合..."));
    m_hotkeyButton->setEnabled(false);
    // The dialog filters its own events, which puts eventFilter ahead of QDialog's key handling,
    // where Esc would close the window. The button is disabled by now, so the keys being recorded
    // cannot press it.
    installEventFilter(this);
    QTimer::singleShot(hotkeyRecordTimeoutMs(), Qt::CoarseTimer, this, &SettingsDialog::onHotkeyRecordFinished);
}

void SettingsDialog::onHotkeyRecordFinished() {
    // A captured combination does not cancel the timer, so this slot can also run after the
    // recording has ended; the check makes that call do nothing. On a timeout the previous hotkey
    // stays, as this method leaves it untouched.
    if (!m_recording) return;
    m_recording = false;
    m_hotkeyButton->setText(QStringLiteral("设置热键"));
    m_hotkeyButton->setEnabled(true);
    removeEventFilter(this);
}

bool SettingsDialog::eventFilter(QObject* watched, QEvent* event) {
    if (!m_recording || watched != this) return QDialog::eventFilter(watched, event);
    qDebug() << "Event type:" << event->type();
    // Qt offers a key as ShortcutOverride before it sends KeyPress; the first of them that carries
    // a full combination ends the recording. Other events, such as painting, must pass through or
    // the dialog would freeze.
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride) {
        return QDialog::eventFilter(watched, event);
    }
    auto* keyEvent = static_cast<QKeyEvent*>(event);
    qDebug() << "keyEvent->key():" << keyEvent->key();
    qDebug() << "keyEvent->modifiers():" << keyEvent->modifiers();
    const Qt::KeyboardModifiers mods = keyEvent->modifiers();
    // The names go to the label and the bits to storage, so both are built side by side. Ctrl with
    // Alt gives 2 | 1 = 3.
    QStringList names;
    int bits = 0;
    if (mods & Qt::ShiftModifier) {
        names << "Shift";
        bits |= kModShift;
    }
    if (mods & Qt::ControlModifier) {
        names << "Ctrl";
        bits |= kModCtrl;
    }
    if (mods & Qt::AltModifier) {
        names << "Alt";
        bits |= kModAlt;
    }
    const QString keyName = recordedKeyName(keyEvent->key());
    // The stored code is the Windows virtual-key code the in-game panel
    // compares with; native codes differ per windowing system (X keysyms).
    const int vk = vlsignal::qtKeyToVirtualKey(keyEvent->key());
    // Modifiers alone have no name, a plain key has no bits and an unmapped key has code 0: each
    // leaves the recording running until a full combination or the timeout.
    if (!keyName.isEmpty() && bits != 0 && vk != 0) {
        qDebug() << "keyName:" << keyName;
        qDebug() << "modifiers:" << names;
        m_hotkeyText = (names + QStringList{keyName}).join('+');
        m_hotkeyLabel->setText(m_hotkeyText);
        m_hotkeyModifiers = bits;
        m_hotkeyKey = vk;
        onHotkeyRecordFinished();
    }
    // Incomplete keys are swallowed too, so Esc or Enter reaching the dialog while recording does
    // not close it or press its default button.
    return true;
}

void SettingsDialog::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        m_dragging = true;
        // Keeps the cursor's distance from the window's corner. Pressed at (500, 300) with the
        // corner at (400, 250), the offset is (100, 50); a move to (520, 310) then puts the corner
        // at (420, 260).
        m_dragOffset = event->globalPos() - frameGeometry().topLeft();
    }
    QDialog::mousePressEvent(event);
}

void SettingsDialog::mouseMoveEvent(QMouseEvent* event) {
    // In a move event button() names no button, so the held ones come from buttons(). This also
    // stops the dragging if the release went elsewhere.
    if (m_dragging && (event->buttons() & Qt::LeftButton)) move(event->globalPos() - m_dragOffset);
    QDialog::mouseMoveEvent(event);
}

void SettingsDialog::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) m_dragging = false;
    QDialog::mouseReleaseEvent(event);
}
