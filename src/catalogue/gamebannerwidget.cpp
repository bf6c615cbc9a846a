/*
 * Builds a stack of pictures from a copy of the store's home record and turns its pages by timer
 * or by a click on a dot. An activity picture, when there is one, takes page 0, so banner entry i
 * sits on page i + m_firstEntryPage; ticks and dot clicks convert between the two with that
 * offset. Page and dot are set separately, so code that turns the page must also call
 * setCurrentDot. Picture sizes and the dots' place come from m_imageSize, which resizeEvent
 * refreshes.
 */
#include "catalogue/gamebannerwidget.h"

#include <glog/logging.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "catalogue/open_url.h"
#include "catalogue/webimagewidget.h"
#include "form/signbridge.h"
#include "service/data-service.h"

namespace {

const char* const kDotOn = "QPushButton{background:#FFFFFF; border:none; border-radius:6px;}";
const char* const kDotOff = "QPushButton{background:rgba(255,255,255,0.5); border:none; border-radius:6px;}";

}  // namespace

BannerTimings& bannerTimings() {
    static BannerTimings timings;
    return timings;
}

QList<GameBannerWidget*> GameBannerWidget::s_instances;

GameBannerWidget::GameBannerWidget(QWidget* parent) : QFrame(parent) {
    s_instances.append(this);
    setFixedSize(1440, 400);
    // The click handlers index this copy by entry number, so a later home answer in the store
    // cannot shift what a picture opens.
    m_homeData = DataService::instance().homeList;
    initView();
}

GameBannerWidget::~GameBannerWidget() { s_instances.removeOne(this); }

void GameBannerWidget::initView() {
    auto* layout = new QVBoxLayout(this);
    m_pages = new QStackedWidget(this);
    m_pages->setFocusPolicy(Qt::NoFocus);
    m_images.clear();
    m_firstEntryPage = 0;

    // Pages are numbered in the order of these calls, so the activity picture has to be added
    // before the banners.
    const auto addPicture = [this](const std::string& url) {
        auto* image = new WebImageWidget(m_pages);
        image->setFocusPolicy(Qt::NoFocus);
        image->setFixedSize(m_imageSize);
        m_images.append(image);
        image->setUrl(QString::fromStdString(url), false, false, 15);
        m_pages->addWidget(image);
        return image;
    };

    if (!m_homeData.activity.img_url.empty()) {
        WebImageWidget* image = addPicture(m_homeData.activity.img_url);
        const QString openUrl = QString::fromStdString(m_homeData.activity.open_url);
        connect(image, &QToolButton::clicked, this, [openUrl] { catalogue::openWebUrl(openUrl); });
        m_firstEntryPage = 1;
    }

    // Takes the old dots with it as its children; m_dots is emptied before anything reads those
    // pointers again.
    delete m_indicator;
    m_indicator = new QFrame(this);
    m_indicator->setFocusPolicy(Qt::NoFocus);
    m_dots.clear();
    auto* dotsLayout = new QHBoxLayout(m_indicator);
    dotsLayout->setSpacing(15);
    dotsLayout->setAlignment(Qt::AlignCenter);

    for (int i = 0; i < static_cast<int>(m_homeData.banner.size()); ++i) {
        WebImageWidget* image = addPicture(m_homeData.banner[static_cast<size_t>(i)].img_url);
        connect(image, &QToolButton::clicked, this, [this, i] { onBannerClicked(i); });
        auto* dot = new QPushButton(m_indicator);
        dot->setFixedSize(12, 12);
        dot->setFocusPolicy(Qt::NoFocus);
        dotsLayout->addWidget(dot);
        m_dots.append(dot);
        // Dot i stands for banner entry i, which follows the activity page.
        connect(dot, &QPushButton::clicked, this, [this, i] {
            m_pages->setCurrentIndex(i + m_firstEntryPage);
            setCurrentDot(i);
        });
    }
    for (QPushButton* dot : m_dots) dot->setStyleSheet(kDotOff);
    if (!m_dots.isEmpty()) m_dots.first()->setStyleSheet(kDotOn);
    placeIndicator();

    m_pages->setCurrentIndex(0);
    // With an activity page first, no dot is lit until a banner page shows.
    setCurrentDot(0 - m_firstEntryPage);

    m_timer = new QTimer(this);
    // Read once here: a later change of tickMs reaches only carousels built afterwards.
    m_timer->setInterval(bannerTimings().tickMs);
    connect(m_timer, &QTimer::timeout, this, &GameBannerWidget::onTick);
    m_timer->start();

    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_pages);
}

void GameBannerWidget::placeIndicator() {
    if (m_indicator == nullptr) return;
    const int n = m_dots.size();
    // Allows 30 px per dot: four dots in a 1440x400 picture give a 120 px strip at x 660, y 345.
    m_indicator->setGeometry((m_imageSize.width() - n * 30) / 2, m_imageSize.height() - 55, n * 30, 25);
    m_indicator->raise();
}

int GameBannerWidget::currentDot() const {
    for (int i = 0; i < m_dots.size(); ++i) {
        // The style sheet is the only record of the lit dot, so it must be set from these two
        // constants unaltered.
        if (m_dots[i]->styleSheet() == kDotOn) return i;
    }
    return -1;
}

void GameBannerWidget::onTick() {
    // While a line edit has the focus the tick is skipped, not stopped; turning resumes at the
    // first tick after the focus leaves.
    if (qobject_cast<QLineEdit*>(QApplication::focusWidget()) != nullptr) return;
    const int count = m_pages->count();
    if (count < 1) return;
    const int next = (m_pages->currentIndex() + 1) % count;
    m_pages->setCurrentIndex(next);
    // With an activity page and three banners, page 3 wraps to 0 and passes -1, which turns every
    // dot off; page 1 then lights dot 0.
    setCurrentDot(next - m_firstEntryPage);
}

void GameBannerWidget::setCurrentDot(int index) {
    for (int i = 0; i < m_dots.size(); ++i) m_dots[i]->setStyleSheet(i == index ? kDotOn : kDotOff);
}

void GameBannerWidget::onBannerClicked(int entry) {
    if (entry < 0 || entry >= static_cast<int>(m_homeData.banner.size())) return;
    const RESULT_HOME_LIST_BANNER& banner = m_homeData.banner[static_cast<size_t>(entry)];
    // Type 0 leads to a game's detail page by its id; other types open action as a web address.
    if (banner.banner_type == 0) {
        emit SignBridge::instance()->itemClicked(banner.game_id);
        return;
    }
    catalogue::openWebUrl(QString::fromStdString(banner.action));
}

void GameBannerWidget::resizeEvent(QResizeEvent* event) {
    m_imageSize = event->size();
    if (m_pages != nullptr) m_pages->setFixedWidth(m_imageSize.width());
    for (WebImageWidget* image : m_images) image->setFixedSize(m_imageSize);
    placeIndicator();
}
