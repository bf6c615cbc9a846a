// The signalling service under a storm of link faults: four stand-in proxies
// whose client links are killed (FIN or RST after reading what had arrived),
// stalled or reset every few hundred milliseconds on a seeded schedule, while
// a driver on the UI thread sends numbered requests whenever the service says
// it is connected: the save choice on the host route and the dequeue request
// on the business route, each carrying its number as its id.
//
// After the last fault the client must work on a live proxy within one
// detection and reconnect cycle and carry one last request. No number may
// arrive twice; every number sent arrives unless it went out on a link after
// that link's fault began; no service thread or client socket is left over.
//
//   signal_fault_run [--seconds=N] [gtest flags]   (60 s by default)
//   VL_FAULT_SEED=<seed> repeats a schedule (the seed is printed).
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "cloudgame_client.pb.h"
#include "cloudgame_host.pb.h"
#include "archive.pb.h"
#include "common/utils-win.h"
#include "platform/main_thread_dispatcher.h"
#include "service/event_service.h"
#include "service/signal-service.h"
#include "service/user-service.h"
#include "standin/business_api.h"
#include "standin/fault_driver.h"
#include "standin/signal_peer.h"
#include "standin/standin_server.h"
#include "support/api_settings.h"
#include "support/qt_pump.h"
#include "support/temp_data_dir.h"
#include "support/thread_names.h"
#include "support/fixed_biz_services.h"

namespace {

namespace pb = com::velarodn::proto;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using standin::FaultDriver;
using standin::SignalPeer;

int g_seconds = 60;
constexpr int64_t kUid = 20002;
constexpr size_t kProxies = 4;

// Counts the business layer's "send ok" lines written on the UI thread, so
// the driver knows whether the request it just made was handed to a link.
class SendOkCounter : public google::LogSink {
public:
    SendOkCounter() { google::AddLogSink(this); }
    ~SendOkCounter() override { google::RemoveLogSink(this); }
    void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&, const char* message,
              size_t length) override {
        if (!utils::isOnUiThread()) return;
        if (std::string_view(message, length).find("[TCP_SEND] ") == std::string_view::npos) return;
        if (std::string_view(message, length).find(" send ok, cmd=") != std::string_view::npos) ++m_ok;
    }
    uint64_t ok() const { return m_ok; }

private:
    uint64_t m_ok = 0;  // UI thread only
};

// Client sockets of this process connected to one of `ports`.
size_t clientSocketsTo(const std::set<uint16_t>& ports) {
    std::set<std::string> inodes;
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // header
    while (std::getline(tcp, line)) {
        std::istringstream in(line);
        std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
        in >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
        const auto colon = remote.find(':');
        if (colon == std::string::npos) continue;
        const auto port = static_cast<uint16_t>(std::stoul(remote.substr(colon + 1), nullptr, 16));
        if (ports.count(port)) inodes.insert("socket:[" + inode + "]");
    }
    size_t n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 0;
    while (dirent* e = readdir(dir)) {
        char target[256] = {};
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t len = readlink(path.c_str(), target, sizeof target - 1);
        if (len > 0 && inodes.count(std::string(target, static_cast<size_t>(len)))) ++n;
    }
    closedir(dir);
    return n;
}

struct Sent {
    int64_t number = 0;
    Clock::time_point at;  // when the call that queued it returned
    uint16_t proxyPort = 0;
    uint16_t localPort = 0;
};

// The number a request frame carries; none for any other frame.
std::optional<int64_t> numberOf(const SignalPeer::Frame& f) {
    if (!f.routed || !f.message) return std::nullopt;
    if (f.innerCmdId == pb::PROTOCOL_CHOOSE_ARCHIVE) {
        if (auto* m = dynamic_cast<const pb::ChooseArchive*>(f.message.get()))
            return std::strtoll(m->archiveid().c_str(), nullptr, 10);
    } else if (f.innerCmdId == pb::PROTOCOL_DEQUEUE_GAME_REQ) {
        if (auto* m = dynamic_cast<const pb::DequeueReq*>(f.message.get())) return m->game_id();
    }
    return std::nullopt;
}

