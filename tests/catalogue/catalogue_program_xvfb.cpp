// The client program itself (vlgame) on the X server, against the stand-in:
// it starts with a data folder that points it at the stand-in's business API
// (HTTPS, the test CA) and loads the home list and its pictures from the
// picture server. The test cannot see the program's widgets, so it finds the
// pictures on the screen: every picture the stand-in serves is one solid
// colour, and each shown picture is one connected area of that colour. The
// points checked are computed from those areas: each centre holds its
// picture's colour, each top-left corner (outside the rounded clip) shows
// the page. Screens are grabbed until two grabs in a row agree, so a picture
// still being drawn, or a carousel page still sliding, is never judged.
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "catalogue_fixture.h"
#include "standin/test_pki.h"
#include "support/subprocess.h"

namespace vltest {
namespace {

namespace fs = std::filesystem;

// One connected area of a single picture colour on the screen.
struct Area {
    uint32_t colour = 0;
    QRect box;
    int pixels = 0;
    bool operator==(const Area& o) const { return colour == o.colour && box == o.box && pixels == o.pixels; }
};

// The colours the stand-in's pictures can have.
std::vector<uint32_t> pictureColours() {
    std::vector<uint32_t> colours;
    for (int id = 0; id < 10; ++id) colours.push_back(standin::ImageServer::colourFor(id));
    return colours;
}

// Areas of picture colour at least `minSide` pixels wide and high, found by
// a flood fill over the pixels near each colour (edges blend into the page).
std::vector<Area> pictureAreas(const QImage& shot, int minSide) {
    const std::vector<uint32_t> colours = pictureColours();
    const int w = shot.width();
    const int h = shot.height();
    std::vector<int8_t> index(static_cast<size_t>(w) * h, -1);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint32_t rgb = rgbAt(shot, x, y);
            for (size_t i = 0; i < colours.size(); ++i) {
                if (near(rgb, colours[i], 12)) {
                    index[static_cast<size_t>(y) * w + x] = static_cast<int8_t>(i);
                    break;
                }
            }
        }
    }
    std::vector<Area> areas;
    std::vector<uint8_t> seen(index.size(), 0);
    std::vector<int> stack;
    for (int start = 0; start < w * h; ++start) {
        if (index[start] < 0 || seen[start]) continue;
        const int8_t colour = index[start];
        int left = w, top = h, right = -1, bottom = -1, pixels = 0;
        stack.assign(1, start);
        seen[start] = 1;
        while (!stack.empty()) {
            const int p = stack.back();
            stack.pop_back();
            const int x = p % w;
            const int y = p / w;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
            ++pixels;
            const int next[4] = {x > 0 ? p - 1 : -1, x + 1 < w ? p + 1 : -1, y > 0 ? p - w : -1, y + 1 < h ? p + w : -1};
            for (int n : next) {
                if (n >= 0 && !seen[n] && index[n] == colour) {
                    seen[n] = 1;
                    stack.push_back(n);
                }
            }
        }
        const QRect box(QPoint(left, top), QPoint(right, bottom));
        if (box.width() >= minSide && box.height() >= minSide) areas.push_back({colours[colour], box, pixels});
    }
    std::sort(areas.begin(), areas.end(), [](const Area& a, const Area& b) {
        return std::make_pair(a.box.top(), a.box.left()) < std::make_pair(b.box.top(), b.box.left());
    });
    return areas;
}

// What the screen shows of the home page: the carousel (the widest area) and
// the covers (every other area).
struct HomeScreen {
    Area banner;
    std::vector<Area> covers;
    // The carousel turns a page every few seconds, and on a loaded machine
    // running the sanitizer build one grab and its reading take longer than
    // that: two shots in a row agree on where everything lies and on the
    // covers, while the carousel may show another of its pictures.
    bool sameLayout(const HomeScreen& o) const { return banner.box == o.banner.box && covers == o.covers; }
};

HomeScreen readHomeScreen(const QImage& shot) {
    HomeScreen screen;
    std::vector<Area> areas = pictureAreas(shot, 40);
    auto widest = std::max_element(areas.begin(), areas.end(),
                                   [](const Area& a, const Area& b) { return a.box.width() < b.box.width(); });
    if (widest == areas.end()) return screen;
    screen.banner = *widest;
    areas.erase(widest);
    screen.covers = std::move(areas);
    return screen;
}

