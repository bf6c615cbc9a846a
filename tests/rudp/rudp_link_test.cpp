// rudp, two processes: a link in this process against the peer program (the
// other end), directly or through the stand-in UDP relay.
#include <arpa/inet.h>
#include <enet/enet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <ostream>
#include <random>
#include <thread>

#include "message_pattern.h"
#include "keelbase/log.h"
#include "recording_link.h"
#include "rudp/rudp_wire.h"
#include "rudp_test_config.h"
#include "standin/udp_relay.h"
#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using rudptest::RecordingLink;
using vlstandin::RelayDirection;
using vlstandin::RelayPathConfig;
using vlstandin::UdpRelay;

const std::string kPeer = RUDP_PEER_PATH;

std::string local(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

vltest::ProcessOptions peerArgs(std::vector<std::string> args) {
    vltest::ProcessOptions o = vltest::withArgs(std::move(args));
    o.timeout = std::chrono::milliseconds(120000);
    return o;
}

// The peer's bound port, from its "PEER PORT <n>" line. A sanitizer build's
// process on a loaded machine took over 5 s to get there: the wait has the
// room the bulk case gives the peer to start and join.
uint16_t peerPort(vltest::ChildProcess& peer) {
    if (!peer.waitForStderr("PEER PORT ", 30s)) return 0;
    peer.waitForStderr("\n", 1s);
    const std::string& err = peer.stderrSoFar();
    const size_t at = err.find("PEER PORT ");
    return static_cast<uint16_t>(std::stoul(err.substr(at + 10)));
}

// A listener written by hand: an ENet host on 127.0.0.1 with the link's
// checksum, for tests that need a remote doing what ours never does. Its
// port goes to *port; null when it cannot be made.
ENetHost* handListener(size_t peers, uint16_t* port) {
    if (enet_initialize() != 0) return nullptr;
    ENetAddress bindAddress;
    enet_address_set_host_ip(&bindAddress, "127.0.0.1");
    bindAddress.port = 0;
    ENetHost* host = enet_host_create(&bindAddress, peers, 2, 0, 0);
    if (host == nullptr) return nullptr;
    host->checksum = enet_crc32;  // as the link does: without it nothing gets in
    ENetAddress bound;
    if (enet_socket_get_address(host->socket, &bound) != 0) {
        enet_host_destroy(host);
        return nullptr;
    }
    *port = bound.port;
    return host;
}

// The data messages a link delivered, as text, in order.
class ReceivedText {
public:
    explicit ReceivedText(RecordingLink& link) {
        link.setDataHook([this](const char* data, int length) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_messages.emplace_back(data, static_cast<size_t>(length));
            m_lastAt = std::chrono::steady_clock::now();
        });
    }
    std::vector<std::string> messages() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    size_t count() const { return messages().size(); }
    // When the last message was delivered.
    std::chrono::steady_clock::time_point lastAt() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastAt;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_messages;
    std::chrono::steady_clock::time_point m_lastAt{};
};

class RudpLinkTest : public ::testing::Test {
protected:
    void SetUp() override { RudpManager::instance().setConfig(rudptest::fastConfig()); }
    // How long a link made now may take to come up: a join, the longest
    // back-off and one more join, as the manager's settings have them, plus
    // a margin for a loaded machine that holds either end for seconds.
    static std::chrono::milliseconds linkUpBound() {
        const rudp::RudpConfig c = RudpManager::instance().config();
        return 2 * c.joinTimeout + c.backoffMax + 10s;
    }
    void TearDown() override {
        if (m_listener != nullptr) enet_host_destroy(m_listener);
        RudpManager::instance().setConfig(rudp::RudpConfig{});
    }
    // A hand-written listener (handListener) that the fixture destroys after
    // the test's own links are gone, on every way out of the test.
    ENetHost* listen(size_t peers, uint16_t* port) {
        m_listener = handListener(peers, port);
        return m_listener;
    }

private:
    ENetHost* m_listener = nullptr;
};

// ---- bulk transfer ----------------------------------------------------------

struct BulkCase {
    const char* name;
    bool throughRelay;
    double lossPercent;
    double bitFlipPercent;  // datagrams that arrive with one bit inverted
};

class RudpBulkTest : public RudpLinkTest, public ::testing::WithParamInterface<BulkCase> {};

