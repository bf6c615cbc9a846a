/*
 * Two sets of HTTP routes are filled in here. One paints PNG pictures from the id or size in the
 * request path, the other writes JSON documents whose picture links lead back to the first. PNGs
 * are assembled by hand as chunks, with zlib supplying compression and CRCs. Each install()
 * registers handlers that capture the object, so both objects must outlive the serving. Settings
 * are read under each object's mutex, so a change shows in the next answer built. Game ids tie it
 * together, as the same id gives the same name, links and colour in each document.
 */
#include "standin/catalogue_api.h"

#include <json/json.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace standin {

namespace {

// Writes the high byte first, as PNG wants its integers, whatever the host's byte order: 480
// (0x1E0) becomes 00 00 01 E0.
void put32(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

// The length counts the data alone, while the CRC covers type and data, so both are joined in
// `body` before the checksum is taken. `type` must point at four characters or more; an empty
// `data` still gives a valid 12-byte chunk.
void chunk(std::string& out, const char* type, const std::string& data) {
    put32(out, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    put32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

std::string ihdr(int width, int height) {
    std::string h;
    put32(h, static_cast<uint32_t>(width));
    put32(h, static_cast<uint32_t>(height));
    // The explicit length keeps the zero bytes, which would otherwise end the string after two.
    // With the two sizes the header comes to the 13 bytes PNG requires.
    h += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, deflate, no filter set, no interlace
    return h;
}

const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

// Rows of RGB pixels from `colourOfRow`, each row prefixed by filter 0.
template <typename RowColour>
std::string pngOf(int width, int height, RowColour colourOfRow) {
    std::string raw;
    // One filter byte and three bytes a pixel for each row, worked out in size_t so that large
    // sizes don't overflow int: 480 x 640 needs 640 * 1441 = 922240 bytes.
    raw.reserve(static_cast<size_t>(height) * (1 + 3 * static_cast<size_t>(width)));
    for (int y = 0; y < height; ++y) {
        // The colour is asked for once a row, so a picture can vary from top to bottom but not
        // across.
        const uint32_t rgb = colourOfRow(y);
        raw.push_back('\0');
        for (int x = 0; x < width; ++x) {
            raw.push_back(static_cast<char>(rgb >> 16));
            raw.push_back(static_cast<char>(rgb >> 8));
            raw.push_back(static_cast<char>(rgb));
        }
    }
    // compressBound gives the worst case, so the buffer is large enough before the real size is
    // known. compress2 then overwrites `size` with the bytes it used, and the resize below cuts
    // off the unused tail, which would otherwise end up inside IDAT.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(&packed[0]), &size, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), 6);
    packed.resize(size);
    std::string out = kSignature;
    chunk(out, "IHDR", ihdr(width, height));
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", std::string());
    return out;
}

// Takes the number that starts the last path segment; atoi stops at the dot, so
// "/img/game/101.png" gives 101 and "/img/size/64x32/7.png" gives 7. A segment that doesn't start
// with a number gives 0.
int idFromPath(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return std::atoi(path.c_str() + (slash == std::string::npos ? 0 : slash + 1));
}

Reply png(const std::string& bytes) { return Reply::bytes(bytes, "image/png"); }

// The success envelope the documents here start from; callers add their own members beside errcode
// and errmsg.
Json::Value okHead() {
    Json::Value root(Json::objectValue);
    root["errcode"] = 0;
    root["errmsg"] = "";
    return root;
}

std::string write(const Json::Value& v) { return Json::FastWriter().write(v); }

}  // namespace

std::string solidPng(int width, int height, uint32_t rgb) {
    return pngOf(width, height, [rgb](int) { return rgb; });
}

// Signature, lengths and CRCs are all well formed, so a reader can get as far as the announced
// size. No pixel buffer is allocated, which keeps even 30000 x 30000 cheap to produce.
std::string pngHeaderOnly(int width, int height) {
    std::string out = kSignature;
    chunk(out, "IHDR", ihdr(width, height));
    // An IDAT, however short, is where a reader stops reading the header.
    chunk(out, "IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
    chunk(out, "IEND", std::string());
    return out;
}

// The split uses integer division, so an odd height gives the extra row to blue: of 5 rows, 0 and
// 1 are red and 2 to 4 blue. A height of 1 is all blue.
std::string ImageServer::twoColourPng(int width, int height) {
    return pngOf(width, height, [height](int y) { return y < height / 2 ? 0xFF0000u : 0x0000FFu; });
}

// Ids ten apart share a colour, so 101 and 111 both give 0x3CB44B. The cast to unsigned keeps the
// index in range for a negative id, where a signed remainder could be negative.
uint32_t ImageServer::colourFor(int id) {
    // Far apart for neighbouring ids, never near white or the page's grey.
    static const uint32_t kPalette[] = {0xE6194B, 0x3CB44B, 0x4363D8, 0xF58231, 0x911EB4,
                                        0x42D4F4, 0xF032E6, 0x469990, 0x9A6324, 0x800000};
    return kPalette[static_cast<unsigned>(id) % (sizeof(kPalette) / sizeof(kPalette[0]))];
}

std::string ImageServer::gameUrl(int id) const { return m_server.url("/img/game/" + std::to_string(id) + ".png"); }
std::string ImageServer::bannerUrl(int id) const {
    return m_server.url("/img/banner/" + std::to_string(id) + ".png");
}

void ImageServer::setSlowMs(int ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_slowMs = ms;
}

// Call once the server is ready to take routes. The handlers for fixed sizes need nothing from
// this object, but the slow one captures `this`.
void ImageServer::install() {
    m_server.on("GET", "/img/game/*", [](const RecordedRequest& r) {
        return png(solidPng(480, 640, colourFor(idFromPath(r.path))));
    });
    m_server.on("GET", "/img/banner/*", [](const RecordedRequest& r) {
        return png(solidPng(1440, 600, colourFor(idFromPath(r.path))));
    });
    m_server.on("GET", "/img/size/*", [](const RecordedRequest& r) {
        int w = 0;
        int h = 0;
        // Both numbers must be read and lie in 1 to 4096, or the answer is 404. The upper bound
        // keeps the uncompressed picture to about 50 MB, as 4096 * (1 + 3 * 4096) = 50335744
        // bytes.
        if (std::sscanf(r.path.c_str(), "/img/size/%dx%d/", &w, &h) != 2 || w < 1 || h < 1 || w > 4096 || h > 4096)
            return Reply::withStatus(404);
        return png(solidPng(w, h, colourFor(idFromPath(r.path))));
    });
    m_server.on("GET", "/img/two/*", [](const RecordedRequest& r) {
        int w = 0;
        int h = 0;
        if (std::sscanf(r.path.c_str(), "/img/two/%dx%d", &w, &h) != 2 || w < 1 || h < 1 || w > 4096 || h > 4096)
            return Reply::withStatus(404);
        return png(twoColourPng(w, h));
    });
    m_server.reply("GET", "/img/fault/404.png",
                   Reply::text("<html><body>Not Found</body></html>", 404, "text/html"));
    m_server.reply("GET", "/img/fault/html.png",
                   Reply::text("<!DOCTYPE html><html><body>login required</body></html>", 200, "text/html"));
    // Made once at install and cut in half, so the IEND chunk is missing although the reply still
    // claims image/png with a normal status.
    const std::string whole = solidPng(200, 200, 0x3CB44B);
    m_server.reply("GET", "/img/fault/truncated.png", png(whole.substr(0, whole.size() / 2)));
    m_server.reply("GET", "/img/fault/empty.png", png(std::string()));
    m_server.reply("GET", "/img/fault/huge.png", png(pngHeaderOnly(30000, 30000)));
    m_server.on("GET", "/img/slow/*", [this](const RecordedRequest& r) {
        // The picture is encoded before the lock is taken, so setSlowMs() isn't held up by
        // compression. The wait travels in `reply.delay`; the handler doesn't sleep.
        Reply reply = png(solidPng(480, 640, colourFor(idFromPath(r.path))));
        std::lock_guard<std::mutex> lock(m_mutex);
        reply.delay = std::chrono::milliseconds(m_slowMs);
        return reply;
    });
}

// ------------------------------------------------------------- documents

std::string CatalogueApi::gameName(int id) { return "游戏" + std::to_string(id); }

// Returns one game as JSON text. The three image fields carry the same link, so the colour shown
// identifies the game whichever field a client loads. Apart from the id, names, description and
// links, the values are the same for each game.
std::string CatalogueApi::gameItem(int id) const {
    Json::Value g(Json::objectValue);
    g["id"] = id;
    g["name"] = gameName(id);
    g["eng_name"] = "Game " + std::to_string(id);
    g["corner_mark"] = "";
    g["evaluation"] = "特别好评";
    // Appending to a member that doesn't exist yet turns it into an array.
    g["game_labels"].append("动作");
    g["game_labels"].append("冒险");
    g["game_labels"].append("多人");
    g["game_platform"] = "steam";
    g["game_str_id"] = "g" + std::to_string(id);
    g["gn_score"] = "9.1";
    g["is_vertical"] = 0;
    g["login_type"] = 1;
    g["main_image_url"] = m_images.gameUrl(id);
    g["mobile_image_url"] = m_images.gameUrl(id);
    g["web_image_url"] = m_images.gameUrl(id);
    g["mouse_type"] = 1;
    g["multiplayer_num"] = 1;
    g["online_time"] = Json::Int64(1700000000);
    g["operation_type"] = 0;
    g["publish_time"] = Json::Int64(1600000000);
    g["publisher"] = "Velaro Games";
    g["status"] = 1;
    g["support_low"] = 0;
    g["time_multiple"] = 1.0;
    g["trial_guide"] = "";
    g["type"] = 1;
    g["desc"] = gameName(id) + "的简介";
    g["developer"] = "Velaro Studio";
    return write(g);
}

namespace {
// The header mentions no Json type, so gameItem() hands over text; documents that embed a game
// turn it back into a value here. Without this the game would appear as a quoted string.
Json::Value parsed(const std::string& text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}
}  // namespace

void CatalogueApi::setHomeShape(HomeShape shape) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_homeShape = shape;
}

void CatalogueApi::setCategoryPages(int pages) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_categoryPages = pages;
}

std::string CatalogueApi::homeDocument() const {
    HomeShape shape;
    {
        // Only the copy is made under the lock; the document is built after it is released.
        std::lock_guard<std::mutex> lock(m_mutex);
        shape = m_homeShape;
    }
    Json::Value root = okHead();
    Json::Value& data = root["data"];
    // Set explicitly so that a shape without entries still writes [] and not null.
    data["banner"] = Json::Value(Json::arrayValue);
    data["content"] = Json::Value(Json::arrayValue);
    if (shape == HomeShape::EveryLayout) {
        data["activity"]["desc"] = "新春活动";
        data["activity"]["img_url"] = m_images.bannerUrl(9000);
        data["activity"]["open_url"] = "https://www.velaro.example/act";
        for (int i = 0; i < 3; ++i) {
            Json::Value b(Json::objectValue);
            // The first banner has no link and type 0, the other two a link and type 1, so both
            // kinds appear in one answer.
            b["action"] = i == 0 ? "" : "https://www.velaro.example/banner/" + std::to_string(i);
            b["banner_type"] = i == 0 ? 0 : 1;
            b["banner_types"] = 1;
            b["desc"] = "推荐";
            b["game_id"] = 101 + i;
            b["game_name"] = gameName(101 + i);
            b["img_url"] = m_images.bannerUrl(9001 + i);
            data["banner"].append(b);
        }
    } else {
        // The keys stay, with empty values, so the document has the same members in every shape.
        data["activity"]["desc"] = "";
        data["activity"]["img_url"] = "";
        data["activity"]["open_url"] = "";
    }
    // Shared by all rows through the lambda's reference capture, so no game appears twice. The
    // mixed rows take 101-104, 105-108, 109, 110-119 and 120-122; the long home runs from 101 to
    // 900.
    int nextId = 101;
    auto row = [&](int layout, int games, const std::string& title) {
        Json::Value r(Json::objectValue);
        r["layout_type"] = layout;
        r["title"] = title;
        r["list"] = Json::Value(Json::arrayValue);
        for (int i = 0; i < games; ++i) r["list"].append(parsed(gameItem(nextId++)));
        data["content"].append(r);
    };
    if (shape == HomeShape::Long200) {
        for (int i = 0; i < 200; ++i) row(2, 4, "第" + std::to_string(i) + "行");
    } else {
        row(0, 4, "热门游戏");
        row(1, 4, "云电脑推荐");
        row(2, 1, "新游上架");
        row(3, 10, "竖版精选");
        row(7, 3, "独立游戏");
        row(2, 0, "空行");
    }
    return write(root);
}

// The category ids here are what a client passes on to the list route, which accepts other ids
// too.
std::string CatalogueApi::categoryDocument() const {
    Json::Value root = okHead();
    const std::pair<int, const char*> categories[] = {{1, "动作"}, {2, "角色扮演"}, {3, "竞速"}, {4, "策略"}};
    for (const auto& [id, name] : categories) {
        Json::Value c(Json::objectValue);
        c["id"] = id;
        c["name"] = name;
        root["categorys"].append(c);
    }
    return write(root);
}

std::string CatalogueApi::categoryListDocument(int categoryId, int pageId, int pageCount) const {
    int pages;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pages = m_categoryPages;
    }
    // A missing page_count arrives as 0 through atoi and gives an empty list; the upper bound
    // limits how many games one request can make.
    pageCount = std::clamp(pageCount, 0, 100);
    Json::Value root = okHead();
    root["game_list"] = Json::Value(Json::arrayValue);
    if (pageId >= 0 && pageId < pages) {
        for (int i = 0; i < pageCount; ++i) {
            // Ids run on from page to page as long as the caller keeps the same page size:
            // category 2 with 30 a page has 2001-2030 on page 0 and 2031-2060 on page 1.
            // Categories stay apart while a category's pages hold at most 1000 games in total.
            root["game_list"].append(parsed(gameItem(categoryId * 1000 + pageId * pageCount + i + 1)));
        }
    }
    // Pages count from 0, so with two pages, page 0 answers 1 and page 1 answers 0.
    root["has_more"] = pageId + 1 < pages ? 1 : 0;
    root["category_id"] = categoryId;
    return write(root);
}

std::string CatalogueApi::hotDocument() const {
    Json::Value root = okHead();
    root["data"] = Json::Value(Json::arrayValue);
    for (int i = 0; i < 20; ++i) {
        Json::Value h(Json::objectValue);
        h["game_id"] = 101 + i;
        h["name"] = gameName(101 + i);
        root["data"].append(h);
    }
    return write(root);
}

// Matches a substring of the Chinese game name among ids 101 to 140, all in one page. "10" finds
// 101 to 110, "游戏" finds all forty, and an empty keyword finds none, although find() would match
// it everywhere.
std::string CatalogueApi::searchDocument(const std::string& keyword) const {
    Json::Value root = okHead();
    root["game_list"] = Json::Value(Json::arrayValue);
    for (int id = 101; id < 141; ++id) {
        if (!keyword.empty() && gameName(id).find(keyword) != std::string::npos)
            root["game_list"].append(parsed(gameItem(id)));
    }
    root["has_more"] = 0;
    root["category_id"] = 0;
    return write(root);
}

void CatalogueApi::setScreenshots(int gameId, int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_screenshots[gameId] = count;
}

// Game 101, index 2 becomes picture 10102, served by the ordinary game route. Indexes 0 to 99 stay
// clear of the next game's pictures, and ten neighbouring ones differ in colour.
std::string CatalogueApi::screenshotPath(int gameId, int index) {
    return "/img/game/" + std::to_string(gameId * 100 + index) + ".png";
}

std::string CatalogueApi::detailDocument(int gameId) const {
    int shots = 1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_screenshots.find(gameId);
        // A game with no entry keeps one screenshot, while a stored 0 gives an empty list.
        if (it != m_screenshots.end()) shots = it->second;
    }
    Json::Value root = okHead();
    Json::Value item = parsed(gameItem(gameId));
    item["summary"] = gameName(gameId) + "：一段冒险。";
    item["game_preview_info"] = Json::Value(Json::arrayValue);
    for (int i = 0; i < shots; ++i) {
        Json::Value preview(Json::objectValue);
        preview["pic_url"] = m_images.url(screenshotPath(gameId, i));
        preview["video_url"] = "";
        item["game_preview_info"].append(preview);
    }
    root["data"] = item;
    return write(root);
}

