/*
 * Shows a user's place in a game queue as three digits on a disc with a turning ring. initView
 * must run first, since it creates the labels, rings and animations that the other methods use.
 * showMode then picks the lane from the VIP data in DataService, starts the matching ring and
 * brings the dialog to the front, while updateQueueIndex changes the digits. Pictures are not
 * decoded during building: labels carry a resource path as a property, and showEvent turns the
 * paths into pixmaps.
 */
#include "form/gamequeuewidget.h"

#include <glog/logging.h>

#include <QApplication>
#include <QDesktopWidget>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

#include "form/images.h"
#include "form/settingsdialog.h"
#include "service/IUIService.h"
#include "service/data-service.h"

namespace {

// Shared by the disc and both rings so that they line up. The disc's 110 px border radius is about
// half of this, which makes its square label look round.
constexpr int kDiscSide = 219;
constexpr const char* kPictureProperty = "vlPicture";

// A label sized for the picture at `path`, which it gets on the dialog's
// first showing (GameQueueWidget::loadPictures).
QLabel* imageLabel(QWidget* parent, const char* path, QSize size) {
    auto* label = new QLabel(parent);
    // The fixed size lets the layout settle before a picture exists, and scaled contents later
    // stretch the picture to that size.
    label->setFixedSize(size);
    label->setProperty(kPictureProperty, QString::fromLatin1(path));
    label->setScaledContents(true);
    return label;
}

}  // namespace

GameQueueWidget::GameQueueWidget() : QWidget(nullptr) {}