// 10,000 messages of 1 byte to 2 MiB from three threads of the peer arrive
// whole, ordered and byte-identical; at the same time this side sends 3,000
// back from three threads. A relay that alters datagrams changes nothing of
// that: each altered one is dropped and sent again.
TEST_P(RudpBulkTest, MessagesFromThreeThreadsArriveWholeAndInOrder) {
    const uint32_t perThread = 3334;  // 10,002 in all
    const uint32_t backPerThread = 1000;
    // Real link time-outs: the short ones of the other tests could end the
    // link (and the messages in flight with it) when a sanitizer build on a
    // busy machine stalls a side while the relay loses its retransmissions.
    rudp::RudpConfig config = rudptest::fastConfigWithRealLinkTimeouts();
    RudpManager::instance().setConfig(config);
    rudptest::Verifier verifier(11, 3, perThread);
    RecordingLink listener(false, "127.0.0.1:0");
    ASSERT_NE(listener.proxy(), nullptr);
    listener.setVerifier(&verifier);
    ASSERT_EQ(listener.join(), 0);
    const uint16_t port = listener.waitForPort();
    ASSERT_NE(port, 0);

    std::unique_ptr<UdpRelay> relay;
    uint16_t target = port;
    const BulkCase& c = GetParam();
    if (c.throughRelay) {
        relay = std::make_unique<UdpRelay>("127.0.0.1", port, 5);
        RelayPathConfig path;
        path.lossPercent = c.lossPercent;
        path.bitFlipPercent = c.bitFlipPercent;
        path.delay = 1ms;
        path.jitter = 1ms;
        path.reorderPercent = 2;
        path.duplicatePercent = 1;
        relay->configureBoth(path);
        target = relay->port();
    }
    vltest::ChildProcess peer(kPeer, peerArgs({"--role=client", "--server=" + local(target), "--seed=11",
                                               "--send-per-thread=" + std::to_string(perThread),
                                               "--expect-per-thread=" + std::to_string(backPerThread),
                                               "--link-timeout-ms=5000:15000"}));
    // The peer is a new process: under a sanitizer on a loaded machine it
    // can take seconds to start and join, and its join may time out on its
    // side just as this side takes it (the peer then joins again and this
    // side takes the newer join): the transfer starts once both ends have
    // the link, and from then on it is one link.
    ASSERT_TRUE(listener.waitFor(RUDP_CB_LINK_OK, 1, 30s)) << peer.stderrSoFar();
    ASSERT_TRUE(peer.waitForStderr("PEER EVENT 4", 30s)) << peer.stderrSoFar();
    const int linksAtStart = listener.count(RUDP_CB_LINK_OK);

    std::vector<std::thread> senders;
    for (uint32_t t = 0; t < 3; ++t) {
        senders.emplace_back([&, t] {
            const size_t limit = RudpManager::instance().config().queueLimitBytes;
            for (uint32_t seq = 0; seq < backPerThread; ++seq) {
                const std::vector<char> m = rudptest::makeMessage(11, t, seq);
                while (listener.proxy()->queuedBytes() + m.size() > limit / 2) std::this_thread::sleep_for(500us);
                ASSERT_EQ(listener.proxy()->send(m.data(), static_cast<int>(m.size())), static_cast<int>(m.size()));
            }
        });
    }
    for (auto& t : senders) t.join();

    // Each failed check shows the peer's side too: its link's log lines say
    // which end gave the link up, and why.
    const auto peerSide = [&] { return "\nthe peer's output:\n" + peer.stderrSoFar(); };
    EXPECT_TRUE(listener.waitUntil([&] { return verifier.complete() || !verifier.firstError().empty(); }, 90s))
        << verifier.received() << " received" << peerSide();
    EXPECT_EQ(verifier.firstError(), "") << peerSide();
    EXPECT_EQ(verifier.received(), 3u * perThread) << peerSide();
    EXPECT_TRUE(peer.waitForStderr("PEER VERIFIED " + std::to_string(3 * backPerThread), 60s)) << peerSide();
    EXPECT_EQ(peer.stderrSoFar().find("PEER BAD"), std::string::npos) << peerSide();
    EXPECT_EQ(listener.count(RUDP_CB_LINK_LOST), 0) << peerSide();
    EXPECT_EQ(listener.count(RUDP_CB_LINK_OK), linksAtStart) << peerSide();  // one link all along
    if (relay) {
        // The relay really did its damage.
        const auto up = relay->counters(RelayDirection::ToServer);
        EXPECT_EQ(up.lost > 0, c.lossPercent > 0);
        EXPECT_EQ(up.flipped > 0, c.bitFlipPercent > 0);
        EXPECT_EQ(relay->counters(RelayDirection::ToClient).flipped > 0, c.bitFlipPercent > 0);
        EXPECT_GT(up.reordered, 0u);
        EXPECT_GT(up.duplicated, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, RudpBulkTest,
                         ::testing::Values(BulkCase{"Direct", false, 0, 0}, BulkCase{"ThroughLossyRelay", true, 5, 0},
                                           BulkCase{"ThroughBitFlippingRelay", true, 0, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// The verifier tells messages lost with a link (a later one arrives whole in
// their place) from a message cut short or altered, so a failure says which.
TEST(RudpVerifierTest, AGapIsLostAndABadMessageIsNamed) {
    const auto feed = [](rudptest::Verifier& v, uint32_t seq, size_t cutTo = 0) {
        std::vector<char> m = rudptest::makeMessage(11, 0, seq);
        if (cutTo != 0) m.resize(cutTo);
        v.onMessage(m.data(), static_cast<int>(m.size()));
    };
    // Message 7 is the schedule's 2 MiB one; 8 comes in its place.
    rudptest::Verifier bigLost(11, 3, 100);
    for (uint32_t seq = 0; seq < 7; ++seq) feed(bigLost, seq);
    ASSERT_EQ(rudptest::messageSize(11, 0, 7), rudptest::kTwoMiB);
    feed(bigLost, 8);
    EXPECT_EQ(bigLost.firstError(), "thread 0 message 7 lost: message 8 came whole in their place");
    // Message 3 is a single byte, which carries no sequence number.
    rudptest::Verifier shortAfterGap(11, 3, 100);
    feed(shortAfterGap, 0);
    ASSERT_EQ(rudptest::messageSize(11, 0, 3), 1u);
    feed(shortAfterGap, 3);
    EXPECT_EQ(shortAfterGap.firstError(), "thread 0 messages 1 to 2 lost: message 3 came whole in their place");
    // A message cut short is no loss.
    rudptest::Verifier cut(11, 3, 100);
    feed(cut, 0, 20);
    EXPECT_NE(cut.firstError().find("message 0: got 20 bytes"), std::string::npos) << cut.firstError();
    EXPECT_EQ(cut.firstError().find("lost"), std::string::npos) << cut.firstError();
}

// ---- who may join -----------------------------------------------------------

// A wrong token, appId or channel gets no link (4) and no data through within
// 2 s, on either side; the right one then joins the same listener.
TEST_F(RudpLinkTest, WrongCredentialsGetNoLinkAndNoData) {
    RecordingLink listener(false, "127.0.0.1:0", 1001, "room");
    ASSERT_EQ(listener.join("secret-token"), 0);
    const uint16_t port = listener.waitForPort();
    ASSERT_NE(port, 0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"wrong token", {"--token=guessed-token"}},
        {"wrong appId", {"--app=1002"}},
        {"wrong channel", {"--channel=other-room"}},
    };
    std::vector<std::unique_ptr<vltest::ChildProcess>> peers;
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--role=client", "--server=" + local(port), "--send-per-thread=20"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        peers.push_back(std::make_unique<vltest::ChildProcess>(kPeer, peerArgs(args)));
    }
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(listener.count(RUDP_CB_LINK_OK), 0);
    EXPECT_EQ(listener.count(RUDP_CB_DATA), 0);
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(peers[i]->stderrSoFar().find("PEER EVENT 4"), std::string::npos) << cases[i].name;

    // The right one: a new peer process starts, joins and sends its 60
    // messages, which a loaded sanitizer build took over 5 s to do.
    vltest::ChildProcess good(kPeer, peerArgs({"--role=client", "--server=" + local(port), "--send-per-thread=20"}));
    EXPECT_TRUE(listener.waitFor(RUDP_CB_LINK_OK, 1, 30s));
    EXPECT_TRUE(listener.waitFor(RUDP_CB_DATA, 60, 30s));
}

// A restarted client (a new process with the same credentials) replaces the
// joined one at once instead of waiting for the old link to time out.
TEST_F(RudpLinkTest, NewerValidJoinReplacesTheJoinedPeer) {
    // The old link would time out only after a minute, so a second link
    // within the wait below is the replacement, however slowly the new
    // process starts.
    rudp::RudpConfig config = rudptest::fastConfig();
    config.linkTimeoutMin = std::chrono::milliseconds(60000);
    config.linkTimeoutMax = std::chrono::milliseconds(120000);
    RudpManager::instance().setConfig(config);
    RecordingLink listener(false, "127.0.0.1:0");
    ASSERT_EQ(listener.join(), 0);
    const uint16_t port = listener.waitForPort();
    auto first = std::make_unique<vltest::ChildProcess>(kPeer, peerArgs({"--role=client", "--server=" + local(port)}));
    ASSERT_TRUE(listener.waitFor(RUDP_CB_LINK_OK, 1, linkUpBound()));
    first->sendSignal(SIGKILL);  // gone without a word
    first.reset();
    vltest::ChildProcess second(kPeer, peerArgs({"--role=client", "--server=" + local(port), "--send-per-thread=5"}));
    EXPECT_TRUE(listener.waitFor(RUDP_CB_LINK_OK, 2, 30s));
    EXPECT_TRUE(listener.waitFor(RUDP_CB_DATA, 15, 30s));
}

// ---- endpoints --------------------------------------------------------------

// The first relay of updateRelay wins over the server text on both sides: a
// listener whose server port is taken binds the relay's port instead, and a
// client whose server text leads nowhere connects to the relay.
TEST_F(RudpLinkTest, FirstRelayIsTheEndpoint) {
    const int taken = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t length = sizeof at;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&at), &length);
    const uint16_t takenPort = ntohs(at.sin_port);

    RecordingLink listener(false, local(takenPort));
    ASSERT_EQ(listener.join(), 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(listener.proxy()->boundPort(), 0);  // the bind failed, and nothing else broke
    RelayInfo relay;
    relay.relayHostText = "127.0.0.1";
    relay.relayPort16 = 0;  // any free port
    listener.proxy()->updateRelay({relay});
    const uint16_t port = listener.waitForPort();
    ASSERT_NE(port, 0);
    EXPECT_NE(port, takenPort);

    RecordingLink client(true, local(takenPort), 1001, "room", "8");  // a socket that never answers
    ASSERT_EQ(client.join(), 0);
    relay.relayPort16 = port;
    client.proxy()->updateRelay({relay});
    EXPECT_TRUE(client.waitFor(RUDP_CB_LINK_OK, 1, linkUpBound()));
    EXPECT_TRUE(listener.waitFor(RUDP_CB_LINK_OK, 1, linkUpBound()));
    ::close(taken);
}

// ---- ending a link ----------------------------------------------------------

// destroyRudp under traffic: no callback once it has returned, and the peer
// hears that we left (8), not a time-out.
TEST_F(RudpLinkTest, DestroyUnderTrafficEndsCallbacksAndPeerSeesLeave) {
    RecordingLink listener(false, "127.0.0.1:0");
    ASSERT_EQ(listener.join(), 0);
    const uint16_t port = listener.waitForPort();
    vltest::ChildProcess peer(kPeer, peerArgs({"--role=client", "--server=" + local(port), "--send-per-thread=1000000"}));
    ASSERT_TRUE(listener.waitFor(RUDP_CB_DATA, 300, 10s));
    listener.destroy();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(listener.callbacksAfterDestroy(), 0);
    EXPECT_TRUE(peer.waitForStderr("PEER EVENT 8", 3s)) << peer.stderrSoFar();
    EXPECT_EQ(peer.stderrSoFar().find("PEER EVENT 5"), std::string::npos);
}

// destroyRudp from the link's own callback returns without waiting for its own
// thread, and no callback follows.
TEST_F(RudpLinkTest, DestroyFromOwnCallbackDoesNotSelfJoin) {
    RecordingLink listener(false, "127.0.0.1:0");
    ASSERT_EQ(listener.join(), 0);
    const uint16_t port = listener.waitForPort();
    std::atomic<bool> destroyedInside{false};
    std::atomic<int> afterInside{0};
    RudpProxy* proxy = listener.proxy();
    listener.setDataHook([&](const char*, int) {
        if (destroyedInside.load()) {
            ++afterInside;
            return;
        }
        RudpManager::instance().destroyRudp(proxy);
        destroyedInside.store(true);
        // Calls from a callback queue and return; none of them waits.
        RudpManager::instance().leaveChannel(RudpGroupInfo{}, RUDP_MODE_RELIABLE);
    });
    vltest::ChildProcess peer(kPeer, peerArgs({"--role=client", "--server=" + local(port), "--send-per-thread=100000"}));
    ASSERT_TRUE(listener.waitUntil([&] { return destroyedInside.load(); }, 10s));
    std::this_thread::sleep_for(500ms);
    listener.forget();
    EXPECT_EQ(afterInside.load(), 0);
    EXPECT_EQ(listener.count(RUDP_CB_DATA), 1);  // only the message whose callback destroyed the link
    EXPECT_TRUE(peer.waitForStderr("PEER EVENT 8", 3s)) << peer.stderrSoFar();
}

// The remote leaving on purpose gives 8, not 5.
TEST_F(RudpLinkTest, RemoteLeaveGivesRemoteLeft) {
    RecordingLink listener(false, "127.0.0.1:0");
    ASSERT_EQ(listener.join(), 0);
    const uint16_t port = listener.waitForPort();
    vltest::ChildProcess peer(kPeer, peerArgs({"--role=client", "--server=" + local(port)}));
    ASSERT_TRUE(listener.waitFor(RUDP_CB_LINK_OK, 1, linkUpBound()));
    peer.sendSignal(SIGTERM);
    EXPECT_TRUE(listener.waitFor(RUDP_CB_REMOTE_LEFT, 1, 3s));
    EXPECT_EQ(listener.count(RUDP_CB_LINK_LOST), 0);
    EXPECT_EQ(peer.wait(5s).exitCode, 0);
}

// A process held still (stopped, or starved on a loaded machine) sends and
// acknowledges nothing, which the other end takes for a path that carries
// nothing: when a link ends, each end names its own longest service-thread
// pause on it, so such a hold shows as what it was.
TEST_F(RudpLinkTest, ALinkThatEndsNamesThisEndsLongestPause) {
    RudpManager::instance().setConfig(rudptest::fastConfigWithRealLinkTimeouts());
    RecordingLink listener(false, "127.0.0.1:0");
    ASSERT_EQ(listener.join(), 0);
    const uint16_t port = listener.waitForPort();
    ASSERT_NE(port, 0);
    vltest::ChildProcess peer(kPeer, peerArgs({"--role=client", "--server=" + local(port), "--link-timeout-ms=5000:15000"}));
    // The peer is a new process: as in the bulk case, room for it to start
    // and join on a loaded machine.
    ASSERT_TRUE(peer.waitForStderr("PEER EVENT 4", 30s)) << peer.stderrSoFar();
    const auto held = 1500ms;
    ASSERT_TRUE(peer.sendSignal(SIGSTOP));
    // The stop takes effect a moment after the signal: the hold starts once
    // the kernel shows the process stopped.
    const auto stopped = [&] {
        std::ifstream stat("/proc/" + std::to_string(peer.pid()) + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t paren = line.rfind(')');
        return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'T';
    };
    const auto stopLimit = std::chrono::steady_clock::now() + 10s;
    while (!stopped() && std::chrono::steady_clock::now() < stopLimit) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(stopped());
    std::this_thread::sleep_for(held);
    peer.sendSignal(SIGCONT);
    std::this_thread::sleep_for(300ms);  // the peer's thread goes round again
    listener.destroy();                  // the peer's link ends: it was told we left
    const std::string pauseLine = "this thread's longest pause on the link ";
    ASSERT_TRUE(peer.waitForStderr(pauseLine, 10s)) << peer.stderrSoFar();
    const std::string out = peer.stderrSoFar();
    long pauseMs = 0;
    ASSERT_EQ(std::sscanf(out.c_str() + out.find(pauseLine) + pauseLine.size(), "%ld ms", &pauseMs), 1) << out;
    EXPECT_GE(pauseMs, held.count()) << out;
    peer.sendSignal(SIGTERM);
    EXPECT_EQ(peer.wait(10s).exitCode, 0);
}

// ---- reports and link loss through the relay ---------------------------------

class RudpRelayTest : public RudpLinkTest {
protected:
    void startPeerAndRelay(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--role=listen", "--server=127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        m_peer = std::make_unique<vltest::ChildProcess>(kPeer, peerArgs(args));
        const uint16_t port = peerPort(*m_peer);
        ASSERT_NE(port, 0) << m_peer->stderrSoFar();
        m_relay = std::make_unique<UdpRelay>("127.0.0.1", port, 9);
    }
    std::unique_ptr<vltest::ChildProcess> m_peer;
    std::unique_ptr<UdpRelay> m_relay;
};

// Reports come each interval and make sense; the round trip follows the
// relay's delay up and down.
TEST_F(RudpRelayTest, ReportsAreSaneAndRttFollowsTheRelayDelay) {
    ASSERT_NO_FATAL_FAILURE(startPeerAndRelay());
    RelayPathConfig path;
    path.delay = 20ms;
    m_relay->configureBoth(path);
    RecordingLink client(true, local(m_relay->port()));
    client.proxy()->setMinBw(68750);
    ASSERT_EQ(client.join(), 0);
    ASSERT_TRUE(client.waitFor(RUDP_CB_LINK_OK, 1, linkUpBound()));

    std::atomic<bool> sending{true};
    std::thread traffic([&] {
        const std::vector<char> m(1000, 'x');
        while (sending.load()) {
            client.proxy()->send(m.data(), static_cast<int>(m.size()));
            std::this_thread::sleep_for(5ms);
        }
    });
    auto rttWithin = [&](int low, int high) {
        return client.waitUntil([&] {
            const int rtt = client.lastNetwork().rtt;
            return rtt >= low && rtt <= high;
        }, 4s);
    };
    EXPECT_TRUE(rttWithin(30, 80)) << client.lastNetwork().rtt;
    path.delay = 80ms;
    m_relay->configureBoth(path);
    EXPECT_TRUE(rttWithin(140, 260)) << client.lastNetwork().rtt;
    sending.store(false);
    traffic.join();

    // One report of each kind per 200 ms (loosely: the machine may be busy).
    const int before = client.count(RUDP_CB_NETWORK_REPORT);
    std::this_thread::sleep_for(1s);
    const int perSecond = client.count(RUDP_CB_NETWORK_REPORT) - before;
    EXPECT_GE(perSecond, 3);
    EXPECT_LE(perSecond, 6);
    EXPECT_EQ(client.badReports(), 0);
    const std::vector<uint32_t> rates = client.bandwidths();
    EXPECT_EQ(rates.size(), static_cast<size_t>(client.count(RUDP_CB_NETWORK_REPORT)));
    for (uint32_t rate : rates) EXPECT_GE(rate, 68750u);
    const rudptest::NetworkReport net = client.lastNetwork();
    EXPECT_GE(net.loss, 0);
    EXPECT_LE(net.loss, 100);
    EXPECT_GE(net.congestion, 0);
    EXPECT_LE(net.congestion, 2);
    const std::vector<udp_link_info> links = client.lastLinks();
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].ip, "127.0.0.1");
    EXPECT_EQ(links[0].port, m_relay->port());
    EXPECT_GE(links[0].rtt, 0);
}

// A black hole ends the link (5); once it lifts the client gets back in (4)
// and data flows again.
TEST_F(RudpRelayTest, BlackHoleLosesTheLinkAndRecoveryRejoins) {
    ASSERT_NO_FATAL_FAILURE(startPeerAndRelay({"--expect-per-thread=1", "--expect-threads=1"}));
    RecordingLink client(true, local(m_relay->port()));
    ASSERT_EQ(client.join(), 0);
    ASSERT_TRUE(client.waitFor(RUDP_CB_LINK_OK, 1, linkUpBound()));
    m_relay->setBlackHole(true);
    // The link ends within its 1.5 s time-out; the waits are long because a
    // loaded machine can stall either side for seconds.
    EXPECT_TRUE(client.waitFor(RUDP_CB_LINK_LOST, 1, 15s));
    EXPECT_TRUE(m_peer->waitForStderr("PEER EVENT 5", 15s)) << m_peer->stderrSoFar();
    m_relay->setBlackHole(false);
    EXPECT_TRUE(client.waitFor(RUDP_CB_LINK_OK, 2, 15s));
    EXPECT_EQ(client.linkEvents(), (std::vector<int>{4, 5, 4}));
    const std::vector<char> m = rudptest::makeMessage(1, 0, 0);
    client.proxy()->send(m.data(), static_cast<int>(m.size()));
    EXPECT_TRUE(m_peer->waitForStderr("PEER VERIFIED 1", 15s)) << m_peer->stderrSoFar();
}

// ENet takes a disconnect that asks for an acknowledgement by dropping the
// peer's channels and waiting to send the acknowledgement, which it never
// sends for one in a datagram without the sent time. Such a datagram (an
// altered one, on a path without the checksum) left the client's peer in
// that wait for good: every send refused, nothing answered, and neither a
// time-out nor an event of ENet's to end the link. The link is reset and
// joined again, and data flows on the new one.
TEST_F(RudpRelayTest, ADisconnectENetNeverEndsIsResetAndJoinedAgain) {
    rudp::RudpConfig config = rudptest::fastConfig();
    config.checksum = false;
    RudpManager::instance().setConfig(config);
    RecordingLink listener(false, "127.0.0.1:0");
    ASSERT_NE(listener.proxy(), nullptr);
    ASSERT_EQ(listener.join(), 0);
    const uint16_t port = listener.waitForPort();
    ASSERT_NE(port, 0);
    UdpRelay relay("127.0.0.1", port, 17);
    RecordingLink client(true, local(relay.port()));
    ASSERT_EQ(client.join(), 0);
    ASSERT_TRUE(client.waitFor(RUDP_CB_LINK_OK, 1, 15s));
    const std::vector<char> m(100, 'a');
    client.proxy()->send(m.data(), static_cast<int>(m.size()));
    ASSERT_TRUE(listener.waitFor(RUDP_CB_DATA, 1, 15s));

    relay.rewriteNext(RelayDirection::ToClient, [](const std::vector<uint8_t>& real) {
        // The real header's peer and session, without its flags (no sent
        // time); one command: a disconnect asking to be acknowledged, on no
        // channel, with a zero sequence number and zero data.
        const uint16_t word = static_cast<uint16_t>((real.at(0) << 8 | real.at(1)) & ~ENET_PROTOCOL_HEADER_FLAG_MASK);
        std::vector<uint8_t> out = {static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word & 0xff),
                                    ENET_PROTOCOL_COMMAND_DISCONNECT | ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE, 0xff};
        out.resize(out.size() + 2 + 4, 0);  // reliable sequence number, data
        return out;
    });
    EXPECT_TRUE(client.waitFor(RUDP_CB_LINK_LOST, 1, 15s)) << "the link was never ended";
    ASSERT_TRUE(client.waitFor(RUDP_CB_LINK_OK, 2, 15s));
    client.proxy()->send(m.data(), static_cast<int>(m.size()));
    EXPECT_TRUE(listener.waitUntil([&] { return listener.count(RUDP_CB_DATA) >= 2; }, 15s));
}

