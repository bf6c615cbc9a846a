// The game catalogue on the offscreen platform, each against a bare baseline
// in the same run (pictures come from a warm disk cache; no network):
// - the home list: build of 50 rows (placeholders only; goal < 5 ms) against
//   a bare column of 50 frames; first materialisation (goal < 30 ms); one
//   section built while scrolling (goal < 8 ms) against a bare tile row; the
//   widget count after the first check for 50 and 200 rows (goal: flat);
// - a cached 1 MB JPEG shown as a 437 x 246 rounded icon: the pool decode
//   until shown against a bare QImageReader decode (goal <= 1.1x), and the
//   UI thread's part (goal < 2 ms); a downloaded cover's stall on the UI
//   thread (goal < 4 ms);
// - the library: 30 tiles appended (goal < 15 ms) and 300 rebuilt (goal <
//   100 ms); 50 search cards (goal < 30 ms); against bare frames with the
//   same labels and buttons. The "Shown" forms also count what the UI
//   thread does before the new tiles are on screen (show, polish, layout:
//   the queued show of widgets added to a visible page and the layout
//   request) inside the catalogue frame's style sheet, as the program runs
//   them; decode results stay out (they arrive whenever the pool is done).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QRandomGenerator>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

#include "catalogue/gamelibrarywidget.h"
#include "catalogue/gamelistwidget.h"
#include "catalogue/gamesearchwidgets.h"
#include "catalogue/image_decode.h"
#include "catalogue/webimagewidget.h"
#include "common/instance_context.h"
#include "service/data-service.h"
#include "support/temp_data_dir.h"