void GameQueueWidget::initView() {
    ensureImagesLoaded();
    setWindowIcon(QIcon(":/images/logo_64.png"));
    setWindowTitle(QStringLiteral("Velaro云电脑"));
    setObjectName("GameQueueWidget");
    // The #GameQueueWidget selector limits this rule to the dialog, so the transparent background
    // does not cascade to its children. It matches by object name, so the two strings must stay
    // equal.
    setStyleSheet("#GameQueueWidget { background: transparent; border-radius: 14px; }");
    setFixedSize(600, 530);

    auto* header = new QLabel(this);
    header->setGeometry(0, 0, 600, 80);
    header->setStyleSheet("background-color: #FFFFFF; border-top-left-radius: 16px; border-top-right-radius: 16px;");
    auto* body = new QLabel(this);
    body->setGeometry(0, 40, 600, 490);
    body->setStyleSheet("background-color: #FFFFFF;");
    body->setProperty(kPictureProperty, QStringLiteral(":/images/queue_bg_white.png"));
    body->setScaledContents(true);
    // The order matters where the two overlap, from y = 40 to 80. The header is lowered last and
    // ends up beneath the body, and both lie under the widgets created later.
    body->lower();
    header->lower();

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(20);
    layout->setContentsMargins(0, 0, 0, 94);

    // Row 1: the top image with the cancel button and the game name.
    auto* row1 = new QHBoxLayout();
    auto* top = imageLabel(this, ":/images/top.png", QSize(600, 148));
    // The button and the name row are children of the top image, so their coordinates count from
    // its corner and they are drawn over it.
    m_cancel = new QToolButton(top);
    m_cancel->setObjectName("btnCancelQueue");
    m_cancel->setGeometry(24, 24, 88, 32);
    m_cancel->setText(QStringLiteral("取消排队"));
    m_cancel->setStyleSheet(
        "QToolButton { font-family: 'PingFang SC'; font-size: 14px; color: #666666; background-color: #F5F5F5; "
        "border-radius: 14px; border: none; }");
    auto* nameFrame = new QFrame(top);
    nameFrame->setGeometry(0, 125, 600, 20);
    auto* nameRow = new QHBoxLayout(nameFrame);
    nameRow->setContentsMargins(91, 0, 91, 0);
    nameRow->addWidget(imageLabel(nameFrame, ":/images/line.png", QSize(116, 3)));
    nameRow->addStretch();
    m_gameName = new QLabel(QStringLiteral("游戏"), nameFrame);
    m_gameName->setObjectName("labelGameName");
    // The name comes from the service: plain text only.
    m_gameName->setTextFormat(Qt::PlainText);
    m_gameName->setStyleSheet("QLabel { font-family: 'PingFang SC'; font-size: 12px; color: #999999; }");
    nameRow->addWidget(m_gameName);
    nameRow->addStretch();
    nameRow->addWidget(imageLabel(nameFrame, ":/images/line.png", QSize(116, 3)));
    row1->addWidget(top);
    layout->addLayout(row1);

    // Row 2: the headline.
    auto* row2 = new QHBoxLayout();
    auto* headline = new QLabel(QStringLiteral("游戏太火爆，正在排队…"), this);
    headline->setFixedSize(185, 22);
    headline->setStyleSheet(
        "QLabel { font-family: 'PingFang SC'; font-size: 15px; font-weight: 500; color: #181818; }");
    row2->addWidget(headline);
    layout->addLayout(row2);

    // Row 3: the upgrade link (normal lane only).
    auto* row3 = new QHBoxLayout();
    row3->setAlignment(Qt::AlignCenter);
    m_vipLink = new QLabel(this);
    m_vipLink->setObjectName("labelVipLink");
    m_vipLink->setTextFormat(Qt::RichText);
    // With external links off, QLabel emits linkActivated instead of opening the href itself. The
    // handler connected below depends on that signal, and the # in the link is just something to
    // click.
    m_vipLink->setOpenExternalLinks(false);
    m_vipLink->setStyleSheet("QLabel { font-size: 13px; }");
    m_vipLink->setText(
        "<a href=\"#\" style=\"color: #008FFF; text-decoration: underline;\">升级为vip用户免排队</a>");
    row3->addWidget(m_vipLink);
    layout->addLayout(row3);

    // Row 4: the disc with the rings, the lane and the digits.
    auto* row4 = new QHBoxLayout();
    row4->setAlignment(Qt::AlignCenter);
    m_disc = new QLabel(this);
    m_disc->setObjectName("labelDisc");
    m_disc->setFixedSize(kDiscSide, kDiscSide);
    m_disc->setAlignment(Qt::AlignCenter);
    m_disc->setStyleSheet("background-color: #FFFFFF; border-radius: 110px;");
    row4->addWidget(m_disc);
    layout->addLayout(row4);

    // As children of the disc, the rings lie over its circle picture and move with it. They share
    // one square, and showMode keeps just one of them visible.
    m_fastRing = new RotatingLabel(m_disc);
    m_normalRing = new RotatingLabel(m_disc);
    for (RotatingLabel* ring : {m_fastRing, m_normalRing}) {
        ring->setGeometry(0, 0, kDiscSide, kDiscSide);
        ring->setAttribute(Qt::WA_TranslucentBackground);
    }

    // Both variants are kept as members because showMode swaps them whenever the lane changes.
    m_digitStyleNormal = "QLabel { font-family: 'PingFang SC'; font-size: 24px; font-weight: 500; color: #008FFF; }";
    m_digitStyleFast = "QLabel { font-family: 'PingFang SC'; font-size: 24px; font-weight: 500; color: #CD7F32; }";
    m_laneStyleNormal = "QLabel { font-family: 'PingFang SC'; font-size: 13px; color: #999999; }";
    m_laneStyleFast = "QLabel { font-family: 'PingFang SC'; font-size: 13px; color: #CD7F32; }";

    m_lane = new QLabel(QStringLiteral("普通通道"), m_disc);
    m_lane->setObjectName("labelLane");
    m_lane->setGeometry(84, 64, 52, 19);
    m_lane->setStyleSheet(m_laneStyleNormal);

    auto* digitFrame = new QFrame(m_disc);
    digitFrame->setGeometry(39, 103, 142, 36);
    auto* digitRow = new QHBoxLayout(digitFrame);
    const QString wordStyle = "QLabel { font-family: 'PingFang SC'; font-size: 13px; color: #999999; }";
    auto* before = new QLabel(QStringLiteral("第"), digitFrame);
    before->setStyleSheet(wordStyle);
    digitRow->addWidget(before);
    // Placeholder digits, shown until the first updateQueueIndex call.
    const char* initial[3] = {"0", "0", "8"};
    for (int i = 0; i < 3; ++i) {
        m_digits[i] = new QLabel(initial[i], digitFrame);
        m_digits[i]->setStyleSheet(m_digitStyleNormal);
        digitRow->addWidget(m_digits[i]);
    }
    auto* after = new QLabel(QStringLiteral("位"), digitFrame);
    after->setStyleSheet(wordStyle);
    digitRow->addWidget(after);
    // The rings get their pictures when the dialog is shown, at the screen's
    // ratio of that moment.

    connect(m_cancel, &QToolButton::clicked, this, [this] {
        // The signal goes out before the dialog hides, so a directly connected listener still
        // finds it visible.
        emit sig_hideGameQueue();
        hide();
    });
    connect(m_vipLink, &QLabel::linkActivated, this, [] {
        if (auto service = uiService()) service->openShopPage();
    });
    // The property is looked up by name at run time, so this string must match the one
    // RotatingLabel declares; a mismatch would compile and leave the ring still.
    m_fastAnimation = new QPropertyAnimation(m_fastRing, "rotationAngle", this);
    m_normalAnimation = new QPropertyAnimation(m_normalRing, "rotationAngle", this);
    for (QPropertyAnimation* animation : {m_fastAnimation, m_normalAnimation}) {
        animation->setStartValue(0.0);
        // 0 and 360 degrees are the same position, so the endless loop restarts without a jump.
        // One turn takes three seconds.
        animation->setEndValue(360.0);
        animation->setDuration(3000);
        animation->setLoopCount(-1);
    }
}