// The receive-stall rule counts only a channel that is stuck. A 2 MiB message
// crossing a slow path takes three times the rule's period with nothing
// delivered meanwhile, and the link then stays quiet for longer than the
// period (the silence rule, which ends a stream that stops dead, is off
// here: this sender stops for good): neither resets the link. A rule that watched deliveries alone, not
// the pieces of the message arriving, reset this link two seconds in.
TEST_F(RudpRelayTest, ASlowLargeMessageAndAQuietLinkAreNoStall) {
    // The relay's bottleneck queue drops pieces, and its queueing stretches
    // the round trip and so ENet's retransmission back-off. With the short
    // time-outs of the other tests ENet itself could give the link up on a
    // loaded machine; the real ones on both ends leave only the stall rule.
    rudp::RudpConfig config = rudptest::fastConfigWithRealLinkTimeouts();
    config.receiveStallTimeout = std::chrono::milliseconds(2000);
    config.receiveSilenceTimeout = std::chrono::milliseconds(0);
    // The peer sends as soon as it has taken the join: a join answer later
    // than the short join time-out (a sanitizer build on two busy cores) had
    // the client join again, and what the peer sent on the first link was
    // lost with it, so the check below saw a stream starting mid-way.
    config.joinTimeout = rudp::RudpConfig{}.joinTimeout;
    RudpManager::instance().setConfig(config);
    // The peer's messages 0 to 9; message 7 is the 2 MiB one.
    ASSERT_NO_FATAL_FAILURE(
        startPeerAndRelay({"--send-per-thread=10", "--send-threads=1", "--link-timeout-ms=5000:15000"}));
    ASSERT_EQ(rudptest::messageSize(1, 0, 7), rudptest::kTwoMiB);
    RelayPathConfig slow;
    slow.rateBytesPerSec = 350'000;  // some six seconds for everything
    m_relay->configure(RelayDirection::ToClient, slow);
    rudptest::Verifier verifier(1, 1, 10);
    RecordingLink client(true, local(m_relay->port()));
    client.setVerifier(&verifier);
    ASSERT_EQ(client.join(), 0);
    ASSERT_TRUE(client.waitFor(RUDP_CB_LINK_OK, 1, linkUpBound()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.waitUntil([&] { return verifier.complete() || !verifier.firstError().empty(); }, 60s))
        << verifier.received() << " received";
    EXPECT_EQ(verifier.firstError(), "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * config.receiveStallTimeout) << "the path was not slow";
    std::this_thread::sleep_for(config.receiveStallTimeout + 1s);
    EXPECT_EQ(client.linkEvents(), std::vector<int>({RUDP_CB_LINK_OK}));
}

// ---- loss and the receive-stall rule ------------------------------------------

// The link's log lines while it lives (the base library's sink).
class LinkLog : public RV::Logger {
public:
    LinkLog() { RV::Log::setLogger(this); }
    ~LinkLog() override { RV::Log::setLogger(nullptr); }
    LinkLog(const LinkLog&) = delete;
    LinkLog& operator=(const LinkLog&) = delete;
    void log(const char*, RV::LogLevel, std::string& message, uint8_t headerLength, long) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.emplace_back(message.c_str() + std::min<size_t>(headerLength, std::strlen(message.c_str())));
        m_times.push_back(std::chrono::steady_clock::now());
    }
    std::vector<std::string> containing(const std::string& needle) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        for (const std::string& line : m_lines)
            if (line.find(needle) != std::string::npos) out.push_back(line);
        return out;
    }
    // When each of those lines was logged.
    std::vector<std::chrono::steady_clock::time_point> timesOf(const std::string& needle) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::chrono::steady_clock::time_point> out;
        for (size_t i = 0; i < m_lines.size(); ++i)
            if (m_lines[i].find(needle) != std::string::npos) out.push_back(m_times[i]);
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::vector<std::chrono::steady_clock::time_point> m_times;
};

constexpr char kStallLine[] = "rudp: receive stalled: ";

// Log lines, one to a line, for a failure message.
std::string lines(const std::vector<std::string>& all) {
    std::string out;
    for (const std::string& line : all) out += "\n  " + line;
    return out;
}

// The size of each message the hand-written listener holds behind its gap.
constexpr size_t kHeldBytes = 1000;

// The figures of a reset line: the wait, the bytes held and the round trip;
// false when the line does not carry them.
bool stallFigures(const std::string& line, long* waitMs, long* bytes, long* rttMs) {
    const size_t at = line.find("without moving for ");
    if (at == std::string::npos) return false;
    return std::sscanf(line.c_str() + at, "without moving for %ld ms (%ld bytes waiting, round trip %ld ms", waitMs,
                       bytes, rttMs) == 3;
}

// Messages of one fixed size from the peer's sender threads, checked as they
// come: each whole and byte-identical, each thread's in order. A reset may
// lose what was in flight, so a thread may skip ahead, never back. Also the
// longest time between two deliveries once the first has come.
class StreamCheck {
public:
    StreamCheck(uint32_t seed, uint32_t threads, size_t size) : m_seed(seed), m_size(size), m_last(threads, -1) {}
    void onMessage(const char* data, int length) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_lastAt != std::chrono::steady_clock::time_point{}) m_longestGap = std::max(m_longestGap, now - m_lastAt);
        m_lastAt = now;
        uint32_t head[2] = {0, 0};
        if (static_cast<size_t>(length) != m_size) return fail("a message of " + std::to_string(length) + " bytes");
        std::memcpy(head, data, sizeof head);
        if (head[0] >= m_last.size()) return fail("unknown sender thread " + std::to_string(head[0]));
        if (static_cast<int64_t>(head[1]) <= m_last[head[0]])
            return fail("thread " + std::to_string(head[0]) + " message " + std::to_string(head[1]) + " after " +
                        std::to_string(m_last[head[0]]));
        const std::vector<char> expected = rudptest::makeMessage(m_seed, head[0], head[1], m_size);
        if (std::memcmp(expected.data(), data, m_size) != 0)
            return fail("thread " + std::to_string(head[0]) + " message " + std::to_string(head[1]) + " differs");
        m_last[head[0]] = head[1];
        ++m_received;
    }
    std::string firstError() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_error;
    }
    uint64_t received() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    std::chrono::steady_clock::time_point lastDelivery() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastAt;
    }
    std::chrono::steady_clock::duration longestGap() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_longestGap;
    }

private:
    void fail(const std::string& what) {
        if (m_error.empty()) m_error = what;
    }
    const uint32_t m_seed;
    const size_t m_size;
    mutable std::mutex m_mutex;
    std::vector<int64_t> m_last;
    uint64_t m_received = 0;
    std::string m_error;
    std::chrono::steady_clock::time_point m_lastAt{};
    std::chrono::steady_clock::duration m_longestGap{};
};

struct LossyCase {
    const char* name;
    double percent;  // loss, duplication and reordering, each way
    // The rule's period; a reset is allowed (and must then bring the stream
    // back) only where it is short against ENet's retransmission at this loss.
    std::chrono::milliseconds stallTimeout;
    bool resetsAllowed;
    uint32_t perThread;
    uint32_t sendIntervalMs;  // the peer's pace per sender thread; 0: as fast as the link takes
};

class RudpLossyPathTest : public RudpRelayTest, public ::testing::WithParamInterface<LossyCase> {};

// ENet sends a lost piece again on a timer that doubles after every try, so a
// piece lost a few times in a row holds everything behind it. At 5 % and 10 %
// loss, duplication and reordering each way that never lasts the rule's
// period: no reset, no link loss, and every message arrives whole and in
// order. At 20 % it can: then every link loss is the rule's reset, each
// followed by a link-up, and the stream, paced over some twenty seconds, goes
// on whole and in order with nothing but what was in flight lost. Each reset
// line's own figures bound the rule: the wait since the channel last moved is
// at least the period (here one second) and under 8 s, so the rule acted soon
// after its period and not after ENet's back-off (20 s and more, with real
// link time-outs on both ends), and it held bytes; a stream that stopped
// dead with nothing held (the remote's one piece in flight lost again and
// again) is the silence rule's reset, after its own period. The longest stretch
// without a delivery is printed, not bounded: besides the rule's wait it
// holds the re-join and the peer's pace, which a loaded machine stretches.
TEST_P(RudpLossyPathTest, LossIsResetOnlyWhenTheChannelStandsStill) {
    const LossyCase& c = GetParam();
    const size_t size = 3000;  // three pieces a message
    rudp::RudpConfig config = rudptest::fastConfigWithRealLinkTimeouts();
    config.receiveStallTimeout = c.stallTimeout;
    config.joinTimeout = rudp::RudpConfig{}.joinTimeout;
    RudpManager::instance().setConfig(config);
    LinkLog log;
    // The peer sends once this end has the link: a join answer later than
    // the join time-out (a sanitizer build on two busy cores, 3 s seen) has
    // the client join again by design, and what the peer had sent on the
    // first link is lost with it.
    ASSERT_NO_FATAL_FAILURE(startPeerAndRelay({"--send-per-thread=" + std::to_string(c.perThread),
                                               "--send-size=" + std::to_string(size),
                                               "--send-interval-ms=" + std::to_string(c.sendIntervalMs),
                                               "--link-timeout-ms=5000:15000", "--send-on-signal"}));
    rudptest::Verifier verifier(1, 3, c.perThread, size);
    StreamCheck stream(1, 3, size);
    RecordingLink client(true, local(m_relay->port()));
    client.setDataHook([&](const char* data, int length) { stream.onMessage(data, length); });
    if (!c.resetsAllowed) client.setVerifier(&verifier);
    // Each failed check shows both sides: the link's own lines and the
    // peer's say which end stopped the stream, and whether either end's
    // thread was held meanwhile.
    const auto bothSides = [&] {
        return "\nthe link's lines:" + lines(log.containing("rudp: ")) + "\nthe peer's output:\n" +
               m_peer->stderrSoFar();
    };
    ASSERT_EQ(client.join(), 0);
    // A join that gets no answer (a peer just started, on a loaded machine)
    // is given up at the join time-out and tried again after the back-off:
    // two tries, with room for a loaded machine.
    ASSERT_TRUE(client.waitFor(RUDP_CB_LINK_OK, 1, 2 * config.joinTimeout + config.backoffMax + 10s)) << bothSides();
    RelayPathConfig lossy;
    lossy.lossPercent = c.percent;
    lossy.duplicatePercent = c.percent;
    lossy.reorderPercent = c.percent;
    lossy.delay = 1ms;
    lossy.jitter = 1ms;
    m_relay->configureBoth(lossy);
    // The peer took the join this end has the answer to (a join given up
    // before is replaced at the peer by the next), so the stream goes on one
    // link from its first message.
    ASSERT_TRUE(m_peer->sendSignal(SIGUSR1));

    // The peer has sent everything once its queue is empty: acknowledged,
    // or thrown away with the link a reset ended.
    const std::string sent = "PEER SENT " + std::to_string(3 * c.perThread);
    EXPECT_TRUE(client.waitUntil(
        [&] { return m_peer->waitForStderr(sent, 20ms) || !stream.firstError().empty(); }, 150s))
        << stream.received() << " received" << bothSides();
    const auto endOfStream = std::chrono::steady_clock::now();
    if (!c.resetsAllowed) {
        EXPECT_TRUE(client.waitUntil([&] { return verifier.complete() || !verifier.firstError().empty(); }, 10s));
    }
    EXPECT_EQ(stream.firstError(), "") << bothSides();
    const std::vector<std::string> resets = log.containing(kStallLine);
    const std::vector<int> events = client.linkEvents();
    const auto longestGap = std::max(stream.longestGap(), endOfStream - stream.lastDelivery());
    std::printf("%s: %llu messages, %zu resets, longest gap %lld ms\n", c.name,
                static_cast<unsigned long long>(stream.received()), resets.size(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count()));
    if (!c.resetsAllowed) {
        EXPECT_EQ(verifier.firstError(), "") << bothSides();
        EXPECT_TRUE(verifier.complete()) << verifier.received() << " received" << bothSides();
        EXPECT_EQ(events, std::vector<int>({RUDP_CB_LINK_OK})) << bothSides();
        EXPECT_TRUE(resets.empty()) << bothSides();
    } else {
        // Every loss was the rule's reset, each followed by a new link-up
        // (the last reset may have ended the stream: its link-up may follow,
        // once the re-join has had its longest wait).
        EXPECT_TRUE(client.waitUntil(
            [&] { return client.count(RUDP_CB_LINK_OK) > client.count(RUDP_CB_LINK_LOST); },
            config.linkTimeoutMax + config.joinTimeout + 5s))
            << bothSides();
        const std::vector<std::string> resets = log.containing(kStallLine);
        const std::vector<int> events = client.linkEvents();
        std::vector<int> expected = {RUDP_CB_LINK_OK};
        for (size_t i = 0; i < resets.size(); ++i) {
            expected.push_back(RUDP_CB_LINK_LOST);
            expected.push_back(RUDP_CB_LINK_OK);
        }
        // A loss that is no reset of the rule's: the link's own lines and the
        // peer's say which end gave the link up, and why.
        EXPECT_EQ(events, expected) << resets.size() << " resets" << bothSides();
        for (const std::string& line : resets) {
            long waitMs = 0, bytes = 0, rttMs = 0;
            if (line.find("has taken nothing") != std::string::npos) {
                // The stream stopped dead, nothing held (the remote's one
                // piece in flight lost again and again): the silence rule.
                EXPECT_EQ(std::sscanf(line.c_str(), "rudp: receive stalled: the data channel has taken nothing "
                                                    "without moving for %ld ms",
                                      &waitMs),
                          1)
                    << line;
                // A link that carried less than a stream before it stopped
                // lengthens the next one's period: the line says which.
                const size_t at = line.find("silence period ");
                long periodMs = 0;
                ASSERT_NE(at, std::string::npos) << line;
                ASSERT_EQ(std::sscanf(line.c_str() + at, "silence period %ld ms", &periodMs), 1) << line;
                EXPECT_GE(periodMs, config.receiveSilenceTimeout.count()) << line;
                EXPECT_GE(waitMs, periodMs) << line;
                EXPECT_LT(waitMs, periodMs + 3000) << line;
                continue;
            }
            EXPECT_TRUE(stallFigures(line, &waitMs, &bytes, &rttMs)) << line;
            EXPECT_GE(waitMs, c.stallTimeout.count()) << line;
            // The rule acts soon after its period, not after ENet's back-off.
            EXPECT_LT(waitMs, 8000) << line;
            EXPECT_GT(bytes, 0) << line;
        }
    }
    // The relay really did its damage: each kind to the data on its way
    // here, and some to the way back. That carries only acknowledgements,
    // few enough on a loaded machine that 5 % of them can come to none of
    // one kind, so there the kinds are counted together.
    const vlstandin::RelayCounters toClient = m_relay->counters(RelayDirection::ToClient);
    const vlstandin::RelayCounters toServer = m_relay->counters(RelayDirection::ToServer);
    EXPECT_GT(toClient.lost, 0u);
    EXPECT_GT(toClient.duplicated, 0u);
    EXPECT_GT(toClient.reordered, 0u);
    EXPECT_GT(toServer.lost + toServer.duplicated + toServer.reordered, 0u);
}