namespace {

std::string coverUrl(int id) { return "https://img.bench.example/cover/" + std::to_string(id) + ".png"; }

// A solid PNG in the cache for every cover URL the benchmarks use.
void warmCache(int ids) {
    QImage picture(480, 640, QImage::Format_RGB32);
    picture.fill(0x4363D8);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    for (int id = 0; id < ids; ++id) {
        QFile f(QString::fromStdString(utils::getImageCachePath(coverUrl(id))));
        if (f.open(QIODevice::WriteOnly)) f.write(png);
    }
}

RESULT_GAME_LIST_ITEM game(int id) {
    RESULT_GAME_LIST_ITEM g;
    g.id = id;
    g.name = "游戏" + std::to_string(id);
    g.evaluation = "特别好评";
    g.main_image_url = g.mobile_image_url = g.web_image_url = coverUrl(id % 400);
    g.game_labels = {"动作", "冒险"};
    return g;
}

RESULT_HOME_LIST home(int rows) {
    RESULT_HOME_LIST h;
    int id = 0;
    for (int r = 0; r < rows; ++r) {
        RESULT_HOME_LIST_CONTENT row;
        row.layout_type = 2;
        row.title = "行" + std::to_string(r);
        for (int i = 0; i < 4; ++i) row.list.push_back(game(id++));
        h.content.push_back(row);
    }
    return h;
}

void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

struct Page {
    QWidget host;
    GameListWidget* page;
    Page() {
        auto* layout = new QVBoxLayout(&host);
        layout->setContentsMargins(0, 0, 0, 0);
        page = new GameListWidget(&host);
        layout->addWidget(page);
        host.resize(1440, 900);
        host.show();
    }
};

void BM_HomeBuild50Rows(benchmark::State& state) {
    DataService::instance().homeList = home(50);
    Page p;
    for (auto _ : state) {
        p.page->initView();
        state.PauseTiming();
        settle();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_HomeBuild50Rows)->Unit(benchmark::kMillisecond);

void BM_BareColumnOf50Frames(benchmark::State& state) {
    for (auto _ : state) {
        QFrame column;
        auto* layout = new QVBoxLayout(&column);
        for (int i = 0; i < 50; ++i) {
            auto* f = new QFrame();
            f->setFixedHeight(306);
            layout->addWidget(f);
        }
        QScrollArea area;
        area.setWidget(&column);
        area.takeWidget();
    }
}
BENCHMARK(BM_BareColumnOf50Frames)->Unit(benchmark::kMillisecond);

void BM_HomeFirstMaterialisation(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    DataService::instance().homeList = home(rows);
    Page p;
    for (auto _ : state) {
        p.page->initView();
        while (p.page->loadedItems().isEmpty()) QCoreApplication::processEvents();
        state.PauseTiming();
        state.counters["sections"] = p.page->loadedItems().size();
        state.counters["widgets"] = p.page->findChildren<QWidget*>().size();
        settle();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_HomeFirstMaterialisation)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_HomeOneSection(benchmark::State& state) {
    const RESULT_HOME_LIST h = home(1);
    QWidget host;
    host.resize(1440, 400);
    host.show();
    for (auto _ : state) {
        auto* section = new GameListItemWidget(&host);
        section->setRow(h.content[0]);
        section->initView();
        section->grid()->setData(h.content[0]);
        section->grid()->initView(1);
        state.PauseTiming();
        delete section;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_HomeOneSection)->Unit(benchmark::kMillisecond);

void BM_BareTileRow(benchmark::State& state) {
    QWidget host;
    host.resize(1440, 400);
    host.show();
    for (auto _ : state) {
        auto* row = new QFrame(&host);
        auto* layout = new QHBoxLayout(row);
        for (int i = 0; i < 4; ++i) {
            auto* tile = new QFrame(row);
            tile->setFixedSize(324, 262);
            auto* cover = new QToolButton(tile);
            cover->setGeometry(0, 0, 324, 182);
            (new QLabel("游戏", tile))->setGeometry(0, 198, 324, 24);
            (new QLabel("特别好评", tile))->setGeometry(0, 226, 324, 24);
            layout->addWidget(tile);
        }
        state.PauseTiming();
        delete row;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BareTileRow)->Unit(benchmark::kMillisecond);

// A 1920 x 1080 JPEG of about 1 MB (noise keeps it from compressing away).
const QString& bigJpegUrl() {
    static const QString url = [] {
        QImage picture(1920, 1080, QImage::Format_RGB32);
        QRandomGenerator rng(7);
        for (int y = 0; y < picture.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
            for (int x = 0; x < picture.width(); ++x)
                line[x] = qRgb((x / 8 + rng.bounded(40)) & 255, (y / 8 + rng.bounded(40)) & 255, rng.bounded(90));
        }
        const QString u = "https://img.bench.example/big/cover.jpg";
        picture.save(QString::fromStdString(utils::getImageCachePath(u.toStdString())), "JPEG", 80);
        return u;
    }();
    return url;
}

void BM_CachedJpegToRoundedIcon(benchmark::State& state) {
    const QString url = bigJpegUrl();
    QWidget host;
    for (auto _ : state) {
        auto* w = new WebImageWidget(&host);
        w->setFixedSize(437, 246);
        w->setUrl(url, true, true, 15);
        while (!w->isLoaded()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        state.PauseTiming();
        delete w;
        state.ResumeTiming();
    }
    state.counters["file_kB"] =
        QFile(QString::fromStdString(utils::getImageCachePath(url.toStdString()))).size() / 1024.0;
}
BENCHMARK(BM_CachedJpegToRoundedIcon)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pool task alone (guarded read, decode, fit), without the hop back to
// the UI thread: what the goal compares with a bare decode.
void BM_PoolDecodeTask(benchmark::State& state) {
    const QString path = QString::fromStdString(utils::getImageCachePath(bigJpegUrl().toStdString()));
    const QSize target(437, 246);
    for (auto _ : state) {
        catalogue::ImageReadResult read = catalogue::readImageFileForWidget(path, target, true);
        QImage fitted = read.image.size() == target ? read.image : catalogue::fitToWidget(read.image, target, true);
        benchmark::DoNotOptimize(fitted.constBits());
    }
}
BENCHMARK(BM_PoolDecodeTask)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareQImageReaderDecode(benchmark::State& state) {
    const QString path = QString::fromStdString(utils::getImageCachePath(bigJpegUrl().toStdString()));
    for (auto _ : state) {
        QImageReader reader(path);
        QImage image = reader.read();
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_BareQImageReaderDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UiPartOfAShownPicture(benchmark::State& state) {
    QImage fitted(437, 246, QImage::Format_RGB32);
    fitted.fill(0x3CB44B);
    QWidget host;
    WebImageWidget w(&host);
    w.setFixedSize(437, 246);
    for (auto _ : state) {
        QPixmap pixmap = QPixmap::fromImage(fitted);
        w.showPixmap(pixmap, true, true, 15);
    }
}
BENCHMARK(BM_UiPartOfAShownPicture)->Unit(benchmark::kMicrosecond);

// What a downloaded cover costs the UI thread: the guarded decode of its
// bytes, the conversion and the display (HttpMgr delivers on the UI thread).
void BM_DownloadedCoverStall(benchmark::State& state) {
    QImage picture(480, 640, QImage::Format_RGB32);
    picture.fill(0x911EB4);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "JPEG", 85);
    QWidget host;
    WebImageWidget w(&host);
    w.setFixedSize(216, 288);
    for (auto _ : state) {
        catalogue::ImageReadResult read = catalogue::readImageGuarded(bytes);
        QPixmap pixmap = QPixmap::fromImage(read.image);
        w.showPixmap(pixmap, false, true, 15);
    }
}
BENCHMARK(BM_DownloadedCoverStall)->Unit(benchmark::kMillisecond);

RESULT_GAME_LIST gameList(int n, int first = 0) {
    RESULT_GAME_LIST r;
    for (int i = 0; i < n; ++i) r.game_list.push_back(game(first + i));
    r.has_more = 1;
    r.category_id = 1;
    return r;
}

// The catalogue frame's own sheet: every page sits under it in the program,
// so every widget of a page is styled through it.
const char* const kFrameSheet =
    "#GameAreaWidget{border-image: url(:/images/img_home_bg2.png);} QFrame{background: transparent;}";

// The UI thread's work up to the new widgets' first frame, except pictures.
void showAndLayOut() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

void BM_LibraryAppend30(benchmark::State& state) {
    GameLibraryWidget page;
    page.resize(1470, 940);
    page.show();
    for (auto _ : state) {
        state.PauseTiming();
        DataService::instance().categoryGames = gameList(30);
        // Another category first, so that 1 is a new one with page 0 and 30
        // games every round (the same id would append to the last round's).
        page.on_sigSearchItem(9);
        page.on_sigSearchItem(1);  // its request goes nowhere
        page.on_sigGetGamesCategoryListFinished();
        page.on_sigSearchItem(1);  // the same category: the next answer appends
        DataService::instance().categoryGames = gameList(30, 30);
        state.ResumeTiming();
        page.on_sigGetGamesCategoryListFinished();
        state.PauseTiming();
        settle();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LibraryAppend30)->Unit(benchmark::kMillisecond);

void BM_LibraryRebuild300(benchmark::State& state) {
    GameLibraryWidget page;
    page.resize(1470, 940);
    page.show();
    for (auto _ : state) {
        state.PauseTiming();
        DataService::instance().categoryGames = gameList(300);
        page.on_sigSearchItem(2);
        page.on_sigSearchItem(3);
        state.ResumeTiming();
        page.on_sigGetGamesCategoryListFinished();
        state.PauseTiming();
        settle();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LibraryRebuild300)->Unit(benchmark::kMillisecond);

void BM_SearchCards50(benchmark::State& state) {
    QWidget host;
    auto* page = new GameSearchResultWidget(&host);
    page->initView();
    page->resize(1400, 1000);
    host.show();
    DataService::instance().searchGames = gameList(50);
    page->keyword = "游戏";
    for (auto _ : state) {
        page->showResults();
        state.PauseTiming();
        settle();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SearchCards50)->Unit(benchmark::kMillisecond);

// A library page inside a host with the catalogue frame's sheet.
struct FramedLibrary {
    QWidget host;
    GameLibraryWidget* page;
    FramedLibrary() {
        host.setObjectName("GameAreaWidget");
        host.setStyleSheet(kFrameSheet);
        page = new GameLibraryWidget(&host);
        page->resize(1470, 940);
        host.resize(1470, 940);
        host.show();
    }
};

// Times one list answer up to its first frame; `prepare` (untimed) sets the
// page and the answer up.
template <typename Prepare>
void timeShownAnswer(benchmark::State& state, Prepare prepare) {
    FramedLibrary f;
    for (auto _ : state) {
        state.PauseTiming();
        prepare(f.page);
        settle();
        state.ResumeTiming();
        f.page->on_sigGetGamesCategoryListFinished();
        showAndLayOut();
        state.PauseTiming();
        settle();
        state.ResumeTiming();
    }
}

void BM_LibraryAppend30Shown(benchmark::State& state) {
    timeShownAnswer(state, [](GameLibraryWidget* page) {
        DataService::instance().categoryGames = gameList(30);
        page->on_sigSearchItem(9);
        page->on_sigSearchItem(1);
        page->on_sigGetGamesCategoryListFinished();
        page->on_sigSearchItem(1);
        DataService::instance().categoryGames = gameList(30, 30);
    });
}
BENCHMARK(BM_LibraryAppend30Shown)->Unit(benchmark::kMillisecond);

void BM_LibraryRebuild300Shown(benchmark::State& state) {
    timeShownAnswer(state, [](GameLibraryWidget* page) {
        DataService::instance().categoryGames = gameList(300);
        page->on_sigSearchItem(2);
        page->on_sigSearchItem(3);
    });
}
BENCHMARK(BM_LibraryRebuild300Shown)->Unit(benchmark::kMillisecond);

void BM_SearchCards50Shown(benchmark::State& state) {
    QWidget host;
    host.setObjectName("GameAreaWidget");
    host.setStyleSheet(kFrameSheet);
    auto* page = new GameSearchResultWidget(&host);
    page->initView();
    page->resize(1400, 1000);
    host.resize(1400, 1000);
    host.show();
    DataService::instance().searchGames = gameList(50);
    page->keyword = "游戏";
    for (auto _ : state) {
        page->showResults();
        showAndLayOut();
        state.PauseTiming();
        settle();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SearchCards50Shown)->Unit(benchmark::kMillisecond);

// The bare baseline of the tile pages: frames with a button and two labels.
void BM_BareTiles(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    QWidget host;
    host.show();
    for (auto _ : state) {
        auto* container = new QFrame(&host);
        auto* grid = new QGridLayout(container);
        for (int i = 0; i < n; ++i) {
            auto* tile = new QFrame();
            tile->setFixedSize(216, 368);
            (new QToolButton(tile))->setGeometry(0, 0, 216, 288);
            (new QLabel("游戏", tile))->setGeometry(0, 304, 216, 24);
            (new QLabel("特别好评", tile))->setGeometry(0, 332, 216, 20);
            grid->addWidget(tile, i / 4, i % 4);
        }
        state.PauseTiming();
        delete container;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BareTiles)->Arg(30)->Arg(50)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    vltest::TempDir data("vlcatalogue_bench");
    vltest::ScopedEnv env("APPDATA", data.path());
    QApplication app(argc, argv);
    warmCache(400);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
