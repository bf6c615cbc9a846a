// The game a user would take first: the home list's first game, asked for
// through the real request and parser, as a card hands it to the detail page.
#pragma once

#include <QObject>

#include "http_biz/RequestData.h"
#include "http_biz/parsedata.h"
#include "service/data-service.h"
#include "support/qt_pump.h"

namespace e2etest {

// The first game of the home list (id 0 when the list holds none); false
// when no answer came within `waitMs`.
inline bool firstHomeGame(RESULT_GAME_LIST_ITEM* game, int waitMs) {
    RequestData* request = RequestData::instance();
    bool listed = false;
    QObject guard;
    QObject::connect(request, &RequestData::sigGetHomeListFinished, &guard, [&] { listed = true; });
    request->doGetHomeList(1);
    if (!vltest::pumpUntil([&] { return listed; }, waitMs)) return false;
    *game = RESULT_GAME_LIST_ITEM();
    for (const auto& row : DataService::instance().homeList.content) {
        if (!row.list.empty()) {
            *game = row.list.front();
            break;
        }
    }
    return true;
}

}  // namespace e2etest