// 1,800 pieces at 5 % and 10 % (three threads, 200 messages each) as fast as
// the link takes them; at 20 % a stream of twenty seconds, long enough that a
// piece lost many times in a row, and with it a reset, is likely.
INSTANTIATE_TEST_SUITE_P(Loss, RudpLossyPathTest,
                         ::testing::Values(LossyCase{"five", 5, std::chrono::milliseconds(5000), false, 200, 0},
                                           LossyCase{"ten", 10, std::chrono::milliseconds(5000), false, 200, 0},
                                           LossyCase{"twenty", 20, std::chrono::milliseconds(1000), true, 500, 40}),
                         [](const ::testing::TestParamInfo<LossyCase>& info) { return std::string(info.param.name); });

// The hand-written listener's answer to a join, and what it sends after it:
// on the first link one message, then a gap in the data channel's sequence
// that no resend will ever fill and the held messages behind it; on a later
// link one message.
void answerJoin(ENetPeer* peer, const rudp::Nonce& nonce, bool firstLink, int heldCount = 3,
                size_t heldBytes = kHeldBytes) {
    const std::vector<uint8_t> ack = rudp::encodeJoinAck(nonce);
    enet_peer_send(peer, 0, enet_packet_create(ack.data(), ack.size(), ENET_PACKET_FLAG_RELIABLE));
    if (firstLink) {
        const char first[] = "before the gap";
        enet_peer_send(peer, 1, enet_packet_create(first, sizeof first - 1, ENET_PACKET_FLAG_RELIABLE));
        ++peer->channels[1].outgoingReliableSequenceNumber;  // never sent: the gap
        const std::string held(heldBytes, 'h');
        for (int i = 0; i < heldCount; ++i)
            enet_peer_send(peer, 1, enet_packet_create(held.data(), held.size(), ENET_PACKET_FLAG_RELIABLE));
    } else {
        const char after[] = "after the reset";
        enet_peer_send(peer, 1, enet_packet_create(after, sizeof after - 1, ENET_PACKET_FLAG_RELIABLE));
    }
}

struct StuckCase {
    const char* name;
    int heldCount;
    size_t heldBytes;
    // The listener keeps one piece in flight on a path of 20 ms each way:
    // a large message arrives a piece every 40 ms.
    bool piecesOneByOne;
};

void PrintTo(const StuckCase& c, std::ostream* out) { *out << c.name; }

class RudpStuckChannelTest : public RudpLinkTest, public ::testing::WithParamInterface<StuckCase> {};

// Runs a hand-written listener's host until `done` or `limit`, handing each
// join it receives to `onJoin` and dropping everything else; `eachPass`,
// when given, runs before each look. True when `done`.
bool serveJoins(ENetHost* host, std::chrono::milliseconds limit, const std::function<bool()>& done,
                const std::function<void(ENetPeer*, const rudp::JoinRequest&)>& onJoin,
                const std::function<void()>& eachPass = {}) {
    ENetEvent event;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
        if (eachPass) eachPass();
        if (enet_host_service(host, &event, 5) <= 0 || event.type != ENET_EVENT_TYPE_RECEIVE) continue;
        rudp::ControlMessage join;
        const bool isJoin =
            event.channelID == 0 &&
            rudp::parseControl(event.packet->data, event.packet->dataLength, &join) == rudp::ParseResult::Ok &&
            join.kind == rudp::ControlKind::Join;
        enet_packet_destroy(event.packet);
        if (isJoin) onJoin(event.peer, join.join);
    }
    return done();
}

// A channel stuck for good: a listener written by hand sends one message,
// then skips a sequence number on the data channel and sends more. The
// client acknowledges what came and holds it behind the gap that no resend
// will ever fill, while pings keep the link alive. With its period at half a
// second and the real link time-outs, the rule resets the link soon after
// the channel stopped, says how long it waited, what it held and the round
// trip, and the link comes back and carries data again. A rule that waited
// much longer than its period (as long as ENet's back-off could run, 20 s
// here) fails the wait below. Pieces of a large message arriving slowly
// behind the gap (a piece every 40 ms, some six seconds for them all) bring
// no delivery nearer and are no movement: a rule that waited for the last of
// them fails the time to the reset.
TEST_P(RudpStuckChannelTest, AStuckChannelIsResetWithinItsPeriod) {
    const StuckCase& c = GetParam();
    const auto period = std::chrono::milliseconds(500);
    rudp::RudpConfig config = rudptest::fastConfigWithRealLinkTimeouts();
    config.receiveStallTimeout = period;
    RudpManager::instance().setConfig(config);
    LinkLog log;

    uint16_t port = 0;
    ENetHost* listener = listen(4, &port);
    ASSERT_NE(listener, nullptr);
    UdpRelay relay("127.0.0.1", port, 3);
    if (c.piecesOneByOne) {
        RelayPathConfig slow;
        slow.delay = 20ms;
        relay.configureBoth(slow);
    }
    RecordingLink client(true, local(relay.port()));
    ReceivedText received(client);
    const auto receivedCount = [&] { return received.count(); };
    ASSERT_EQ(client.join(), 0);

    // The listener's loop: it answers every join and, for the first link,
    // makes the gap; for a later one, sends a message after the answer.
    int joins = 0;
    ENetPeer* firstPeer = nullptr;
    // ENet keeps at least one piece in flight whatever its window, and
    // widens the window again at the client's bandwidth notice.
    const auto narrowWindow = [&] {
        if (firstPeer != nullptr && c.piecesOneByOne) firstPeer->windowSize = 1;
    };
    const auto onJoin = [&](ENetPeer* peer, const rudp::JoinRequest& join) {
        if (joins == 0) firstPeer = peer;
        narrowWindow();
        answerJoin(peer, join.nonce, ++joins == 1, c.heldCount, c.heldBytes);
    };
    const auto serve = [&](std::chrono::milliseconds limit, const std::function<bool()>& done) {
        return serveJoins(listener, limit, done, onJoin, narrowWindow);
    };
    ASSERT_TRUE(serve(5s, [&] { return receivedCount() >= 1; }));
    const auto firstAt = std::chrono::steady_clock::now();
    // Sixteen periods: far more than the rule needs on a busy machine, far
    // less than ENet's own limits.
    EXPECT_TRUE(serve(8s, [&] { return client.count(RUDP_CB_LINK_LOST) >= 1; })) << "no reset";
    if (c.piecesOneByOne) {
        EXPECT_LT(std::chrono::steady_clock::now() - firstAt, 3s) << "the reset waited for the pieces behind the gap";
    }
    EXPECT_TRUE(serve(8s, [&] { return receivedCount() >= 2; })) << "no data after the reset";
    EXPECT_EQ(client.linkEvents(), std::vector<int>({RUDP_CB_LINK_OK, RUDP_CB_LINK_LOST, RUDP_CB_LINK_OK}));
    EXPECT_EQ(received.messages(), std::vector<std::string>({"before the gap", "after the reset"}));
    const std::vector<std::string> resets = log.containing(kStallLine);
    ASSERT_EQ(resets.size(), 1u);
    long waitMs = 0, bytes = 0, rttMs = -1;
    ASSERT_TRUE(stallFigures(resets[0], &waitMs, &bytes, &rttMs)) << resets[0];
    EXPECT_GE(waitMs, period.count());
    EXPECT_LT(waitMs, 8000);
    EXPECT_GE(bytes, static_cast<long>(c.heldCount * c.heldBytes)) << resets[0];
    EXPECT_GE(rttMs, 0);
    client.destroy();
}