void GameQueueWidget::refreshRingPixmaps() {
    // Does nothing before initView has created the disc and the rings.
    if (m_disc == nullptr || m_fastRing == nullptr || m_normalRing == nullptr) return;
    const qreal ratio = devicePixelRatioF();
    QPixmap circle(":/images/circle.png");
    if (!circle.isNull()) {
        // Scales to device pixels and then tags the pixmap with the ratio, so it stays sharp and
        // still covers about 219 logical pixels. At a ratio of 1.5, 219 * 1.5 = 328.5 rounds to
        // 329.
        const int side = qMax(1, static_cast<int>(std::lround(kDiscSide * ratio)));
        circle = circle.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        circle.setDevicePixelRatio(ratio);
    }
    m_disc->setPixmap(circle);
    m_fastRing->setRotatingPixmap(QPixmap(":/images/arc.png"));
    m_normalRing->setRotatingPixmap(QPixmap(":/images/arc_02.png"));
    for (RotatingLabel* ring : {m_fastRing, m_normalRing}) {
        ring->setFixedSize(kDiscSide, kDiscSide);
        ring->setGeometry(0, 0, kDiscSide, kDiscSide);
    }
}

void GameQueueWidget::showMode() {
    refreshRingPixmaps();
    // A nonzero is_vip selects the fast lane. This one flag drives the styles, the lane name, the
    // visible ring and the upgrade link, so they cannot disagree.
    const bool fast = DataService::instance().vipInfo.is_vip != 0;
    m_lane->setStyleSheet(fast ? m_laneStyleFast : m_laneStyleNormal);
    m_lane->setText(fast ? QStringLiteral("快速通道") : QStringLiteral("普通通道"));
    for (QLabel* digit : m_digits) digit->setStyleSheet(fast ? m_digitStyleFast : m_digitStyleNormal);
    m_fastRing->setVisible(fast);
    m_normalRing->setVisible(!fast);
    QPropertyAnimation* run = fast ? m_fastAnimation : m_normalAnimation;
    QPropertyAnimation* stop = fast ? m_normalAnimation : m_fastAnimation;
    stop->stop();
    // A ring that is already turning is left alone, so calling showMode again does not make it
    // jump back to its start.
    if (run->state() != QAbstractAnimation::Running) run->start();
    m_vipLink->setVisible(!fast);

    const QRect desktop = QApplication::desktop()->geometry();
    // On a 1920 x 1080 desktop the 600 x 530 dialog goes to (660, 275).
    move((desktop.width() - width()) / 2, (desktop.height() - height()) / 2);
    // If the dialog was hidden, this triggers showEvent, which loads the pictures on the first
    // showing and renders the rings again for the current screen ratio.
    showNormal();
    raise();
    activateWindow();
    LOG(INFO) << "GameQueueWidget::showMode visible=" << (isVisible() ? "true" : "false")
              << ", index_game_id=" << game_id_;
}

void GameQueueWidget::updateQueueIndex(int gameId, int index) {
    // A mismatch is only logged; the digits still change to the given index.
    if (gameId != game_id_) LOG(WARNING) << "game_id != game_id_," << gameId << " " << game_id_;
    if (index < 0) index = 0;
    // Three labels can show at most 999, so larger places stay at 999. Negative ones were raised
    // to 0 above and read 000.
    if (index >= 999) {
        LOG(INFO) << "index >= 999";
        for (QLabel* digit : m_digits) digit->setText("9");
        return;
    }
    // Padding guarantees one character for each label: 7 becomes 007 and 42 becomes 042.
    const QString text = QString::number(index).rightJustified(3, QLatin1Char('0'));
    for (int i = 0; i < 3; ++i) m_digits[i]->setText(text.mid(i, 1));
}

QString GameQueueWidget::digits() const {
    return m_digits[0]->text() + m_digits[1]->text() + m_digits[2]->text();
}

void GameQueueWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    loadPictures();
    refreshRingPixmaps();
}

// The dialog is built at start-up and most starts never show it: its pictures
// are decoded when it is first shown.
void GameQueueWidget::loadPictures() {
    if (m_picturesLoaded) return;
    m_picturesLoaded = true;
    // The search is recursive, so it also reaches the line images nested in the name frame. Text
    // labels lack the property and yield an empty path; skipping them matters because setPixmap
    // would replace their text.
    for (QLabel* label : findChildren<QLabel*>()) {
        const QString path = label->property(kPictureProperty).toString();
        if (!path.isEmpty()) label->setPixmap(QPixmap(path));
    }
}
