// Parse time of a home-list answer of about 1 MiB (many rows of full game
// items, the heaviest answer the client reads on the UI thread), and of a
// paged game list of the same size.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <string>

#include "http_biz/parsedata.h"

namespace {

// With listKeys the item also gets a 200-character desc and a developer, which only the paged list
// asks for, so fewer of those items fill the same size.
Json::Value gameItem(int id, bool listKeys) {
    Json::Value g(Json::objectValue);
    g["corner_mark"] = "new";
    g["eng_name"] = "Game " + std::to_string(id);
    g["evaluation"] = "Very positive";
    Json::Value labels(Json::arrayValue);
    labels.append("rpg");
    labels.append("open world");
    // A number among strings, so the label array has mixed types: id 9 adds 2.
    labels.append(id % 7);
    g["game_labels"] = labels;
    g["game_platform"] = "steam";
    g["game_str_id"] = "g" + std::to_string(id);
    g["gn_score"] = "9.3";
    g["id"] = id;
    g["is_vertical"] = 0;
    g["login_type"] = 2;
    g["main_image_url"] = "https://img.velaro.example/main/" + std::to_string(id) + ".jpg";
    g["mobile_image_url"] = "https://img.velaro.example/mobile/" + std::to_string(id) + ".jpg";
    g["mouse_type"] = 1;
    g["multiplayer_num"] = 4;
    // The space after the escapes also ends the last one; a hex digit placed right there would be
    // read as part of it.
    g["name"] = "\xe6\xb8\xb8\xe6\x88\x8f " + std::to_string(id);
    // The value does not fit in 32 bits, and the explicit Int64 settles which Json::Value
    // constructor is used.
    g["online_time"] = Json::Int64(1700000000000LL + id);
    g["operation_type"] = 1;
    g["publish_time"] = Json::Int64(1600000000000LL + id);
    g["publisher"] = "Publisher";
    g["status"] = 1;
    g["support_low"] = 1;
    g["time_multiple"] = 1.5;
    g["trial_guide"] = "Try the first chapter free";
    g["type"] = 3;
    g["web_image_url"] = "https://img.velaro.example/web/" + std::to_string(id) + ".jpg";
    if (listKeys) {
        g["desc"] = std::string(200, 'd');
        g["developer"] = "Developer";
    }
    return g;
}

// Grows the answer until its text reaches `bytes`.
std::string homeListAnswer(size_t bytes) {
    Json::Value root(Json::objectValue);
    root["errcode"] = 0;
    root["errmsg"] = "";
    // A reference into root, so what is added below shows up when root is written. It starts as
    // null and becomes an object at the first key.
    Json::Value& data = root["data"];
    data["activity"]["desc"] = "Spring sale";
    data["activity"]["img_url"] = "https://img.velaro.example/a.jpg";
    data["activity"]["open_url"] = "https://velaro.example/sale";
    for (int b = 0; b < 8; ++b) {
        Json::Value banner(Json::objectValue);
        banner["action"] = "open_game";
        banner["banner_type"] = 1;
        banner["banner_types"] = 2;
        banner["desc"] = "Banner";
        banner["game_id"] = b;
        banner["game_name"] = "Game";
        banner["img_url"] = "https://img.velaro.example/b.jpg";
        data["banner"].append(banner);
    }
    int id = 0;
    std::string text;
    // The whole tree is written again after each row to measure it, which is slow but happens
    // before any timing. The result passes the asked size by less than one row.
    while (text.size() < bytes) {
        Json::Value row(Json::objectValue);
        // Taken before the inner loop moves id on: rows start at id 0, 20 and 40, which gives
        // layouts 0, 2 and 1.
        row["layout_type"] = id % 3;
        row["title"] = "Row " + std::to_string(id);
        for (int i = 0; i < 20; ++i) {
            row["list"].append(gameItem(++id, false));
        }
        data["content"].append(row);
        text = Json::FastWriter().write(root);
    }
    return text;
}

// Unlike the home list, the items sit in one flat array at the top level. It grows 50 items at a
// time, so the overshoot is less than one such batch.
std::string gameListAnswer(size_t bytes) {
    Json::Value root(Json::objectValue);
    root["errcode"] = 0;
    root["has_more"] = 1;
    root["category_id"] = 3;
    int id = 0;
    std::string text;
    while (text.size() < bytes) {
        for (int i = 0; i < 50; ++i) {
            root["game_list"].append(gameItem(++id, true));
        }
        text = Json::FastWriter().write(root);
    }
    return text;
}

constexpr size_t kOneMiB = 1024 * 1024;

void BM_ParseHomeList1MiB(benchmark::State& state) {
    const std::string body = homeListAnswer(kOneMiB);
    for (auto _ : state) {
        // A fresh result each pass, so no pass reuses storage from the one before; building and
        // freeing it is part of the measured time.
        RESULT_HOME_LIST r;
        const bool ok = parseHomeList(body, r);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(r.content.data());
    }
    // Uses the real length of the body, not kOneMiB, because the builder overshoots; the bytes per
    // second would otherwise come out too low.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
    state.counters["answer_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ParseHomeList1MiB)->Unit(benchmark::kMillisecond);

void BM_ParseGameList1MiB(benchmark::State& state) {
    // Built once, ahead of the loop, so the timing covers parsing and not the making of the text.
    const std::string body = gameListAnswer(kOneMiB);
    for (auto _ : state) {
        RESULT_GAME_LIST r;
        const bool ok = parseGameList(body, r);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(r.game_list.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ParseGameList1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