INSTANTIATE_TEST_SUITE_P(
    Held, RudpStuckChannelTest,
    ::testing::Values(StuckCase{"SmallMessages", 3, kHeldBytes, false},
                      StuckCase{"ALargeMessageArrivingSlowly", 1, 200'000, true}),
    [](const ::testing::TestParamInfo<StuckCase>& info) { return std::string(info.param.name); });

struct SlowRepairCase {
    const char* name;
    std::chrono::milliseconds pathDelay;  // each way
    std::chrono::milliseconds period;     // the rule's
    // The gaps the listener makes one after the other, each filled this long
    // after it was made; an empty list: one gap, never filled.
    std::vector<std::chrono::milliseconds> fills;
};

void PrintTo(const SlowRepairCase& c, std::ostream* out) { *out << c.name; }

class RudpSlowRepairTest : public RudpLinkTest, public ::testing::WithParamInterface<SlowRepairCase> {};

// A path on which ENet mends a gap more slowly than the rule's period: the
// data behind a lost piece waits for its resend, which comes after the
// sender's round trip plus four times the variation. The hand-written
// listener makes a gap in the data channel, holds two messages behind it and
// fills it later, as ENet's own resend would; then the next gap, if any.
//  - LongRoundTrip: a round trip of 600 ms against a period of 300 ms, the
//    gap filled after 700 ms, as a piece lost once would be: the link is
//    kept.
//  - LongRoundTripLostTwice: the same path, the gap filled after 2.1 s, as
//    a piece lost twice in a row would be (two resend intervals, about
//    0.9 s each on this path, and half a round trip on the way): the link is
//    kept, since three of ENet's resend intervals had not passed.
//  - Stuck: the same path, the gap never filled: reset, once at least three
//    round trips have passed.
// A rule held to its period alone resets the first; one that waits two
// resend intervals resets the second.
TEST_P(RudpSlowRepairTest, AStallIsNotResetBeforeENetCouldMendIt) {
    const SlowRepairCase& c = GetParam();
    rudp::RudpConfig config = rudptest::fastConfigWithRealLinkTimeouts();
    config.receiveStallTimeout = c.period;
    RudpManager::instance().setConfig(config);
    LinkLog log;

    uint16_t port = 0;
    ENetHost* listener = listen(4, &port);
    ASSERT_NE(listener, nullptr);
    UdpRelay relay("127.0.0.1", port, 3);
    RelayPathConfig path;
    path.delay = c.pathDelay;
    relay.configureBoth(path);
    RecordingLink client(true, local(relay.port()));
    ReceivedText received(client);
    ASSERT_EQ(client.join(), 0);

    const std::string held(kHeldBytes, 'h');
    ENetPeer* peer = nullptr;
    size_t gaps = 0;  // made so far
    uint16_t gapSequence = 0;
    bool gapOpen = false;
    std::chrono::steady_clock::time_point fillAt{};
    // Skips a sequence number on the data channel (never sent until filled)
    // and sends two messages behind it.
    const auto makeGap = [&] {
        gapSequence = ++peer->channels[1].outgoingReliableSequenceNumber;
        for (int i = 0; i < 2; ++i)
            enet_peer_send(peer, 1, enet_packet_create(held.data(), held.size(), ENET_PACKET_FLAG_RELIABLE));
        if (gaps < c.fills.size()) fillAt = std::chrono::steady_clock::now() + c.fills[gaps];
        ++gaps;
        gapOpen = true;
    };
    const auto onJoin = [&](ENetPeer* joined, const rudp::JoinRequest& join) {
        if (peer != nullptr) return;  // a later link: the case has failed already
        peer = joined;
        const std::vector<uint8_t> ack = rudp::encodeJoinAck(join.nonce);
        enet_peer_send(peer, 0, enet_packet_create(ack.data(), ack.size(), ENET_PACKET_FLAG_RELIABLE));
        const char first[] = "before the gap";
        enet_peer_send(peer, 1, enet_packet_create(first, sizeof first - 1, ENET_PACKET_FLAG_RELIABLE));
        makeGap();
    };
    const auto eachPass = [&] {
        if (!gapOpen || gaps > c.fills.size() || std::chrono::steady_clock::now() < fillAt) return;
        // What ENet's resend would bring: the piece with the gap's number.
        ENetChannel& channel = peer->channels[1];
        const uint16_t next = channel.outgoingReliableSequenceNumber;
        channel.outgoingReliableSequenceNumber = static_cast<uint16_t>(gapSequence - 1);
        const char filled[] = "the gap";
        enet_peer_send(peer, 1, enet_packet_create(filled, sizeof filled - 1, ENET_PACKET_FLAG_RELIABLE));
        channel.outgoingReliableSequenceNumber = next;
        gapOpen = false;
    };
    const auto serve = [&](std::chrono::milliseconds limit, const std::function<bool()>& done) {
        return serveJoins(listener, limit, done, onJoin, eachPass);
    };
    ASSERT_TRUE(serve(10s, [&] { return received.count() >= 1; }));
    if (c.fills.empty()) {
        EXPECT_TRUE(serve(10s, [&] { return client.count(RUDP_CB_LINK_LOST) >= 1; })) << "no reset";
        const std::vector<std::string> resets = log.containing(kStallLine);
        ASSERT_EQ(resets.size(), 1u) << lines(resets);
        long waitMs = 0, bytes = 0, rttMs = 0;
        ASSERT_TRUE(stallFigures(resets[0], &waitMs, &bytes, &rttMs)) << resets[0];
        EXPECT_GE(rttMs, 500) << resets[0];
        EXPECT_GE(waitMs, 3 * rttMs) << resets[0];
        client.destroy();
        return;
    }
    std::vector<std::string> expected = {"before the gap"};
    for (size_t i = 0; i < c.fills.size(); ++i) {
        expected.insert(expected.end(), {"the gap", held, held});
        // The gap filled and what it held delivered; then the next gap.
        EXPECT_TRUE(serve(10s, [&] { return received.count() >= expected.size() || client.count(RUDP_CB_LINK_LOST) > 0; }));
        if (client.count(RUDP_CB_LINK_LOST) > 0) break;
        if (i + 1 < c.fills.size()) makeGap();
    }
    const std::vector<std::string> resets = log.containing(kStallLine);
    EXPECT_TRUE(resets.empty()) << "a path ENet was mending was reset:" << lines(resets);
    EXPECT_EQ(received.messages(), expected);
    EXPECT_EQ(client.linkEvents(), std::vector<int>({RUDP_CB_LINK_OK}));
    client.destroy();
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, RudpSlowRepairTest,
    ::testing::Values(SlowRepairCase{"LongRoundTrip", 300ms, 300ms, {700ms}},
                      SlowRepairCase{"LongRoundTripLostTwice", 300ms, 300ms, {2100ms}},
                      SlowRepairCase{"Stuck", 300ms, 300ms, {}}),
    [](const ::testing::TestParamInfo<SlowRepairCase>& info) { return std::string(info.param.name); });

struct HoldUpCase {
    const char* name;
    // The listener leaves a gap no resend fills, with data behind it; else
    // its stream simply stops.
    bool stuck;
    // Every datagram to the client in 0.6 s reaches it this much late,
    // landing from 0.2 s to 0.8 s after the stream stops (0: no hold-up).
    // The client pings once it has heard nothing for 200 ms, so late
    // acknowledgements of its pings are among them.
    std::chrono::milliseconds holdUp;
};

void PrintTo(const HoldUpCase& c, std::ostream* out) { *out << c.name; }

class RudpHoldUpTest : public RudpLinkTest, public ::testing::WithParamInterface<HoldUpCase> {};

// One hold-up of the path: ENet takes a round-trip sample from every
// acknowledgement, a late one for a ping that a resend already got answered
// included, so the client's estimate swells for a moment and is back at a
// few ms within seconds of fresh samples. A stream that stops dead while the
// remote answers pings, and a channel stuck on a piece that will never come,
// are reset within 8 s of the channel's last movement, which is what the
// rules measure (their 5 s and some 3 s for the round trip to come back),
// with production's periods, pings and time-outs, whatever the late samples
// said. The held datagrams land up to 0.8 s after the listener stops, so
// the stop is no measure. Rules that kept the largest estimate since the
// channel stopped waited 20 s after a hold-up of 4 s and 40 s after one of
// 8 s. A path whose round trip really is long keeps its link
// (Gaps/RudpSlowRepairTest).
TEST_P(RudpHoldUpTest, AStoppedStreamIsResetAsThePathIsNow) {
    const HoldUpCase& c = GetParam();
    rudp::RudpConfig config = rudptest::fastConfigWithRealLinkTimeouts();
    const rudp::RudpConfig production;
    config.pingInterval = production.pingInterval;
    config.receiveStallTimeout = production.receiveStallTimeout;
    config.receiveSilenceTimeout = production.receiveSilenceTimeout;
    RudpManager::instance().setConfig(config);
    LinkLog log;

    uint16_t port = 0;
    ENetHost* listener = listen(4, &port);
    ASSERT_NE(listener, nullptr);
    UdpRelay relay("127.0.0.1", port, 11);
    RecordingLink client(true, local(relay.port()));
    ReceivedText received(client);
    ASSERT_EQ(client.join(), 0);

    // The stream: a message every 20 ms from the link-up until the stop,
    // long enough for the hold-up's window to lie inside it.
    using SteadyClock = std::chrono::steady_clock;
    const std::string payload(kHeldBytes, 's');
    ENetPeer* peer = nullptr;
    SteadyClock::time_point stopAt{}, nextSend{}, holdFrom{}, holdUntil{};
    bool stopped = false, holding = false, held = false;
    int32_t longestRttMs = 0;
    const auto onJoin = [&](ENetPeer* joined, const rudp::JoinRequest& join) {
        const std::vector<uint8_t> ack = rudp::encodeJoinAck(join.nonce);
        enet_peer_send(joined, 0, enet_packet_create(ack.data(), ack.size(), ENET_PACKET_FLAG_RELIABLE));
        if (peer != nullptr) return;  // the link after the reset: the case is over
        peer = joined;
        const auto now = SteadyClock::now();
        nextSend = now;
        stopAt = now + c.holdUp + 1500ms;
        holdFrom = stopAt + 200ms - c.holdUp;
        holdUntil = holdFrom + 600ms;
    };
    const auto eachPass = [&] {
        if (peer == nullptr) return;
        const auto now = SteadyClock::now();
        longestRttMs = std::max(longestRttMs, client.lastNetwork().rtt);
        if (c.holdUp.count() > 0 && !held && !holding && now >= holdFrom) {
            RelayPathConfig late;
            late.delay = c.holdUp;
            relay.configure(RelayDirection::ToClient, late);
            holding = true;
        } else if (holding && now >= holdUntil) {
            relay.configure(RelayDirection::ToClient, RelayPathConfig());
            holding = false;
            held = true;
        }
        if (stopped) return;
        if (now >= stopAt) {
            stopped = true;
            if (c.stuck) {
                ++peer->channels[1].outgoingReliableSequenceNumber;  // never sent: the gap
                for (int i = 0; i < 2; ++i)
                    enet_peer_send(peer, 1,
                                   enet_packet_create(payload.data(), payload.size(), ENET_PACKET_FLAG_RELIABLE));
            }
            return;
        }
        for (; nextSend <= now; nextSend += 20ms)
            enet_peer_send(peer, 1, enet_packet_create(payload.data(), payload.size(), ENET_PACKET_FLAG_RELIABLE));
    };
    const auto serve = [&](std::chrono::milliseconds limit, const std::function<bool()>& done) {
        return serveJoins(listener, limit, done, onJoin, eachPass);
    };
    ASSERT_TRUE(serve(10s, [&] { return stopped; })) << "the stream never ran";
    const auto stoppedAt = SteadyClock::now();
    // The rules wait at most the link's longest time-out from the channel's
    // last movement, which the held datagrams bring up to 0.8 s after the
    // stop; the rest is room for a loaded machine.
    const auto resetBound = 800ms + config.linkTimeoutMax + 5s;
    const bool reset = serve(resetBound, [&] { return client.count(RUDP_CB_LINK_LOST) >= 1; });
    const std::vector<std::string> resets = log.containing(kStallLine);
    const std::vector<SteadyClock::time_point> resetTimes = log.timesOf(kStallLine);
    const auto msBetween = [](SteadyClock::time_point from, SteadyClock::time_point to) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
    };
    EXPECT_TRUE(reset) << "no reset within " << msBetween(stoppedAt, stoppedAt + resetBound)
                       << " ms of the stop; longest round trip reported " << longestRttMs << " ms" << lines(resets);
    if (c.holdUp.count() > 0) {
        // The late samples did swell the estimate (the reports come every
        // 200 ms, so they see a part of it).
        EXPECT_GE(longestRttMs, c.holdUp.count() / 10) << "the hold-up never showed in the round trip";
    }
    ASSERT_EQ(resets.size(), 1u) << lines(resets);
    EXPECT_NE(resets[0].find(c.stuck ? "held undeliverable data" : "has taken nothing"), std::string::npos)
        << resets[0];
    long waitMs = 0;
    ASSERT_EQ(std::sscanf(resets[0].substr(resets[0].find("without moving for ")).c_str(),
                          "without moving for %ld ms", &waitMs),
              1)
        << resets[0];
    // Not before the rule's own period, and within 8 s of the channel's
    // last movement, as the path is now.
    EXPECT_GE(waitMs, production.receiveStallTimeout.count()) << resets[0];
    EXPECT_LT(waitMs, 8000) << resets[0] << "; longest round trip reported " << longestRttMs << " ms";
    EXPECT_GE(received.count(), 10u);
    ASSERT_EQ(resetTimes.size(), 1u);
    std::printf("%s: reset after the channel stood %ld ms, %lld ms after the last delivery and %lld ms after the "
                "stop, longest round trip reported %d ms\n",
                c.name, waitMs, msBetween(received.lastAt(), resetTimes[0]), msBetween(stoppedAt, resetTimes[0]),
                longestRttMs);
    client.destroy();
}

INSTANTIATE_TEST_SUITE_P(
    Path, RudpHoldUpTest,
    ::testing::Values(HoldUpCase{"StoppedStream", false, 0ms}, HoldUpCase{"StoppedStreamAfter4s", false, 4000ms},
                      HoldUpCase{"StoppedStreamAfter8s", false, 8000ms}, HoldUpCase{"StuckChannel", true, 0ms},
                      HoldUpCase{"StuckChannelAfter4s", true, 4000ms}, HoldUpCase{"StuckChannelAfter8s", true, 8000ms}),
    [](const ::testing::TestParamInfo<HoldUpCase>& info) { return std::string(info.param.name); });

// Our own listener in this process with a relay in front of it; the test
// sets the relay's paths and joins its client through it. With 50 ms each
// way, a real round trip for ENet's resend intervals.
class RudpHeldResendTest : public RudpLinkTest {
protected:
    void startListenerAndRelay(const rudp::RudpConfig& config, uint32_t seed) {
        RudpManager::instance().setConfig(config);
        m_listener = std::make_unique<RecordingLink>(false, "127.0.0.1:0");
        ASSERT_EQ(m_listener->join(), 0);
        const uint16_t port = m_listener->waitForPort();
        ASSERT_NE(port, 0);
        m_relay = std::make_unique<UdpRelay>("127.0.0.1", port, seed);
        m_path.delay = 50ms;
    }
    // ENet starts from a round trip of 500 ms: a link's resend intervals
    // follow the path once its estimate has come down near the 100 ms.
    static void waitForThePathsRoundTrip(RecordingLink& link) {
        ASSERT_TRUE(link.waitUntil([&] { return link.lastNetwork().rtt > 0 && link.lastNetwork().rtt < 160; }, 10s))
            << link.lastNetwork().rtt;
    }
    std::unique_ptr<RecordingLink> m_listener;
    std::unique_ptr<UdpRelay> m_relay;
    RelayPathConfig m_path;
};

// One piece lost again and again on a path with a real round trip: ENet
// doubles its resend interval with each try, so after six losses the seventh
// try would go about 63 first intervals (ten seconds and more here) after
// the first, far past the other end's stall period. The link holds the
// interval at resendIntervalMax (300 ms here): the piece arrives within a
// few seconds, on the same link, and the sender's tries never drift apart.
TEST_F(RudpHeldResendTest, APieceLostAgainAndAgainIsTriedAtTheCappedInterval) {
    rudp::RudpConfig config = rudptest::fastConfigWithRealLinkTimeouts();
    config.resendIntervalMax = 300ms;
    ASSERT_NO_FATAL_FAILURE(startListenerAndRelay(config, 7));
    RecordingLink& listener = *m_listener;
    UdpRelay& relay = *m_relay;
    const std::string marker = "one piece lost again and again";
    relay.configure(RelayDirection::ToServer, m_path);
    m_path.marker = marker;
    m_path.markedLosses = 6;
    relay.configure(RelayDirection::ToClient, m_path);
    RecordingLink client(true, local(relay.port()));
    ReceivedText received(client);
    ASSERT_EQ(client.join(), 0);
    ASSERT_TRUE(listener.waitFor(RUDP_CB_LINK_OK, 1, 10s));
    ASSERT_NO_FATAL_FAILURE(waitForThePathsRoundTrip(listener));  // the sender's

    ASSERT_EQ(listener.proxy()->send(marker.data(), static_cast<int>(marker.size())), static_cast<int>(marker.size()));
    const bool arrived = client.waitUntil([&] { return received.count() >= 1; }, 12s);
    const std::vector<std::chrono::steady_clock::time_point> tries = relay.markerSightings(RelayDirection::ToClient);
    std::string gaps;
    long longestMs = 0;
    for (size_t i = 1; i < tries.size(); ++i) {
        const long gapMs = std::chrono::duration_cast<std::chrono::milliseconds>(tries[i] - tries[i - 1]).count();
        longestMs = std::max(longestMs, gapMs);
        gaps += " " + std::to_string(gapMs);
    }
    ASSERT_TRUE(arrived) << "tries" << tries.size() << ", ms apart:" << gaps;
    ASSERT_GE(tries.size(), 7u) << gaps;
    // Held at 300 ms: about 2 s. Doubling from 150 ms or more: 9 s or more.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(tries[6] - tries[0]).count(), 6000)
        << "ms apart:" << gaps;
    EXPECT_LT(longestMs, 2000) << "ms apart:" << gaps;
    EXPECT_EQ(received.messages(), std::vector<std::string>({marker}));
    EXPECT_EQ(client.linkEvents(), std::vector<int>({RUDP_CB_LINK_OK}));
    EXPECT_EQ(listener.count(RUDP_CB_LINK_LOST), 0);
    client.destroy();
}

// Held intervals must not hide a remote that has gone: a piece tried as
// often as ENet's doubling takes to reach its limit is at its limit, and
// ENet gives the link up once the tries have gone unanswered for
// linkTimeoutMin (0.8 s here), well before linkTimeoutMax (8 s), which
// would end a link whose held tries never reach the limit.
TEST_F(RudpHeldResendTest, ARemoteGoneSilentIsGivenUpWithHeldResendIntervals) {
    rudp::RudpConfig config = rudptest::fastConfig();
    config.linkTimeoutMax = 8s;
    config.resendIntervalMax = 200ms;
    ASSERT_NO_FATAL_FAILURE(startListenerAndRelay(config, 5));
    m_relay->configureBoth(m_path);
    RecordingLink client(true, local(m_relay->port()));
    ASSERT_EQ(client.join(), 0);
    ASSERT_TRUE(client.waitFor(RUDP_CB_LINK_OK, 1, 10s));
    ASSERT_NO_FATAL_FAILURE(waitForThePathsRoundTrip(client));

    m_relay->setBlackHole(true);
    const auto silentAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.waitFor(RUDP_CB_LINK_LOST, 1, 12s));
    const auto afterMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - silentAt).count();
    EXPECT_GE(afterMs, 800);
    EXPECT_LT(afterMs, 4000);
    client.destroy();
}

// Where the first command of an ENet datagram starts, from its first two
// bytes: our links' header (the sent time when flagged), then the checksum.
size_t enetCommandsAt(uint16_t headerWord) {
    return ((headerWord & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) ? sizeof(ENetProtocolHeader) : 2) + 4;
}

