// The catalogue side of the stand-in service: a picture server on an address
// of its own (one solid colour per game id, and scripted faults), and the
// catalogue documents of the business API pointing at it (home rows of every
// layout or a 200-row home, paged categories with has_more, 20 hot entries,
// search). Installed over the business API's own catalogue routes.
//
// Threads: the handlers run on the servers' threads; m_mutex guards the
// settings, so tests may change them while the servers run.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "standin/standin_server.h"

namespace standin {

// A PNG of w x h pixels of one colour (0xRRGGBB), made without any image
// library so the stand-in shares no decoder with the client.
std::string solidPng(int width, int height, uint32_t rgb);
// A PNG whose header announces width x height and that carries no pixels.
std::string pngHeaderOnly(int width, int height);

class ImageServer {
public:
    // Routes on `server` (which should be its own address):
    //   /img/game/<id>.png      solid colour of the game id, 480 x 640
    //   /img/banner/<id>.png    solid colour of the id, 1440 x 600
    //   /img/size/<w>x<h>/<id>.png  the id's colour at that size (at most 4096 a side)
    //   /img/two/<w>x<h>.png    top half red, bottom half blue (the display tests)
    //   /img/fault/404.png      404 with an HTML page
    //   /img/fault/html.png     200, text/html
    //   /img/fault/truncated.png  the first half of a picture
    //   /img/fault/empty.png    200 and no bytes
    //   /img/fault/huge.png     a header announcing 30000 x 30000
    //   /img/slow/<id>.png      the game picture after slowMs
    explicit ImageServer(StandinServer& server) : m_server(server) {}
    void install();

    static uint32_t colourFor(int id);
    std::string gameUrl(int id) const;
    std::string bannerUrl(int id) const;
    std::string url(const std::string& path) const { return m_server.url(path); }
    void setSlowMs(int ms);

    // The two-colour picture: width x height, rows above height/2 red.
    static std::string twoColourPng(int width, int height);

private:
    StandinServer& m_server;
    mutable std::mutex m_mutex;
    int m_slowMs = 1500;  // guarded by m_mutex
};

class CatalogueApi {
public:
    enum class HomeShape {
        EveryLayout,  // activity + 3 banners; rows of layout 0, 1, 2, 3, 7 and an empty row
        Long200,      // no banner; 200 rows of the four-column layout
        NoBanner      // the EveryLayout rows without activity and banners
    };
    // `prefix` is the business API's path ("/api/"); pictures point at `images`.
    CatalogueApi(StandinServer& server, std::string prefix, const ImageServer& images)
        : m_server(server), m_prefix(std::move(prefix)), m_images(images) {}
    void install();

    void setHomeShape(HomeShape shape);
    // Pages of 30 games a category has (has_more is 1 on every page but the last).
    void setCategoryPages(int pages);
    // The answers as the settings make them (also for fuzz seeds).
    std::string homeDocument() const;
    std::string categoryDocument() const;
    std::string categoryListDocument(int categoryId, int pageId, int pageCount) const;
    std::string hotDocument() const;
    std::string searchDocument(const std::string& keyword) const;
    // "games/detail": the game item with a summary and `screenshots` preview
    // entries (game id * 100 + index on the picture server); one unless set.
    void setScreenshots(int gameId, int count);
    std::string detailDocument(int gameId) const;
    static std::string screenshotPath(int gameId, int index);

    static std::string gameName(int id);

private:
    std::string gameItem(int id) const;
    StandinServer& m_server;
    std::string m_prefix;
    const ImageServer& m_images;
    mutable std::mutex m_mutex;
    HomeShape m_homeShape = HomeShape::EveryLayout;  // guarded by m_mutex
    int m_categoryPages = 2;                         // guarded by m_mutex
    std::map<int, int> m_screenshots;                // by game id; guarded by m_mutex
};

}  // namespace standin
