/*
 * Builds a small frameless ball window from a ring, an icon and a label, and turns mouse input on
 * it into either a drag or a click. The constructor lays out the children, then cuts the window's
 * shape from their geometry, so the shape step has to come last of the layout work. showAt fills
 * in the tooltip and icon, places the ball and starts the ring's endless turn. The three mouse
 * handlers share the pressed and moved flags and the two start positions: a press records them, a
 * move shifts the ball, and a release decides whether it was a click.
 */
#include "form/gameoccupiedfloatballwidget.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainterPath>
#include <QPalette>
#include <QPropertyAnimation>
#include <QScreen>
#include <QVBoxLayout>

#include "catalogue/webimagewidget.h"
#include "form/images.h"
#include "form/rounded_window.h"
#include "form/settingsdialog.h"

namespace {
constexpr int kRingSide = 108;
// The ring's stroke (fig_gaming_floating_bg_progress: radius 50, 6 wide) lies
// between these radii; the icon's disc is inside the inner one.
constexpr int kRingOuterRadius = 53;
constexpr int kRingInnerRadius = 47;
// Half of the icon's 88-pixel side, and equal to the radius in its style sheet. With the ring's
// inner radius of 47, this leaves a 3-pixel gap that is cut out of the window.
constexpr int kIconRadius = 44;
constexpr int kTextRadius = 10;  // the label's border-radius
const char* const kRingColour = "#2A2A2A";
const char* const kTakeOverTip = "其他设备正在游戏，点击重新接管";
}  // namespace

GameOccupiedFloatBallWidget::GameOccupiedFloatBallWidget() : QWidget(nullptr) {
    ensureImagesLoaded();
    setObjectName("GameOccupiedFloatBall");
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    // The width is the ring's 108 plus the two side margins of 4. In height, 148 - 4 - 108 - 6 - 6
    // leaves 24 pixels for the label.
    setFixedSize(116, 148);
    setCursor(Qt::PointingHandCursor);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 6);
    layout->setSpacing(6);
    layout->setAlignment(Qt::AlignHCenter);

    m_ring = new QWidget(this);
    m_ring->setFixedSize(kRingSide, kRingSide);
    // The children let the mouse through, so presses anywhere on the picture reach this widget's
    // own handlers.
    m_ring->setAttribute(Qt::WA_TransparentForMouseEvents);

    m_ringBackground = new QLabel(m_ring);
    m_ringBackground->setGeometry(0, 0, kRingSide, kRingSide);
    m_ringBackground->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_ringBackground->setScaledContents(true);
    const QPixmap background(":/images/fig_gaming_floating_bg_progress.png");
    if (!background.isNull()) m_ringBackground->setPixmap(background);

    m_progressRing = new RotatingLabel(m_ring);
    m_progressRing->setGeometry(0, 0, kRingSide, kRingSide);
    m_progressRing->setAttribute(Qt::WA_TransparentForMouseEvents);
    const QPixmap progress(":/images/fig_gaming_floating_progress.png");
    if (!progress.isNull())
        m_progressRing->setRotatingPixmap(
            progress.scaled(kRingSide, kRingSide, Qt::KeepAspectRatio, Qt::SmoothTransformation));

    m_icon = new WebImageWidget(m_ring);
    m_icon->setGeometry(10, 10, 88, 88);
    m_icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_icon->setStyleSheet("border: none; border-radius: 44px; background: rgba(20,20,20,220);");
    m_icon->raise();

    m_text = new QLabel(QStringLiteral("游戏中"), this);
    m_text->setAlignment(Qt::AlignCenter);
    m_text->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_text->setStyleSheet(
        "color: #FFFFFF; font-size: 13px; font-weight: 600; background: rgba(0,0,0,170); border-radius: 10px; "
        "padding: 2px 8px 2px 8px;");

    layout->addWidget(m_ring, 0, Qt::AlignHCenter);
    layout->addWidget(m_text, 0, Qt::AlignHCenter);
    setShapedBackground();

    // Turns against the queue and connecting spinners.
    m_rotation = new QPropertyAnimation(m_progressRing, "rotationAngle", this);
    m_rotation->setStartValue(0.0);
    // A full turn ends at the angle it began with, so the endless loop shows no jump.
    m_rotation->setEndValue(-360.0);
    m_rotation->setDuration(4800);
    m_rotation->setLoopCount(-1);
}