// Whether an ENet datagram carries a command of this kind.
bool carriesEnetCommand(const std::vector<uint8_t>& datagram, uint8_t kind) {
    if (datagram.size() < 2) return false;
    size_t at = enetCommandsAt(static_cast<uint16_t>(datagram[0] << 8 | datagram[1]));
    while (at + sizeof(ENetProtocolCommandHeader) <= datagram.size()) {
        const uint8_t command = datagram[at] & ENET_PROTOCOL_COMMAND_MASK;
        const size_t size = enet_protocol_command_size(command);
        if (size == 0 || at + size > datagram.size()) return false;
        if (command == kind) return true;
        // The payload that follows a send command.
        size_t lengthAt = 0;
        switch (command) {
        case ENET_PROTOCOL_COMMAND_SEND_RELIABLE: lengthAt = offsetof(ENetProtocolSendReliable, dataLength); break;
        case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE: lengthAt = offsetof(ENetProtocolSendUnreliable, dataLength); break;
        case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED: lengthAt = offsetof(ENetProtocolSendUnsequenced, dataLength); break;
        case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
        case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
            lengthAt = offsetof(ENetProtocolSendFragment, dataLength);
            break;
        default: break;
        }
        size_t payload = 0;
        if (lengthAt != 0) payload = static_cast<size_t>(datagram[at + lengthAt] << 8 | datagram[at + lengthAt + 1]);
        at += size + payload;
    }
    return false;
}

// The end that mostly receives sends little besides pings, one at a time,
// and ENet counts only their acknowledgements as answers: on a lossy path a
// ping's every try is lost now and then while the remote's stream arrives
// (about one twenty-second run in forty at 20 % loss each way). Here the
// relay loses every datagram of the client's that carries a ping. While the
// listener's stream comes, the link stays up past linkTimeoutMin (0.8 s)
// and ENet's limit of tries, which held resend intervals (200 ms) reach
// within about a second and a half. Once the stream stops, the ping still
// unanswered ends the link by ENet's own time-out within a few tries, long
// before linkTimeoutMax (8 s) and the silence rule (5 s).
TEST_F(RudpHeldResendTest, TheRemotesStreamAnswersPingsThePathLoses) {
    rudp::RudpConfig config = rudptest::fastConfig();
    config.linkTimeoutMax = 8s;
    config.resendIntervalMax = 200ms;
    ASSERT_NO_FATAL_FAILURE(startListenerAndRelay(config, 9));
    RecordingLink& listener = *m_listener;
    m_relay->configureBoth(m_path);
    LinkLog log;
    RecordingLink client(true, local(m_relay->port()));
    ReceivedText received(client);
    ASSERT_EQ(client.join(), 0);
    ASSERT_TRUE(client.waitFor(RUDP_CB_LINK_OK, 1, 10s));
    ASSERT_NO_FATAL_FAILURE(waitForThePathsRoundTrip(client));

    RelayPathConfig noPings = m_path;
    noPings.lose = [](const std::vector<uint8_t>& datagram) {
        return carriesEnetCommand(datagram, ENET_PROTOCOL_COMMAND_PING);
    };
    m_relay->configure(RelayDirection::ToServer, noPings);
    const auto streamFrom = std::chrono::steady_clock::now();
    size_t sent = 0;
    while (std::chrono::steady_clock::now() - streamFrom < 4s && client.count(RUDP_CB_LINK_LOST) == 0) {
        const std::string message = "frame " + std::to_string(sent++);
        ASSERT_EQ(listener.proxy()->send(message.data(), static_cast<int>(message.size())),
                  static_cast<int>(message.size()));
        std::this_thread::sleep_for(20ms);
    }
    const auto stoppedAt = std::chrono::steady_clock::now();
    EXPECT_EQ(client.count(RUDP_CB_LINK_LOST), 0)
        << "lost "
        << std::chrono::duration_cast<std::chrono::milliseconds>(stoppedAt - streamFrom).count()
        << " ms into the stream:" << lines(log.containing("rudp: "));
    EXPECT_GT(m_relay->counters(RelayDirection::ToServer).lost, 0u) << "no ping was lost";

    ASSERT_TRUE(client.waitFor(RUDP_CB_LINK_LOST, 1, 10s));
    const auto afterMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stoppedAt).count();
    EXPECT_LT(afterMs, 3000) << lines(log.containing("rudp: "));
    EXPECT_EQ(log.containing("rudp: ENet gave the link up").size(), 1u) << lines(log.containing("rudp: "));
    EXPECT_TRUE(log.containing(kStallLine).empty()) << lines(log.containing(kStallLine));
    EXPECT_EQ(listener.count(RUDP_CB_LINK_LOST), 0);
    EXPECT_GE(received.count(), sent * 9 / 10);
    client.destroy();
}

// What the hand-written listener sends on each link after the first.
enum class LaterLinks {
    Nothing,          // only the join answer
    OneMessage,       // the answer and one message, then nothing
    TwoMessages,      // the answer and two messages, then nothing
    OneNowAndThen,    // one message every six periods, on whichever link is up
    AStreamThatStops  // a message every 20 ms for 1.5 periods, then nothing
};

struct QuietLinkCase {
    const char* name;
    LaterLinks later;
};

void PrintTo(const QuietLinkCase& c, std::ostream* out) { *out << c.name; }

class RudpQuietLinkTest : public RudpLinkTest, public ::testing::WithParamInterface<QuietLinkCase> {};

// The silence period a reset line gives; -1 when it gives none.
long silencePeriodOf(const std::string& line) {
    const size_t at = line.find("silence period ");
    long periodMs = -1;
    if (at == std::string::npos || std::sscanf(line.c_str() + at, "silence period %ld ms", &periodMs) != 1) return -1;
    return periodMs;
}

// A stream that stops dead: the hand-written listener sends one message and
// then nothing, while ENet keeps answering pings, so nothing is held and
// nothing is delivered. The client resets the link after the silence period
// and joins again. What comes on the new links decides what follows:
//  - nothing: the links are only quiet, never reset;
//  - a message or two after each join answer, or one now and then: no
//    stream, so each reset in a row lengthens the next period (each line
//    gives a longer one, up to the ceiling), and over what is two minutes
//    with production's period and ceiling (scaled down together) at most
//    three resets, then at most one per ceiling (a minute). A rule armed by
//    two messages reset every period, a rule armed by none never reset a
//    frozen link, and one whose period doubled up to the link's 15 s
//    time-out reset every 15 s for good;
//  - a stream that stops each time: every reset comes one period after the
//    stop, the period never lengthened.
// A client without the silence rule keeps the first dead stream.
TEST_P(RudpQuietLinkTest, AStreamThatStopsDeadIsResetAndARemoteThatSendsLittleIsNotEveryPeriod) {
    const QuietLinkCase& c = GetParam();
    const rudp::RudpConfig production;
    const auto period = std::chrono::milliseconds(400);
    // Production's ceiling against its period, at this period.
    const auto ceiling = period * production.receiveSilenceTimeoutMax.count() / production.receiveSilenceTimeout.count();
    // Two minutes and three, in production's periods.
    const auto twoMinutes = period * 120000 / production.receiveSilenceTimeout.count();
    const auto threeMinutes = period * 180000 / production.receiveSilenceTimeout.count();
    rudp::RudpConfig config = rudptest::fastConfigWithRealLinkTimeouts();
    config.receiveSilenceTimeout = period;
    config.receiveSilenceTimeoutMax = ceiling;
    RudpManager::instance().setConfig(config);
    LinkLog log;

    uint16_t port = 0;
    ENetHost* listener = listen(4, &port);
    ASSERT_NE(listener, nullptr);
    RecordingLink client(true, local(port));
    ReceivedText received(client);
    ASSERT_EQ(client.join(), 0);
    using SteadyClock = std::chrono::steady_clock;
    int joins = 0;
    ENetPeer* current = nullptr;
    SteadyClock::time_point nextMessage{}, streamUntil{};
    const auto sendOne = [&](ENetPeer* peer) {
        const char text[] = "after the reset";
        enet_peer_send(peer, 1, enet_packet_create(text, sizeof text - 1, ENET_PACKET_FLAG_RELIABLE));
    };
    const auto onJoin = [&](ENetPeer* peer, const rudp::JoinRequest& join) {
        current = peer;
        if (++joins == 1) {
            // One message, after a gap with nothing behind it.
            answerJoin(peer, join.nonce, true, 0);
            return;
        }
        const std::vector<uint8_t> ack = rudp::encodeJoinAck(join.nonce);
        enet_peer_send(peer, 0, enet_packet_create(ack.data(), ack.size(), ENET_PACKET_FLAG_RELIABLE));
        if (c.later == LaterLinks::OneMessage || c.later == LaterLinks::TwoMessages) sendOne(peer);
        if (c.later == LaterLinks::TwoMessages) sendOne(peer);
        // The remote's own timer, from the first reset on.
        if (c.later == LaterLinks::OneNowAndThen && joins == 2) nextMessage = SteadyClock::now();
        if (c.later == LaterLinks::AStreamThatStops) {
            nextMessage = SteadyClock::now();
            streamUntil = nextMessage + period * 3 / 2;
        }
    };
    const auto eachPass = [&] {
        const auto now = SteadyClock::now();
        if (c.later == LaterLinks::OneNowAndThen && joins > 1 && now >= nextMessage) {
            sendOne(current);
            nextMessage += period * 6;
        }
        if (c.later == LaterLinks::AStreamThatStops && joins > 1 && now < streamUntil) {
            for (; nextMessage <= now; nextMessage += 20ms) sendOne(current);
        }
    };
    const auto serve = [&](std::chrono::milliseconds limit, const std::function<bool()>& done) {
        return serveJoins(listener, limit, done, onJoin, eachPass);
    };
    ASSERT_TRUE(serve(5s, [&] { return received.count() >= 1; }));
    const auto firstDelivery = SteadyClock::now();
    // A reset comes at the latest the link's longest time-out after the
    // channel stopped, the join after it within the join time-out; the rest
    // is room for a loaded machine.
    const auto resetBound = config.linkTimeoutMax + config.joinTimeout + 5s;
    EXPECT_TRUE(serve(resetBound, [&] { return client.count(RUDP_CB_LINK_OK) >= 2; })) << "the dead stream was kept";
    const bool sendsLittle = c.later == LaterLinks::OneMessage || c.later == LaterLinks::TwoMessages ||
                             c.later == LaterLinks::OneNowAndThen;
    const auto watched = sendsLittle ? threeMinutes : 10 * period;
    const auto served = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - firstDelivery);
    if (served < watched) serve(watched - served, [] { return false; });
    // Each stopping stream's reset is awaited: a loaded machine can take
    // longer over each join than the stream and the period together. Each
    // one's wait below tells whether the period stayed as it was.
    if (c.later == LaterLinks::AStreamThatStops)
        serve(4 * (period * 3 / 2 + resetBound), [&] { return log.containing(kStallLine).size() >= 4; });
    const std::vector<std::string> resets = log.containing(kStallLine);
    const std::vector<SteadyClock::time_point> resetTimes = log.timesOf(kStallLine);
    ASSERT_GE(resets.size(), 1u);
    ASSERT_EQ(resetTimes.size(), resets.size());
    for (const std::string& line : resets) EXPECT_NE(line.find("has taken nothing"), std::string::npos) << line;
    std::vector<long> periods;
    for (const std::string& line : resets) {
        periods.push_back(silencePeriodOf(line));
        ASSERT_GT(periods.back(), 0) << line;
    }
    EXPECT_EQ(periods.front(), period.count()) << lines(resets);
    const size_t more = resets.size() - 1;
    switch (c.later) {
    case LaterLinks::Nothing:
        EXPECT_EQ(client.linkEvents(), std::vector<int>({RUDP_CB_LINK_OK, RUDP_CB_LINK_LOST, RUDP_CB_LINK_OK}))
            << lines(resets);
        EXPECT_EQ(received.messages(), std::vector<std::string>({"before the gap"}));
        break;
    case LaterLinks::OneMessage:
    case LaterLinks::TwoMessages:
    case LaterLinks::OneNowAndThen: {
        // The period grows with each reset, up to the ceiling and no further.
        EXPECT_GE(resets.size(), 2u) << lines(resets);
        for (size_t i = 1; i < periods.size(); ++i) {
            if (periods[i - 1] < ceiling.count())
                EXPECT_GT(periods[i], periods[i - 1]) << lines(resets);
            else
                EXPECT_EQ(periods[i], periods[i - 1]) << lines(resets);
            EXPECT_LE(periods[i], ceiling.count()) << lines(resets);
        }
        // At most three resets in the first two minutes, and after the
        // third at most one a minute.
        const auto inTwoMinutes = std::count_if(resetTimes.begin(), resetTimes.end(),
                                                [&](SteadyClock::time_point t) { return t - firstDelivery <= twoMinutes; });
        EXPECT_LE(inTwoMinutes, 3) << lines(resets);
        for (size_t i = 3; i < resetTimes.size(); ++i)
            EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(resetTimes[i] - resetTimes[i - 1]).count(),
                      ceiling.count())
                << lines(resets);
        break;
    }
    case LaterLinks::AStreamThatStops:
        // Each stream of 1.5 periods, a period's wait and the join: three
        // more (in ten periods on an idle machine), each after the period
        // and well short of two, and the period never lengthened.
        EXPECT_GE(more, 3u) << lines(resets);
        for (size_t i = 0; i < resets.size(); ++i) {
            const std::string& line = resets[i];
            long waitMs = 0;
            ASSERT_EQ(std::sscanf(line.substr(line.find("without moving for ")).c_str(), "without moving for %ld ms",
                                  &waitMs),
                      1)
                << line;
            EXPECT_EQ(periods[i], period.count()) << line;
            EXPECT_GE(waitMs, period.count()) << line;
            EXPECT_LT(waitMs, 2 * period.count()) << line;
        }
        break;
    }
    client.destroy();
}

INSTANTIATE_TEST_SUITE_P(NewLink, RudpQuietLinkTest,
                         ::testing::Values(QuietLinkCase{"Quiet", LaterLinks::Nothing},
                                           QuietLinkCase{"OneMessage", LaterLinks::OneMessage},
                                           QuietLinkCase{"TwoMessages", LaterLinks::TwoMessages},
                                           QuietLinkCase{"OneNowAndThen", LaterLinks::OneNowAndThen},
                                           QuietLinkCase{"AStreamThatStops", LaterLinks::AStreamThatStops}),
                         [](const ::testing::TestParamInfo<QuietLinkCase>& info) { return std::string(info.param.name); });

