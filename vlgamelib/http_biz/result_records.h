// Result records that the request object fills by its own reading of an
// answer (no parser of parsedata.h reads them), and the head-only answers.
// Like the records of parsedata.h they carry the names of their JSON keys and
// are plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http_biz/parsedata.h"

// Answer of "user_info/game_time_v2/": the user's game-time balance in seconds.
struct RESULT_USER_INFO_GAME_TIME : RESULT_BASE_PARAM {
    bool is_all_day_only = false;
    int64_t all_day_sec = 0;
    int64_t total_time_sec = 0;
    int64_t free_sec = 0;
    int64_t pay_sec = 0;
    int64_t time_package_expire_ts = 0;  // seconds since 1970-01-01 UTC
};

// Answer of "auth/realname_info/".
struct RESULT_AUTH_REAL_NAME_INFO : RESULT_BASE_PARAM {
    std::string id;  // the identity number
    std::string name;
};

// Answer of "auth/realname/" (head only).
struct RESULT_AUTH_REAL_NAME : RESULT_BASE_PARAM {};

// Answer of "feedback/report" (head only).
struct RESULT_FEEDBACK_REPORT : RESULT_BASE_PARAM {};

// Answer of "games/my_game_ids": the ids of the user's installed games, in
// answer order.
struct RESULT_GAMES_MY_GAME_IDS : RESULT_BASE_PARAM {
    std::vector<int> game_ids;
};

// Answer of "playgame/query_game_save/".
struct RESULT_GAME_SAVE_INFO : RESULT_BASE_PARAM {
    bool upload = false;
    bool archive_enable = false;
};