class CatalogueProgramOnX : public CatalogueTest {};

TEST_F(CatalogueProgramOnX, HomePicturesShowTheirColoursOnTheScreen) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    // The program's own data folder, pointing it at the stand-in.
    TempDir data("vlgameprogram");
    const fs::path profile = fs::path(data.path()) / "vlgame" / "profiles" / "guest";
    fs::create_directories(profile);
    Json::Value config(Json::objectValue);
    config["api_base_url"] = apiServer().url("/api/");
    config["dev_api_base_url"] = apiServer().url("/dev/");
    config["ca_bundle_path"] = standin::TestPki::shared().caCertPath;
    writeFile((profile / "config.json").string(), Json::FastWriter().write(config));

    ProcessOptions options;
    options.env["APPDATA"] = data.path();
    options.env["QT_QPA_PLATFORM"] = std::string("xcb");
    ChildProcess program(VLGAME_PROGRAM, options);
    ASSERT_GT(program.pid(), 0);

    // The first row of the home answer: four covers of games 101-104 side by
    // side; the carousel shows the activity picture (9000) or a banner entry
    // (9001-9003).
    const std::vector<int> firstRow = {101, 102, 103, 104};
    std::vector<uint32_t> bannerColours;
    for (int id = 9000; id <= 9003; ++id) bannerColours.push_back(standin::ImageServer::colourFor(id));
    auto complete = [&](const HomeScreen& s) {
        if (s.banner.box.width() < 600) return false;
        if (std::find(bannerColours.begin(), bannerColours.end(), s.banner.colour) == bannerColours.end()) return false;
        return s.covers.size() >= firstRow.size();
    };

    QImage shot;
    HomeScreen screen;
    HomeScreen previous;
    bool settled = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);  // a sanitizer build starts slowly
    while (std::chrono::steady_clock::now() < deadline) {
        // Drains the program's output (a full pipe would stop it) and paces
        // the grabs.
        program.waitForStderr(std::string(1, '\x01'), std::chrono::milliseconds(250));
        shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        screen = readHomeScreen(shot);
        if (complete(screen) && screen.sameLayout(previous)) {
            settled = true;
            break;
        }
        previous = screen;
    }
    if (const char* dir = std::getenv("VL_SCREENSHOT_DIR")) shot.save(QString::fromUtf8(dir) + "/catalogue_program.png");
    ASSERT_TRUE(settled) << "the home page never showed its pictures; areas found: " << screen.covers.size()
                         << ", widest " << screen.banner.box.width() << " px";

    // The carousel's picture, at its centre.
    EXPECT_TRUE(near(rgbAt(shot, screen.banner.box.center().x(), screen.banner.box.center().y()), screen.banner.colour));
    // The first row below the carousel: the four covers in the answer's order.
    std::vector<Area> row;
    for (const Area& a : screen.covers)
        if (a.box.top() > screen.banner.box.bottom() && std::abs(a.box.top() - screen.covers.front().box.top()) <= 2)
            row.push_back(a);
    ASSERT_EQ(row.size(), firstRow.size());
    for (size_t i = 0; i < row.size(); ++i) EXPECT_EQ(row[i].colour, standin::ImageServer::colourFor(firstRow[i])) << i;
    for (const Area& cover : screen.covers) {
        SCOPED_TRACE(testing::Message() << "cover at " << cover.box.x() << "," << cover.box.y());
        EXPECT_TRUE(near(rgbAt(shot, cover.box.center().x(), cover.box.center().y()), cover.colour));
        // The corner lies outside the rounded clip: the page shows through.
        EXPECT_FALSE(near(rgbAt(shot, cover.box.left(), cover.box.top()), cover.colour, 40));
        EXPECT_FALSE(near(rgbAt(shot, cover.box.right(), cover.box.top()), cover.colour, 40));
    }
    // The pictures came from the stand-in's picture server.
    for (int id : firstRow) EXPECT_GE(imageServer().hits("GET", "/img/game/" + std::to_string(id) + ".png"), 1u) << id;

    // The program ends on SIGTERM as on a session's end, without a crash.
    program.sendSignal(SIGTERM);
    const ProcessResult result = program.wait(std::chrono::seconds(60));
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.termSignal, 0);
}

}  // namespace
}  // namespace vltest
