// The carousel at the top of the home list: the home answer's activity
// picture and banner pictures, one page each, advancing every tickMs; one
// dot per banner entry. A click opens a web page (http/https only) or the
// detail page of a game through SignBridge.
//
// UI thread only, s_instances included: the title bar walks it to pause the
// carousels while its search edit has the focus.
#pragma once

#include <QFrame>
#include <QList>
#include <QSize>

#include "http_biz/parsedata.h"

class QPushButton;
class QStackedWidget;
class QTimer;
class WebImageWidget;

// The carousel period; tests drive the tick by hand.
struct BannerTimings {
    int tickMs = 3000;
};
BannerTimings& bannerTimings();

class GameBannerWidget : public QFrame {
    Q_OBJECT
public:
    // Copies the home record of the data store and builds the carousel; the
    // creator makes sure the record has at least one banner entry.
    explicit GameBannerWidget(QWidget* parent);
    ~GameBannerWidget() override;

    void initView();

    static QList<GameBannerWidget*> s_instances;

    QStackedWidget* pages() const { return m_pages; }
    QFrame* indicator() const { return m_indicator; }
    const QList<QPushButton*>& dots() const { return m_dots; }
    const QList<WebImageWidget*>& images() const { return m_images; }
    QTimer* timer() const { return m_timer; }
    // The dot lit now, -1 when none (the activity page has no dot).
    int currentDot() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void onTick();
    void setCurrentDot(int index);
    void placeIndicator();
    void onBannerClicked(int entry);
    // Pages before the first banner entry: 1 with an activity picture.
    int m_firstEntryPage = 0;

    RESULT_HOME_LIST m_homeData;
    QSize m_imageSize{1440, 600};
    QStackedWidget* m_pages = nullptr;
    QList<WebImageWidget*> m_images;
    QFrame* m_indicator = nullptr;
    QList<QPushButton*> m_dots;
    QTimer* m_timer = nullptr;
};
