// The catalogue on a real X server (Xvfb 1920x1080) against the stand-in:
// the home list loads from the business API and its pictures from the
// picture server; a screenshot then shows each picture's colour at points
// computed from the widgets' geometry, and the background at the rounded
// corners of the covers.
#include <QGuiApplication>
#include <QScreen>
#include <QStackedWidget>
#include <QStringList>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <chrono>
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
    ASSERT_TRUE(pumpUntil([&] { return !home->loadedItems().isEmpty(); }, kWaitMs));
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
        kWaitMs));
    ASSERT_EQ(GameBannerWidget::s_instances.size(), 1);
    GameBannerWidget* banner = GameBannerWidget::s_instances.first();

    // What the screen must show: page 0 of the carousel (the activity picture,
    // id 9000, at a point clear of the dots), and each cover's colour at its
    // centre but not at its corner, which lies outside the rounded clip. A
    // picture marked loaded may reach the X server a while later (the paint
    // is queued), so the screen is grabbed until it shows all of it; points
    // are mapped in the same step as the grab, so a relayout between the two
    // cannot move them.
    QImage shot;
    int covers = 0;
    auto failures = [&] {
        QStringList out;
        covers = 0;
        shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        if (!near(screenRgb(shot, banner->mapToGlobal(QPoint(200, 100))), standin::ImageServer::colourFor(9000)))
            out << "banner";
        for (WebImageWidget* w : visiblePictures()) {
            if (w->parentWidget() == nullptr || w->parentWidget()->objectName() != "GameGridItemWidget") continue;
            const int id = w->url().section('/', -1).section('.', 0, 0).toInt();
            const uint32_t colour = standin::ImageServer::colourFor(id);
            if (!near(screenRgb(shot, w->mapToGlobal(w->rect().center())), colour))
                out << QString("cover %1 centre").arg(id);
            if (near(screenRgb(shot, w->mapToGlobal(QPoint(1, 1))), colour, 40))
                out << QString("cover %1 corner").arg(id);
            ++covers;
        }
        // The home list adds its sections by queued updates: until they are
        // there, nothing above can fail for want of covers.
        if (covers < 4) out << QString("%1 covers in view").arg(covers);
        return out;
    };
    QStringList failed = failures();
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * kWaitMs);
         !failed.isEmpty() && std::chrono::steady_clock::now() < deadline; failed = failures())
        pumpFor(100);  // grabs paced, so the grabbing leaves the cores to the drawing
    if (const char* dir = std::getenv("VL_SCREENSHOT_DIR")) shot.save(QString::fromUtf8(dir) + "/catalogue_home.png");
    EXPECT_TRUE(failed.isEmpty()) << failed.join(", ").toStdString();
    EXPECT_GE(covers, 4);
}

}  // namespace
}  // namespace vltest
