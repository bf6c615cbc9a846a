// Shared set-up of the catalogue tests: the stand-in business API over HTTPS
// with the catalogue documents, and its picture server on an address of its
// own (plain HTTP), both for the whole program (the request context fixes its
// base URL at the first request); a fresh data folder (so a fresh picture
// cache) and a recording UI service per test; links the product opens are
// captured.
#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include <functional>
#include <memory>
#include <string>

#include "standin/business_api.h"
#include "standin/catalogue_api.h"
#include "standin/standin_server.h"
#include "support/qt_pump.h"
#include "support/recording_ui_service.h"
#include "support/temp_data_dir.h"
#include "support/url_capture.h"

class QWidget;

namespace vltest {

standin::StandinServer& apiServer();
standin::StandinServer& imageServer();
standin::ImageServer& images();
standin::CatalogueApi& catalogueApi();
standin::BusinessApi& businessApi();

// The colour of a picture's pixel as 0xRRGGBB, and whether two colours are
// within `tolerance` on every channel.
uint32_t rgbAt(const QImage& image, int x, int y);
bool near(uint32_t a, uint32_t b, int tolerance = 24);

// How long a test waits for an answer or a picture: long, because the
// machines that run the suite may be loaded many times over.
constexpr int kWaitMs = 30000;

// Runs the UI thread's queue for `ms`, deferred deletions included (outside
// an event loop Qt keeps them, and the pages' rebuilds depend on them).
void settle(int ms);
// settle until `done`; false after timeoutMs.
bool settleUntil(const std::function<bool()>& done, int timeoutMs = 30000);

class CatalogueTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    RecordingUIService& ui() { return *m_ui; }
    UrlCapture& opened() { return *m_urls; }
    const std::string& appData() const { return m_appData->path(); }
    // Requests the business API received for `path` (under "/api/").
    size_t apiHits(const std::string& method, const std::string& path) const;
    // Loads the record of an answer into the data store the way its request
    // would (the request goes to the stand-in; waits for the signal).
    void loadHome();

private:
    std::unique_ptr<TempDir> m_appData;
    std::unique_ptr<ScopedEnv> m_env;
    std::shared_ptr<RecordingUIService> m_ui;
    std::unique_ptr<UrlCapture> m_urls;
};

}  // namespace vltest