// Stops the turn while the ring still exists; both are children, deleted later by the base
// destructor.
GameOccupiedFloatBallWidget::~GameOccupiedFloatBallWidget() { m_rotation->stop(); }

void GameOccupiedFloatBallWidget::setShapedBackground() {
    // The label's size comes from its style sheet's padding: polished and
    // laid out now, before the window is first shown.
    ensurePolished();
    layout()->activate();
    // QRect::center() rounds down: a 108-pixel ring at x = 4 spans 4 to 111 and gives 57, while
    // its true middle is 4 + 54 = 58.
    const QPoint centre = m_ring->geometry().center() + QPoint(1, 1);  // the middle of an even side
    const auto disc = [&centre](int radius) {
        return QRegion(QRect(centre - QPoint(radius, radius), QSize(2 * radius, 2 * radius)), QRegion::Ellipse);
    };
    QPainterPath pill;
    pill.addRoundedRect(QRectF(m_text->geometry()), kTextRadius, kTextRadius);
    // The ring and the icon without the gap between them, and the label.
    const QRegion shape = disc(kRingOuterRadius).subtracted(disc(kRingInnerRadius)).united(disc(kIconRadius)).united(
        QRegion(pill.toFillPolygon().toPolygon()));
    if (!setShapedWindowBackground(this, shape)) {
        // Opaque: the soft edges of the ring blend into its own colour
        // rather than the style's light window colour.
        QPalette p = palette();
        p.setColor(QPalette::Window, QColor(kRingColour));
        setPalette(p);
    }
}

void GameOccupiedFloatBallWidget::showAt(const std::string& gameName, const std::string& iconUrl,
                                         const QRect& area) {
    const QString tip = QString::fromUtf8(kTakeOverTip);
    setToolTip(gameName.empty() ? tip : QString::fromUtf8(gameName.data(), static_cast<int>(gameName.size())) +
                                            "\n" + tip);

    if (!iconUrl.empty()) {
        m_icon->setUrl(QString::fromUtf8(iconUrl.data(), static_cast<int>(iconUrl.size())), true, true, 44);
    } else {
        // Forget the last picture and URL so a later URL loads afresh.
        m_icon->clearPicture();
    }

    QRect target = area;
    if (!target.isValid()) {
        QScreen* screen = QGuiApplication::primaryScreen();
        target = screen != nullptr ? screen->availableGeometry() : QRect();
    }
    // With neither a valid area nor a screen, the ball stays where it is. For a 1920x1080 area at
    // the origin it moves to (959 - 58, 539 - 74) = (901, 465).
    if (target.isValid()) {
        move((target.left() + target.right()) / 2 - width() / 2, (target.top() + target.bottom()) / 2 - height() / 2);
    }
    show();
    raise();
    if (m_rotation->state() != QAbstractAnimation::Running) m_rotation->start();
}

void GameOccupiedFloatBallWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_pressed = true;
    m_moved = false;
    // Global coordinates, because the ball moves under the pointer and local ones would shift with
    // it.
    m_pressPos = event->globalPos();
    m_ballPos = pos();
    event->accept();
}

void GameOccupiedFloatBallWidget::mouseMoveEvent(QMouseEvent* event) {
    if (!m_pressed || !(event->buttons() & Qt::LeftButton)) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    const QPoint delta = event->globalPos() - m_pressPos;
    // Once set, this holds until the next press, so dragging back to the start is still no click.
    // An offset of (2, 2) has length 4 and stays a click; (3, 2) has 5 and is a drag. The ball
    // follows the pointer even below the threshold.
    if (delta.manhattanLength() > kDragThreshold) m_moved = true;
    move(m_ballPos + delta);
    event->accept();
}

void GameOccupiedFloatBallWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !m_pressed) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    // Cleared before the signal, so whatever handles the click finds the press already ended.
    m_pressed = false;
    if (!m_moved) emit clicked();
    event->accept();
}
