// The catalogue on a real X server (Xvfb 1920x1080) against the stand-in:
// the home list loads from the business API and its pictures from the
// picture server; a screenshot then shows each picture's colour at points
// computed from the widgets' geometry, and the background at the rounded
// corners of the covers.
#include <QGuiApplication>
#include <QScreen>
#include <QStackedWidget>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdlib>
#include <memory>

#include "catalogue/gamebannerwidget.h"
#include "catalogue/gamelistwidget.h"
#include "catalogue/webimagewidget.h"
#include "catalogue_fixture.h"
#include "form/gameareawidget.h"
#include "service/data-service.h"

namespace vltest {
namespace {

class CatalogueOnX : public CatalogueTest {};

uint32_t screenRgb(const QImage& shot, const QPoint& global) { return rgbAt(shot, global.x(), global.y()); }

TEST_F(CatalogueOnX, PicturesShowTheirColoursAtComputedPoints) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    QWidget window;
    window.setStyleSheet("background: #FFFFFF;");
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* area = new GameAreaWidget(&window);
    area->initView();
    layout->addWidget(area);
    window.setGeometry(0, 0, 1600, 1000);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    loadHome();  // the frame's page rebuilds on the answer

    GameListWidget* home = area->homePage();
    ASSERT_TRUE(pumpUntil([&] { return !home->loadedItems().isEmpty(); }, 10000));
    // Every picture in view is shown (covers, icons and the banner's pages).
    auto visiblePictures = [&] {
        QList<WebImageWidget*> out;
        for (WebImageWidget* w : window.findChildren<WebImageWidget*>()) {
            if (!w->isVisibleTo(&window) || w->width() < 40) continue;
            const QRect onWindow(w->mapTo(&window, QPoint(0, 0)), w->size());
            if (window.rect().contains(onWindow)) out.append(w);
        }
        return out;
    };
    ASSERT_TRUE(pumpUntil(
        [&] {
            for (WebImageWidget* w : visiblePictures())
                if (!w->isLoaded()) return false;
            return !visiblePictures().isEmpty();
        },
        15000));
    pumpFor(300);
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    if (const char* dir = std::getenv("VL_SCREENSHOT_DIR")) shot.save(QString::fromUtf8(dir) + "/catalogue_home.png");

    ASSERT_EQ(GameBannerWidget::s_instances.size(), 1);
    GameBannerWidget* banner = GameBannerWidget::s_instances.first();
    // Page 0 is the activity picture (id 9000); the point sits clear of the dots.
    EXPECT_TRUE(near(screenRgb(shot, banner->mapToGlobal(QPoint(200, 100))), standin::ImageServer::colourFor(9000)));

    int covers = 0;
    for (WebImageWidget* w : visiblePictures()) {
        if (w->parentWidget() == nullptr || w->parentWidget()->objectName() != "GameGridItemWidget") continue;
        const int id = w->url().section('/', -1).section('.', 0, 0).toInt();
        const uint32_t colour = standin::ImageServer::colourFor(id);
        EXPECT_TRUE(near(screenRgb(shot, w->mapToGlobal(w->rect().center())), colour)) << id;
        // The corner lies outside the rounded clip: the page shows through.
        EXPECT_FALSE(near(screenRgb(shot, w->mapToGlobal(QPoint(1, 1))), colour, 40)) << id;
        ++covers;
    }
    EXPECT_GE(covers, 4);
}

}  // namespace
}  // namespace vltest