// A remote that dies mid-stream answers nothing, pings included: that is no
// stream stopped dead for the silence rule to reset as our own, but a
// failure for ENet's time-out, followed by the back-off. A silence rule that
// did not ask whether the remote still answers resets here first.
TEST_F(RudpLinkTest, ARemoteThatStopsAnsweringIsLeftToTheLinkTimeOut) {
    rudp::RudpConfig config = rudptest::fastConfig();
    config.receiveSilenceTimeout = std::chrono::milliseconds(1500);
    config.linkTimeoutMin = std::chrono::milliseconds(3000);
    config.linkTimeoutMax = std::chrono::milliseconds(6000);
    RudpManager::instance().setConfig(config);
    LinkLog log;

    uint16_t port = 0;
    ENetHost* listener = listen(4, &port);
    ASSERT_NE(listener, nullptr);
    RecordingLink client(true, local(port));
    ReceivedText received(client);
    ASSERT_EQ(client.join(), 0);
    ASSERT_TRUE(serveJoins(
        listener, 5s, [&] { return received.count() >= 1; },
        [](ENetPeer* peer, const rudp::JoinRequest& join) { answerJoin(peer, join.nonce, true, 0); }));
    // From here the listener's host is never serviced again: it answers nothing.
    EXPECT_TRUE(client.waitFor(RUDP_CB_LINK_LOST, 1, 10s));
    const std::vector<std::string> resets = log.containing(kStallLine);
    EXPECT_TRUE(resets.empty()) << lines(resets);
    EXPECT_FALSE(log.containing("; reconnecting in ").empty()) << "no back-off after the failure";
    client.destroy();
}

// ---- joining again after our own reset ---------------------------------------

// What the path does to the first re-join after the client's reset.
enum class SlowStep {
    Connect,        // loses everything for a while from its first connect request
    ConnectAnswer,  // loses everything the listener sends for a while from that request
    JoinAnswer,     // carries all; the listener takes the join (ENet acknowledges it) and answers late
    JoinLost,       // loses all but connect requests from that request until the next
    AnswerAckLost,  // loses all but connect requests for less than the listener's own time to answer again
    Gone,           // as Connect, for good: the remote is dead
    NeverTaken,     // as JoinLost, for good: a remote that never takes the join
    NeverAnswered,  // as JoinAnswer, for good: a remote that takes the join and never answers it
};

struct RejoinCase {
    const char* name;
    SlowStep step;
    std::chrono::milliseconds slowFor;
    // The link's longest time-out where it is what the case waits for;
    // 0: production's.
    std::chrono::milliseconds linkTimeoutMax{0};
    // The path's delay each way, from the start (the relay's).
    std::chrono::milliseconds oneWayDelay{0};
};

void PrintTo(const RejoinCase& c, std::ostream* out) { *out << c.name; }

// The listener's host looks at each datagram before ENet reads it, on the
// thread that serves the host. It notes each connect request (ENet's peer
// number all ones) by its connect id, in order; from the first request of
// the second link on, the path loses datagrams for a while, as g_step says:
// the client's here, the listener's in the relay in front of the client.
SlowStep g_step = SlowStep::JoinAnswer;
std::chrono::milliseconds g_lossFor{0};
std::chrono::steady_clock::time_point g_lossUntil{};
std::vector<uint32_t> g_connectIds;
std::vector<std::chrono::steady_clock::time_point> g_connectAt;  // when each of g_connectIds came
UdpRelay* g_relay = nullptr;
// From the second link's first connect request on, what came from the client
// (the first few dozen datagrams): for a failure message.
struct SeenDatagram {
    std::chrono::steady_clock::time_point at;
    bool lost;
    bool acknowledges;  // carries an acknowledgement
    bool sends;         // carries a reliable message (the join)
};
std::vector<SeenDatagram> g_seen;

// Milliseconds from the re-join's first connect request to `t`, for a
// failure message.
std::string msAfterRejoin(std::chrono::steady_clock::time_point t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - g_connectAt[1]).count()) + " ms";
}

int watchDatagram(ENetHost* host, ENetEvent*) {
    const uint8_t* data = host->receivedData;
    const size_t length = host->receivedDataLength;
    if (length < 2) return 0;
    const auto now = std::chrono::steady_clock::now();
    const uint16_t word = static_cast<uint16_t>(data[0] << 8 | data[1]);
    const uint16_t peerId = word & ~(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK);
    const bool connect = peerId == ENET_PROTOCOL_MAXIMUM_PEER_ID;
    const size_t at = enetCommandsAt(word);
    if (connect && length >= at + sizeof(ENetProtocolConnect) &&
        (data[at] & ENET_PROTOCOL_COMMAND_MASK) == ENET_PROTOCOL_COMMAND_CONNECT) {
        uint32_t id = 0;
        std::memcpy(&id, data + at + offsetof(ENetProtocolConnect, connectID), sizeof id);
        if (std::find(g_connectIds.begin(), g_connectIds.end(), id) == g_connectIds.end()) {
            g_connectIds.push_back(id);
            g_connectAt.push_back(now);
            // A join lost until the next connect: that connect's traffic passes.
            if (g_connectIds.size() == 3 && g_step == SlowStep::JoinLost) g_lossUntil = now;
            if (g_connectIds.size() == 2 && g_step != SlowStep::JoinAnswer && g_step != SlowStep::NeverAnswered) {
                g_lossUntil = now + g_lossFor;
                if (g_step == SlowStep::ConnectAnswer) {
                    RelayPathConfig hole;
                    hole.blackHole = true;
                    g_relay->configure(RelayDirection::ToClient, hole);
                }
            }
        }
    }
    const bool lost = now < g_lossUntil && g_step != SlowStep::ConnectAnswer &&
                      (g_step == SlowStep::Connect || g_step == SlowStep::Gone || !connect);
    if (g_connectIds.size() >= 2 && g_seen.size() < 48) {
        const std::vector<uint8_t> datagram(data, data + length);
        g_seen.push_back({now, lost, carriesEnetCommand(datagram, ENET_PROTOCOL_COMMAND_ACKNOWLEDGE),
                          carriesEnetCommand(datagram, ENET_PROTOCOL_COMMAND_SEND_RELIABLE)});
    }
    return lost ? 1 : 0;
}

class RudpRejoinTest : public RudpLinkTest, public ::testing::WithParamInterface<RejoinCase> {};

// After the stall rule's reset the remote answered a moment ago and the path
// is only lossy. A hand-written listener makes the first link's channel stuck
// (as above); then the re-join's connect, its answer or the join's answer
// comes later than the link's join time-out, though well inside ENet's own.
// A connect or join answer that is merely slow is waited for, with no
// "no answer" give-up. A connect with no answer gets a second connect
// alongside now and then: the remote sends a lost answer again only on its
// own slow timer (0.5 s, then 1 s later) and takes our connect sent again
// for the one it holds, while it answers a new connect at once, so with its
// first two answers lost the link comes back on a second connect before the
// remote's third answer. A join the remote has not acknowledged is started
// over on a new connect (the remote takes no join before it has heard our
// acknowledgement of its connect answer, and drops a peer that sent none in
// the join time-out); one whose acknowledgement of the connect answer was
// lost gets through on that connect, as the client acknowledges the answer
// again until its join is acknowledged, long before the remote would send
// its answer again (0.5 s); on a slow path (100 ms each way) ENet's own try
// of the join again comes later than a third of the join time-out, and is
// waited for (three of its resend intervals) instead of being thrown away
// with a new connect. Either way every try after the reset starts at once:
// the delay that grows for a remote that refuses or is gone does not start.
// A client that gave up at its join time-out and backed off as for a
// refusal fails here, and so does one that waited for the remote's third
// answer to its first connect. That holds only for a while: a remote that
// never takes the join gets three joins at once and then the back-off of a
// failure (a client starting over without end fails), and one that takes
// the join and never answers it is waited for up to the link's longest
// time-out, then the same (a client waiting without end fails).
TEST_P(RudpRejoinTest, ARejoinAfterOurResetWaitsForASlowAnswer) {
    const RejoinCase& c = GetParam();
    rudp::RudpConfig config = rudptest::fastConfigWithRealLinkTimeouts();
    config.joinTimeout = std::chrono::milliseconds(900);
    if (c.step == SlowStep::AnswerAckLost && c.oneWayDelay.count() == 0) {
        // The wait after our own reset is a third of the join time-out, at
        // least. On a short path at 900 ms that ended 65 ms after ENet's own
        // resend of the join, and on a loaded machine the answer to the
        // resend came later than that; production's three seconds leave a
        // second. 1.5 s keeps the wait at the remote's own timer for sending
        // its answer again (0.5 s), so a client that does not acknowledge the
        // answer again itself still runs out of it. On the slow path the
        // wait follows ENet's resend interval, well past that floor.
        config.joinTimeout = std::chrono::milliseconds(1500);
    }
    config.receiveStallTimeout = std::chrono::milliseconds(300);
    if (c.linkTimeoutMax.count() > 0) {
        config.linkTimeoutMax = c.linkTimeoutMax;
        config.linkTimeoutMin = std::min(config.linkTimeoutMin, c.linkTimeoutMax / 2);
    }
    RudpManager::instance().setConfig(config);
    LinkLog log;

    uint16_t port = 0;
    ENetHost* listener = listen(8, &port);
    ASSERT_NE(listener, nullptr);
    UdpRelay relay("127.0.0.1", port, 5);
    if (c.oneWayDelay.count() > 0) {
        RelayPathConfig slow;
        slow.delay = c.oneWayDelay;
        relay.configureBoth(slow);
    }
    g_step = c.step;
    g_lossFor = c.slowFor;
    g_lossUntil = {};
    g_connectIds.clear();
    g_connectAt.clear();
    g_seen.clear();
    g_relay = &relay;
    listener->intercept = &watchDatagram;
    RecordingLink client(true, local(relay.port()));
    ReceivedText received(client);
    ASSERT_EQ(client.join(), 0);

    // The listener: it answers every join, noting the connect each came on.
    int joins = 0;
    std::vector<uint32_t> joinedOn;
    std::vector<std::chrono::steady_clock::time_point> joinedAt;
    std::chrono::steady_clock::time_point holeClosedAt{};
    // The re-join's answer while it is held back, and until when.
    ENetPeer* heldPeer = nullptr;
    rudp::Nonce heldNonce{};
    std::chrono::steady_clock::time_point answerAt{};
    bool holeOpen = true;
    // The longest the listener's own loop went without a pass once the
    // re-join's first connect came: held long enough, it sends answers that
    // were due apart in one go.
    std::chrono::steady_clock::time_point lastPass{};
    std::chrono::steady_clock::duration longestPassGap{};
    const auto eachPass = [&] {
        const auto now = std::chrono::steady_clock::now();
        if (g_connectIds.size() >= 2 && joinedOn.size() < 2 && lastPass != std::chrono::steady_clock::time_point{})
            longestPassGap = std::max(longestPassGap, now - lastPass);
        lastPass = now;
        if (heldPeer != nullptr && now >= answerAt) {
            answerJoin(heldPeer, heldNonce, false);
            heldPeer = nullptr;
        }
        if (holeOpen && c.step == SlowStep::ConnectAnswer && g_lossUntil != std::chrono::steady_clock::time_point{} &&
            now >= g_lossUntil) {
            relay.configure(RelayDirection::ToClient, RelayPathConfig{});
            holeOpen = false;
            holeClosedAt = now;
        }
    };
    const auto onJoin = [&](ENetPeer* peer, const rudp::JoinRequest& join) {
        joinedOn.push_back(peer->connectID);
        joinedAt.push_back(std::chrono::steady_clock::now());
        if (++joins == 2 && (c.step == SlowStep::JoinAnswer || c.step == SlowStep::NeverAnswered)) {
            heldPeer = peer;
            heldNonce = join.nonce;
            answerAt = std::chrono::steady_clock::now() + c.slowFor;
        } else {
            answerJoin(peer, join.nonce, joins == 1);
        }
    };
    const auto serve = [&](std::chrono::milliseconds limit, const std::function<bool()>& done) {
        return serveJoins(listener, limit, done, onJoin, eachPass);
    };
    ASSERT_TRUE(serve(5s, [&] { return received.count() >= 1; }));
    ASSERT_TRUE(serve(8s, [&] { return client.count(RUDP_CB_LINK_LOST) >= 1; })) << "no reset";
    if (c.step == SlowStep::Gone) {
        // The re-join waits, with its one second connect, until ENet gives
        // the connect up (the link time-outs: 5 to 15 s here); that is a
        // failure, and the next try backs off.
        const auto resetAt = std::chrono::steady_clock::now();
        EXPECT_TRUE(serve(20s, [&] { return !log.containing("; reconnecting in ").empty(); }))
            << "the re-join never gave up on a dead remote";
        EXPECT_GE(std::chrono::steady_clock::now() - resetAt, config.linkTimeoutMin);
        EXPECT_EQ(log.containing("a second connect goes alongside").size(), 1u);
        client.destroy();
        g_relay = nullptr;
        return;
    }
    if (c.step == SlowStep::NeverTaken) {
        // Each join is lost, so the link starts over at once, a few times;
        // then it backs off as for a failure, not sending a new connect
        // (a half-open connection at the remote) every third of the join
        // time-out for as long as the remote keeps it up.
        EXPECT_TRUE(serve(10s, [&] { return !log.containing("; reconnecting in ").empty(); }))
            << "the re-join started over without end: " << log.containing("rudp: no join answer within").size()
            << " joins lost";
        EXPECT_LE(log.containing("rudp: no join answer within").size(), 3u);
        EXPECT_FALSE(log.containing("; reconnecting in 100 ms").empty());
        client.destroy();
        g_relay = nullptr;
        return;
    }
    if (c.step == SlowStep::NeverAnswered) {
        // The remote took the join: it is waited for, up to the link's
        // longest time-out from the join, and then the attempt ends as a
        // failure and backs off.
        const auto resetAt = std::chrono::steady_clock::now();
        EXPECT_TRUE(serve(3 * c.linkTimeoutMax, [&] { return !log.containing("; reconnecting in ").empty(); }))
            << "the wait for the join answer never ended";
        EXPECT_GE(std::chrono::steady_clock::now() - resetAt, c.linkTimeoutMax - config.joinTimeout);
        EXPECT_EQ(log.containing("the remote has the join, waiting on").size(), 1u);
        EXPECT_EQ(log.containing("rudp: no join answer within").size(), 1u);
        client.destroy();
        g_relay = nullptr;
        return;
    }
    EXPECT_TRUE(serve(10s, [&] { return received.count() >= 2; })) << "no data after the reset";
    // The link came back only once the slow part was over.
    EXPECT_GE(std::chrono::steady_clock::now(), c.step == SlowStep::JoinAnswer ? answerAt : g_lossUntil)
        << "the answer was not slow";

    EXPECT_EQ(client.linkEvents(), std::vector<int>({RUDP_CB_LINK_OK, RUDP_CB_LINK_LOST, RUDP_CB_LINK_OK}));
    EXPECT_EQ(received.messages(), std::vector<std::string>({"before the gap", "after the reset"}));
    EXPECT_EQ(log.containing(kStallLine).size(), 1u);
    // Every try after the reset started at once.
    const std::vector<std::string> backOffs = log.containing("; reconnecting in ");
    EXPECT_TRUE(backOffs.empty()) << lines(backOffs);
    const std::vector<std::string> noConnect = log.containing("rudp: no connection within");
    const std::vector<std::string> noAnswer = log.containing("rudp: no join answer within");
    EXPECT_TRUE(noConnect.empty()) << lines(noConnect);
    ASSERT_GE(g_connectIds.size(), 2u);
    ASSERT_FALSE(joinedOn.empty());
    const uint32_t rejoinConnect = g_connectIds[1];
    switch (c.step) {
    case SlowStep::AnswerAckLost:
        // Our first acknowledgement of the answer and the first joins were
        // lost; one sent again got through, and the join after it.
        EXPECT_TRUE(noAnswer.empty()) << lines(noAnswer) << [&] {
            // What came from the client, from the re-join's first connect:
            // a late acknowledgement or join shows here.
            std::string out = "\nfrom the client (after the re-join's connect):";
            for (const SeenDatagram& d : g_seen) {
                out += " " + msAfterRejoin(d.at);
                if (d.acknowledges || d.sends || d.lost)
                    out += std::string("[") + (d.acknowledges ? "a" : "") + (d.sends ? "s" : "") +
                           (d.lost ? " lost" : "") + "]";
            }
            for (size_t i = 0; i < joinedOn.size(); ++i) out += "; a join taken at " + msAfterRejoin(joinedAt[i]);
            return out;
        }();
        EXPECT_EQ(g_connectIds.size(), 2u);
        EXPECT_EQ(joinedOn.back(), rejoinConnect);
        break;
    case SlowStep::JoinLost:
        // The join never got through: the link gave that connect up and
        // made a new one.
        EXPECT_GE(noAnswer.size(), 1u);
        EXPECT_GE(g_connectIds.size(), 3u);
        break;
    case SlowStep::ConnectAnswer: {
        // The remote's first two answers were lost; a second connect,
        // answered at once, brought the link back before its third. The
        // remote sends the second connect's answer again 0.5 s after the
        // first (0.8 s from the first connect) and the first connect's third
        // answer at 1.5 s: a listener loop held 0.5 s or more across both
        // sends them together, the first connect's first, and then which one
        // wins says nothing of the client. The second connect itself must go
        // on time whatever the listener did.
        EXPECT_TRUE(noAnswer.empty()) << lines(noAnswer);
        ASSERT_GE(g_connectIds.size(), 3u) << "no second connect";
        EXPECT_LT(g_connectAt[2] - g_connectAt[1], 1500ms) << "the second connect went after the remote's third answer";
        const auto heldMs = std::chrono::duration_cast<std::chrono::milliseconds>(longestPassGap).count();
        if (heldMs >= 500) {
            std::printf("ConnectAnswer: the listener's loop was held %lld ms; either answer may win\n",
                        static_cast<long long>(heldMs));
            break;
        }
        EXPECT_NE(joinedOn.back(), rejoinConnect) << "the link waited for the remote's third answer: " << [&] {
            // When each step came, from the re-join's first connect: a second
            // connect that went out late shows here.
            std::string out;
            for (size_t i = 1; i < g_connectIds.size(); ++i)
                out += "connect " + std::to_string(i) + " at " + msAfterRejoin(g_connectAt[i]) + "; ";
            out += "path open again at " + msAfterRejoin(holeClosedAt) + "; ";
            for (size_t i = 0; i < joinedOn.size(); ++i) {
                const auto on = std::find(g_connectIds.begin(), g_connectIds.end(), joinedOn[i]);
                out += "join on connect " + std::to_string(on - g_connectIds.begin()) + " at " +
                       msAfterRejoin(joinedAt[i]) + "; ";
            }
            return out + lines(log.containing("a second connect goes alongside"));
        }();
        break;
    }
    case SlowStep::Connect:
        // The path carried nothing: a second connect may have gone out, but
        // the link waited and nothing was given up.
        EXPECT_TRUE(noAnswer.empty()) << lines(noAnswer);
        break;
    case SlowStep::Gone:  // these end above
    case SlowStep::NeverTaken:
    case SlowStep::NeverAnswered:
        break;
    case SlowStep::JoinAnswer:
        // The connect was answered at once: no second one, and the join
        // answer was waited for.
        EXPECT_TRUE(noAnswer.empty()) << lines(noAnswer);
        EXPECT_EQ(g_connectIds.size(), 2u);
        EXPECT_EQ(joinedOn.back(), rejoinConnect);
        break;
    }
    client.destroy();
    g_relay = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Slow, RudpRejoinTest,
                         ::testing::Values(RejoinCase{"Connect", SlowStep::Connect, 1000ms},
                                           RejoinCase{"ConnectAnswer", SlowStep::ConnectAnswer, 700ms},
                                           RejoinCase{"JoinAnswer", SlowStep::JoinAnswer, 1000ms},
                                           RejoinCase{"JoinLost", SlowStep::JoinLost, 1h},
                                           RejoinCase{"AnswerAckLost", SlowStep::AnswerAckLost, 60ms},
                                           RejoinCase{"AnswerAckLostOnASlowPath", SlowStep::AnswerAckLost, 250ms, 0ms,
                                                      100ms},
                                           RejoinCase{"Gone", SlowStep::Gone, 1h},
                                           RejoinCase{"NeverTaken", SlowStep::NeverTaken, 1h},
                                           RejoinCase{"NeverAnswered", SlowStep::NeverAnswered, 1h, 3000ms}),
                         [](const ::testing::TestParamInfo<RejoinCase>& info) { return std::string(info.param.name); });