// Parameters go through atoi, so text that isn't a number counts as 0. The documents are built
// anew for each request, which is how changed settings reach a running server.
void CatalogueApi::install() {
    m_server.on("GET", m_prefix + "home/list/*", [this](const RecordedRequest&) { return Reply::json(homeDocument()); });
    m_server.on("GET", m_prefix + "games/category", [this](const RecordedRequest&) {
        return Reply::json(categoryDocument());
    });
    m_server.on("GET", m_prefix + "games/category/list_v2", [this](const RecordedRequest& r) {
        return Reply::json(categoryListDocument(std::atoi(r.param("category_id").c_str()),
                                                std::atoi(r.param("page_id").c_str()),
                                                std::atoi(r.param("page_count").c_str())));
    });
    m_server.on("GET", m_prefix + "games/detail", [this](const RecordedRequest& r) {
        return Reply::json(detailDocument(std::atoi(r.param("game_id").c_str())));
    });
    m_server.on("GET", m_prefix + "games/hot_search_list", [this](const RecordedRequest&) {
        return Reply::json(hotDocument());
    });
    m_server.on("POST", m_prefix + "games/search", [this](const RecordedRequest& r) {
        Json::Value body;
        Json::Reader().parse(r.body, body);
        // A body that isn't a JSON object counts as an empty keyword and finds nothing; indexing
        // an array or number by name would be an error in JsonCpp. An object without "keyword"
        // ends the same way, as null reads as an empty string.
        return Reply::json(searchDocument(body.isObject() ? body["keyword"].asString() : std::string()));
    });
}

}  // namespace standin
