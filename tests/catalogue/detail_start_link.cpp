#include "detail_start_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "catalogue/gamedetailwidget.h"
#include "catalogue_fixture.h"
#include "http_biz/HttpBiz.h"
#include "service/data-service.h"
#include "service/event_service.h"
#include "service/user-service.h"
#include "support/fixed_biz_services.h"

namespace vltest {

using namespace std::chrono_literals;

void signInAs(int64_t uid) {
    const std::string token = businessApi().issueToken(uid);
    RESULT_AUTH_LOGIN login;
    login.uid = uid;
    login.token = token;
    DataService::instance().setLoginData(login);
    UserService::instance().set_current_uid(uid);
    HttpBiz::instance().setToken(token);
}

void signOut() {
    UserService::instance().set_current_uid(0);
    HttpBiz::instance().clearToken();
}

// A failed ASSERT only returns from here, so callers need ASSERT_NO_FATAL_FAILURE to stop too. The
// proxy starts first because its port goes into the list.
void DetailStartLink::start(int64_t uid, bool loggedIn) {
    ASSERT_TRUE(proxy.start());
    businessApi().setProxyListShape(standin::BusinessApi::ProxyListShape::Ok);
    businessApi().setProxyList({{"127.0.0.1", proxy.port()}});
    SignalServiceOptions options;
    options.timings.reconnectDelay = 100ms;
    options.timings.loginTimeout = 1000ms;
    options.timings.probe.window = 100ms;
    options.bizServices = fixedBizServices();
    options.loginCredentials = [uid] { return std::make_pair(uid, std::string("login-tok")); };
    signal = std::make_unique<SignalService>(options);
    if (loggedIn) {
        EventService::instance()->publishLoginEvent(0, "", uid);
        ASSERT_TRUE(settleUntil([&] { return signal->isConnected(); }, kWaitMs));
    }
    GamePlayManagerOptions managerOptions;
    managerOptions.signal = signal.get();
    // A fixed clock keeps times the manager reads from varying between runs.
    managerOptions.unixNowSec = [] { return int64_t{1700000000}; };
    managerOptions.installOverflowCallback = [](std::function<void()>) {};
    managerOptions.switchSignalToDefault = [] {};
    manager = std::make_unique<GamePlayManager>(managerOptions);
    setDetailStartServices({signal.get(), manager.get()});
}

// The null checks let this run after a partial start, or twice, as when the destructor follows an
// explicit call.
void DetailStartLink::stop() {
    if (manager) manager->shutdown();
    setDetailStartServices({});
    manager.reset();
    if (signal) {
        signal->disconnect();
        signal->shutdown();
        // Queued events get 30 ms to run while the service still exists.
        settle(30);
        signal.reset();
    }
    proxy.stop();
}

size_t DetailStartLink::sentToPeer(uint32_t innerId) const {
    // Without this, zero connections would wrap the index below. A reconnect starts the count
    // afresh.
    if (proxy.connectionCount() == 0) return 0;
    const auto ids = proxy.innerIds(proxy.connectionCount() - 1);
    return static_cast<size_t>(std::count(ids.begin(), ids.end(), innerId));
}

}  // namespace vltest