// Sending faster than a rate-limited relay carries fills the queue; each
// episode of discarded sends is reported once (3), with a usable rate.
TEST_F(RudpRelayTest, RateLimitedRelayGivesOneDropReportPerEpisode) {
    ASSERT_NO_FATAL_FAILURE(startPeerAndRelay());
    rudp::RudpConfig config = rudptest::fastConfig();
    config.queueLimitBytes = 512 * 1024;
    config.enetAheadBytes = 128 * 1024;
    RudpManager::instance().setConfig(config);
    RelayPathConfig path;
    path.rateBytesPerSec = 2'000'000;
    m_relay->configure(RelayDirection::ToServer, path);
    RecordingLink client(true, local(m_relay->port()));
    client.proxy()->setMinBw(68750);
    ASSERT_EQ(client.join(), 0);
    ASSERT_TRUE(client.waitFor(RUDP_CB_LINK_OK, 1, linkUpBound()));

    const std::vector<char> m(16 * 1024, 'r');
    for (int episode = 1; episode <= 2; ++episode) {
        // Faster than any relay drains: the queue fills, then keep pressing
        // a little while it drains at the relay's rate.
        int discarded = 0;
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (discarded < 50 && std::chrono::steady_clock::now() < until) {
            discarded += client.proxy()->send(m.data(), static_cast<int>(m.size())) == -2;
            if (discarded > 0) std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(discarded, 50) << "episode " << episode;
        EXPECT_TRUE(client.waitUntil([&] { return client.proxy()->queuedBytes() == 0; }, 5s));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(client.count(RUDP_CB_PACKET_DROPPED), episode);
    }
    for (uint32_t rate : client.dropReports()) EXPECT_GE(rate, 68750u);
    EXPECT_EQ(client.count(RUDP_CB_LINK_LOST), 0);
}

// ---- hostile input ----------------------------------------------------------

// Garbage datagrams, a stranger's malformed and oversized control messages and
// data before any join leave the listening peer working for a real client.
TEST_F(RudpLinkTest, GarbageAndOversizedJoinsAreSurvived) {
    vltest::ChildProcess peer(kPeer, peerArgs({"--role=listen", "--server=127.0.0.1:0", "--expect-per-thread=1",
                                               "--expect-threads=1"}));
    const uint16_t port = peerPort(peer);
    ASSERT_NE(port, 0);

    // Raw UDP garbage, 0 to 1500 bytes.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::mt19937 rng(3);
    std::vector<uint8_t> junk(1500);
    for (int i = 0; i < 2000; ++i) {
        const size_t n = rng() % junk.size();
        for (size_t k = 0; k < n; ++k) junk[k] = static_cast<uint8_t>(rng());
        ::sendto(fd, junk.data(), n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ::close(fd);

    // A stranger speaking ENet: oversized and malformed joins, and data.
    ASSERT_EQ(enet_initialize(), 0);
    ENetHost* host = enet_host_create(nullptr, 1, 2, 0, 0);
    ASSERT_NE(host, nullptr);
    host->checksum = enet_crc32;  // as the link does: without it nothing gets in
    ENetAddress address;
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = port;
    ENetPeer* stranger = enet_host_connect(host, &address, 2, 0);
    ENetEvent event;
    bool connected = false;
    for (int i = 0; i < 200 && !connected; ++i)
        connected = enet_host_service(host, &event, 10) > 0 && event.type == ENET_EVENT_TYPE_CONNECT;
    ASSERT_TRUE(connected);
    std::vector<std::vector<uint8_t>> hostile;
    hostile.push_back(std::vector<uint8_t>(100000, 0x01));  // far past any join
    std::vector<uint8_t> longFields = {rudp::kControlJoin, rudp::kJoinVersion};
    longFields.resize(2 + 16 + 8, 0);
    longFields.push_back(255);
    longFields.resize(longFields.size() + 255, 'c');
    longFields.push_back(255);
    longFields.resize(longFields.size() + 255, 'u');
    longFields.resize(longFields.size() + 32, 0);  // full-length fields, wrong proof
    hostile.push_back(longFields);
    hostile.push_back(std::vector<uint8_t>(longFields.begin(), longFields.begin() + 40));  // truncated
    hostile.push_back({rudp::kControlJoinAck});
    hostile.push_back({0x7F, 1, 2, 3});
    hostile.push_back({});
    for (const auto& bytes : hostile) {
        enet_peer_send(stranger, 0, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
        const char data[] = "data before any join";
        enet_peer_send(stranger, 1, enet_packet_create(data, sizeof data, ENET_PACKET_FLAG_RELIABLE));
    }
    for (int i = 0; i < 30; ++i) {
        while (enet_host_service(host, &event, 10) > 0)
            if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
    }
    enet_host_destroy(host);

    // The listening peer still runs and takes a real client.
    RecordingLink client(true, local(port));
    ASSERT_EQ(client.join(), 0);
    ASSERT_TRUE(client.waitFor(RUDP_CB_LINK_OK, 1, linkUpBound())) << peer.stderrSoFar();
    const std::vector<char> m = rudptest::makeMessage(1, 0, 0);
    client.proxy()->send(m.data(), static_cast<int>(m.size()));
    EXPECT_TRUE(peer.waitForStderr("PEER VERIFIED 1", 3s)) << peer.stderrSoFar();
    EXPECT_EQ(peer.stderrSoFar().find("PEER EVENT 4\nPEER EVENT 4"), std::string::npos);
}

// ENet sequences each channel on its own, so a listener's first messages can
// overtake its join answer. A listener written by hand sends two messages,
// waits, and only then answers the join: the client must deliver both, in
// order, right after its link-up instead of dropping them.
TEST_F(RudpLinkTest, MessagesAheadOfTheJoinAnswerAreDeliveredAfterLinkUp) {
    uint16_t port = 0;
    ENetHost* listener = listen(1, &port);
    ASSERT_NE(listener, nullptr);
    RecordingLink client(true, local(port));
    ReceivedText received(client);
    ASSERT_EQ(client.join(), 0);

    ENetPeer* peer = nullptr;
    rudp::ControlMessage join;
    bool joined = false;
    ENetEvent event;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!joined && std::chrono::steady_clock::now() < until) {
        if (enet_host_service(listener, &event, 10) <= 0) continue;
        if (event.type == ENET_EVENT_TYPE_CONNECT) peer = event.peer;
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
            joined = event.channelID == 0 &&
                     rudp::parseControl(event.packet->data, event.packet->dataLength, &join) == rudp::ParseResult::Ok &&
                     join.kind == rudp::ControlKind::Join;
            enet_packet_destroy(event.packet);
        }
    }
    ASSERT_TRUE(joined);
    for (const char* text : {"first", "second"})
        enet_peer_send(peer, 1, enet_packet_create(text, std::strlen(text), ENET_PACKET_FLAG_RELIABLE));
    for (int i = 0; i < 20; ++i) {  // the messages arrive well before the answer
        while (enet_host_service(listener, &event, 10) > 0)
            if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
    }
    EXPECT_EQ(client.count(RUDP_CB_LINK_OK), 0);
    const std::vector<uint8_t> ack = rudp::encodeJoinAck(join.join.nonce);
    enet_peer_send(peer, 0, enet_packet_create(ack.data(), ack.size(), ENET_PACKET_FLAG_RELIABLE));
    const bool delivered = client.waitUntil(
        [&] {
            enet_host_service(listener, &event, 0);
            return received.count() >= 2;
        },
        5s);
    EXPECT_TRUE(delivered);
    EXPECT_EQ(client.linkEvents(), std::vector<int>({RUDP_CB_LINK_OK}));
    EXPECT_EQ(received.messages(), std::vector<std::string>({"first", "second"}));
    client.destroy();
}

// Join fields longer than a join can carry are refused on our side: no link,
// no crash, and the link can still be destroyed.
TEST_F(RudpLinkTest, OversizedLocalJoinFieldsAreRefused) {
    vltest::ChildProcess peer(kPeer, peerArgs({"--role=listen", "--server=127.0.0.1:0"}));
    const uint16_t port = peerPort(peer);
    ASSERT_NE(port, 0);
    RecordingLink client(true, local(port), 1001, std::string(300, 'c'));
    ASSERT_EQ(client.join(), 0);
    EXPECT_FALSE(client.waitFor(RUDP_CB_LINK_OK, 1, 1s));
    EXPECT_EQ(peer.stderrSoFar().find("PEER EVENT 4"), std::string::npos);
}

}  // namespace