TEST(SignalFaultRun, NumberedRequestsSurviveRandomFaults) {
    ASSERT_TRUE(utils::initUiMessageWindow());
    vltest::TempDir appData("vlfaultrun");
    vltest::ScopedEnv env("APPDATA", appData.path());
    standin::StandinServer server;
    ASSERT_TRUE(server.start()) << server.lastError();
    standin::BusinessApi api(server, "/api/");
    api.install();
    vltest::writeApiSettings({server.url("/api/"), server.url("/dev/"), false, "", ""});

    std::vector<std::unique_ptr<SignalPeer>> peers;
    std::vector<standin::BusinessApi::Proxy> list;
    std::map<uint16_t, size_t> peerOfPort;
    std::set<uint16_t> ports;
    for (size_t i = 0; i < kProxies; ++i) {
        peers.push_back(std::make_unique<SignalPeer>());
        ASSERT_TRUE(peers.back()->start());
        // Distinct round trips, so the probe has a favourite to lose.
        peers.back()->setPingEcho(SignalPeer::PingEcho(true, std::chrono::milliseconds(3 * i)));
        list.push_back({"127.0.0.1", peers.back()->port()});
        peerOfPort[peers.back()->port()] = i;
        ports.insert(peers.back()->port());
    }
    api.setProxyList(list);
    UserService::instance().set_current_uid(kUid);

    SignalServiceOptions options;
    options.timings.reconnectDelay = 150ms;
    // The client's own login period: it also bounds how long a link replaced
    // by a switch may take to write what was queued on it before it closes,
    // and a link's thread on a loaded machine under ThreadSanitizer has been
    // seen to need a second for that.
    options.timings.loginTimeout = 2000ms;
    options.timings.pingWaitStep = 20ms;
    options.timings.pingWaitSteps = 10;  // a Ping every 200 ms; a silent link is dead after ~600 ms
    options.timings.monitorPeriod = 500ms;
    options.timings.probe.window = 150ms;
    options.bizServices = vltest::fixedBizServices();
    options.loginCredentials = [] { return std::make_pair(kUid, std::string("tok-faultrun")); };
    // One detection (three silent checks) plus one reconnect: the delay, a
    // list fetch, a probe window and a login, with room for a loaded machine.
    const auto recoveryBound = options.timings.pingWaitStep * options.timings.pingWaitSteps *
                                   options.timings.heartbeatMissLimit +
                               options.timings.reconnectDelay + options.timings.probe.window +
                               options.timings.loginTimeout + 2000ms;

    auto service = std::make_unique<SignalService>(options);
    EventService::instance()->publishLoginEvent(0, "", kUid);
    ASSERT_TRUE(vltest::pumpUntil([&] { return service->isConnected(); }, 10000));

    std::mutex sentMutex;  // guards sent: appended on this thread, read on the fault driver's
    std::vector<Sent> sent;

    std::vector<SignalPeer*> raw;
    for (auto& p : peers) raw.push_back(p.get());
    FaultDriver::Options faultOptions;
    faultOptions.seed = FaultDriver::seedFromEnvironment();
    // A request handed over reaches the socket only when the link's own thread
    // writes it, which a loaded machine (or ThreadSanitizer) delays by up to
    // hundreds of milliseconds: a fault cuts its link only once every number
    // handed to that link before the fault has arrived (or a limit passed).
    faultOptions.delivered = [&](const FaultDriver::Fault& f) {
        std::set<int64_t> due;
        {
            std::lock_guard<std::mutex> lock(sentMutex);
            for (const Sent& s : sent) {
                if (s.proxyPort == peers[f.proxy]->port() && s.localPort == f.clientPort && s.at < f.at)
                    due.insert(s.number);
            }
        }
        if (!due.empty()) {
            for (const auto& frame : peers[f.proxy]->frames(f.conn))
                if (const auto n = numberOf(frame)) due.erase(*n);
        }
        return due.empty();
    };
    FaultDriver driver(raw, faultOptions);
    SendOkCounter sendOk;
    int64_t next = 1;

    // Hands one number to the link in service; false when it was refused.
    const auto sendNumber = [&](int64_t n) {
        auto client = service->tcpBiz().tcpClient();
        if (!client) return false;
        const uint64_t before = sendOk.ok();
        if (n % 2) {
            service->tcpBiz().doUseArchiveReq(n);
        } else {
            service->tcpBiz().doDequeueReq(static_cast<int32_t>(n));
        }
        if (sendOk.ok() == before) return false;
        // Stamped under the lock: once a fault has begun, the driver finds
        // every number stamped before it.
        std::lock_guard<std::mutex> lock(sentMutex);
        sent.push_back({n, Clock::now(), client->port(), client->localPort()});
        return true;
    };

    // Besides the faults, the client is asked every so often to move to
    // another proxy (a best list naming one other), so seamless switches meet
    // the faults too.
    size_t switches = 0;
    auto nextSwitch = Clock::now() + 1500ms;
    driver.start();
    const auto end = Clock::now() + std::chrono::seconds(g_seconds);
    while (Clock::now() < end) {
        vltest::pumpFor(5);
        if (service->isConnected()) sendNumber(next++);
        if (Clock::now() >= nextSwitch && service->status() == SignalService::CS_WORKKING) {
            const uint16_t current = service->currentProxyPort();
            const size_t from = peerOfPort.count(current) ? peerOfPort[current] : 0;
            api.setBestProxyList({list[(from + 1 + switches % (kProxies - 1)) % kProxies]});
            service->switchToBest();
            ++switches;
            nextSwitch = Clock::now() + 1500ms;
        }
    }
    driver.stop();
    const auto faults = driver.faults();
    ASSERT_FALSE(faults.empty());

    // Back at work within one detection and reconnect cycle, and a last
    // request arrives.
    const auto lastFault = faults.back().at;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(recoveryBound - (Clock::now() - lastFault));
    ASSERT_TRUE(vltest::pumpUntil([&] { return service->isConnected(); }, static_cast<int>(std::max<int64_t>(1, left.count()))))
        << "not working " << std::chrono::duration_cast<std::chrono::milliseconds>(recoveryBound).count()
        << " ms after the last fault";
    const int64_t last = next++;
    ASSERT_TRUE(sendNumber(last));

    // What arrived where: number -> times seen.
    const auto arrivedCounts = [&] {
        std::map<int64_t, int> seen;
        for (auto& peer : peers) {
            for (size_t c = 0; c < peer->connectionCount(); ++c) {
                for (const auto& f : peer->frames(c))
                    if (const auto n = numberOf(f)) ++seen[*n];
            }
        }
        return seen;
    };
    ASSERT_TRUE(vltest::pumpUntil([&] { return arrivedCounts().count(last) > 0; }, 5000)) << "the last request";

    // Stalled links are read to the end once the client has closed them.
    service->disconnect();
    service->shutdown();
    vlplatform::MainThreadDispatcher::instance().drain();
    for (auto& peer : peers) {
        for (size_t c = 0; c < peer->connectionCount(); ++c) peer->waitForClientClose(c, 100ms);
    }
    const auto seen = arrivedCounts();

    // A fault excuses the numbers that went out on its link after it began;
    // the driver let those handed over before it arrive before it cut the link.
    const auto excused = [&](const Sent& s) {
        for (const auto& f : faults) {
            if (peers[f.proxy]->port() != s.proxyPort || f.clientPort != s.localPort) continue;
            if (f.at <= s.at) return true;
        }
        return false;
    };
    size_t lost = 0, excusedCount = 0;
    for (const auto& [number, times] : seen) EXPECT_EQ(times, 1) << "number " << number << " arrived twice";
    for (const auto& s : sent) {
        if (seen.count(s.number)) continue;
        if (excused(s)) {
            ++excusedCount;
            continue;
        }
        ++lost;
        ADD_FAILURE() << "number " << s.number << " went out on 127.0.0.1:" << s.proxyPort << " (client port "
                      << s.localPort << ") before any fault of that link and never arrived";
    }
    std::map<std::string, int> kinds;
    for (const auto& f : faults) ++kinds[FaultDriver::kindName(f.kind)];
    std::printf("fault run: %d s, %zu faults (", g_seconds, faults.size());
    for (const auto& [k, n] : kinds) std::printf(" %s=%d", k.c_str(), n);
    std::printf(" ), %zu switches asked, %zu numbers sent, %zu arrived, %zu excused, %zu lost\n", switches,
                sent.size(), seen.size(), excusedCount, lost);
    EXPECT_GT(sent.size(), static_cast<size_t>(g_seconds)) << "the driver hardly ever found the link working";

    // Nothing of the service is left over.
    EXPECT_EQ(service->liveThreadCount(), 0u);
    for (const auto& name : vltest::threadNames()) EXPECT_NE(name.rfind("sig_", 0), 0u) << name;
    EXPECT_TRUE(vltest::pumpUntil([&] { return clientSocketsTo(ports) == 0; }, 5000))
        << clientSocketsTo(ports) << " client sockets to the proxies left open";
    service.reset();
    for (auto& peer : peers) peer->stop();
    server.stop();
    UserService::instance().set_current_uid(0);
}

}  // namespace

int main(int argc, char** argv) {
    vltest::setDefaultTestEnvironment();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0) g_seconds = std::max(1, std::atoi(argv[i] + 10));
    }
    return RUN_ALL_TESTS();
}
