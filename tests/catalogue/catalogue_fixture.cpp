#include "catalogue_fixture.h"

#include <json/json.h>

#include <QCoreApplication>
#include <QEvent>
#include <QSignalSpy>

#include <chrono>

#include "catalogue/gamebannerwidget.h"
#include "catalogue/gamelistwidget.h"
#include "common/app_config.h"
#include "common/instance_context.h"
#include "common/utils-win.h"
#include "http_biz/HttpBiz.h"
#include "http_biz/RequestData.h"
#include "network/HttpClient.h"
#include "service/data-service.h"
#include "service/user-service.h"
#include "standin/test_pki.h"

namespace vltest {

namespace {

// Order matters in SetUp: APPDATA is redirected before the config is written, and the picture
// routes exist before CatalogueApi takes them.
class CatalogueEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(utils::initUiMessageWindow());
        const standin::TestPki& pki = standin::TestPki::shared();
        ASSERT_TRUE(pki.ok) << pki.error;
        m_root = std::make_unique<TempDir>("vlcatalogue");
        m_env = std::make_unique<ScopedEnv>("APPDATA", m_root->path());
        m_images = std::make_unique<standin::StandinServer>();
        ASSERT_TRUE(m_images->start()) << m_images->lastError();
        m_imageRoutes = std::make_unique<standin::ImageServer>(*m_images);
        m_imageRoutes->install();
        m_api = std::make_unique<standin::StandinServer>(standin::StandinServer::Options::httpsWith());
        ASSERT_TRUE(m_api->start()) << m_api->lastError();
        m_business = std::make_unique<standin::BusinessApi>(*m_api, "/api/");
        m_business->install();
        m_catalogue = std::make_unique<standin::CatalogueApi>(*m_api, "/api/", *m_imageRoutes);
        m_catalogue->install();

        Json::Value root(Json::objectValue);
        root[config_keys::kApiBaseUrl] = m_api->url("/api/");
        root[config_keys::kDevApiBaseUrl] = m_api->url("/dev/");
        root[config_keys::kCaBundlePath] = pki.caCertPath;
        writeFile(getConfigPath(), Json::FastWriter().write(root));
        // Comes after the write because the first request fixes the base URL. Googletest runs no
        // tests if this fails.
        ASSERT_EQ(HttpBiz::instance().baseUrl(), m_api->url("/api/"));
        // Carousels tick only when a test drives them.
        bannerTimings().tickMs = 3600 * 1000;
    }

    void TearDown() override {
        m_api->stop();
        m_images->stop();
    }

    // Members are destroyed last to first, so the route objects go before the servers they were
    // built on, and the folder goes last.
    std::unique_ptr<TempDir> m_root;
    std::unique_ptr<ScopedEnv> m_env;
    std::unique_ptr<standin::StandinServer> m_images;
    std::unique_ptr<standin::ImageServer> m_imageRoutes;
    std::unique_ptr<standin::StandinServer> m_api;
    std::unique_ptr<standin::BusinessApi> m_business;
    std::unique_ptr<standin::CatalogueApi> m_catalogue;
};

// Googletest owns and deletes the environment. Its members are null until SetUp has run, so the
// accessors below are for use inside tests.
CatalogueEnvironment* const g_env =
    static_cast<CatalogueEnvironment*>(::testing::AddGlobalTestEnvironment(new CatalogueEnvironment()));

}  // namespace

standin::StandinServer& apiServer() { return *g_env->m_api; }
standin::StandinServer& imageServer() { return *g_env->m_images; }
standin::ImageServer& images() { return *g_env->m_imageRoutes; }
standin::CatalogueApi& catalogueApi() { return *g_env->m_catalogue; }
standin::BusinessApi& businessApi() { return *g_env->m_business; }

// Masks out alpha: 0xFF102030 becomes 0x102030.
uint32_t rgbAt(const QImage& image, int x, int y) { return image.pixel(x, y) & 0xFFFFFFu; }

// The bound is inclusive: 0x102030 and 0x10203C differ by 12 in blue, which passes at tolerance 12
// but not at 11.
bool near(uint32_t a, uint32_t b, int tolerance) {
    for (int shift : {0, 8, 16}) {
        const int ca = static_cast<int>((a >> shift) & 0xFF);
        const int cb = static_cast<int>((b >> shift) & 0xFF);
        if (std::abs(ca - cb) > tolerance) return false;
    }
    return true;
}

// done is asked before the clock, so a condition that comes true during the last settle still
// counts.
bool settleUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        settle(10);
    }
    return true;
}

// Runs at least one round, even for 0 ms, and can overrun by as long as a handler takes.
void settle(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    } while (std::chrono::steady_clock::now() < until);
}

// The singletons outlive a test, so what an earlier one left in them is reset here. Request
// records are cleared last, so apiHits starts from zero.
void CatalogueTest::SetUp() {
    m_appData = std::make_unique<TempDir>("vlcatalogdata");
    m_env = std::make_unique<ScopedEnv>("APPDATA", m_appData->path());
    instance_context::setCurrentUid(0);
    UserService::instance().set_current_uid(0);
    DataService& store = DataService::instance();
    store.homeList = RESULT_HOME_LIST();
    store.searchHistory.clear();
    catalogueApi().setHomeShape(standin::CatalogueApi::HomeShape::EveryLayout);
    catalogueApi().setCategoryPages(2);
    homelist::resetScrollState();
    homelist::setClock(nullptr);
    m_ui = std::make_shared<RecordingUIService>();
    setUIService(m_ui);
    m_urls = std::make_unique<UrlCapture>();
    apiServer().clearRecords();
    imageServer().clearRecords();
}

void CatalogueTest::TearDown() {
    // Deferred deletions and queued calls of this test end here.
    settle(30);
    m_urls.reset();
    setUIService(nullptr);
}

// path is given without a leading slash.
size_t CatalogueTest::apiHits(const std::string& method, const std::string& path) const {
    return apiServer().hits(method, "/api/" + path);
}

// The spy is attached before the request so the signal cannot be missed. It shows only that the
// request finished, as its arguments are not checked. On a timeout ASSERT_TRUE leaves just this
// function, and the calling test goes on.
void CatalogueTest::loadHome() {
    QSignalSpy spy(RequestData::instance(), &RequestData::sigGetHomeListFinished);
    RequestData::instance()->doGetHomeList(1);
    // Past the client's whole retry ladder (10, 20 and 30 s): on a starved
    // machine the first attempt can time out and the second still answer.
    ASSERT_TRUE(pumpUntil([&] { return spy.count() > 0; }, 90000));
}

}  // namespace vltest
