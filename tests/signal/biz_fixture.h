// A business layer on a real connection to the stand-in proxy, with a
// subscriber on the real event bus that writes down every event the
// receive handlers publish.
#pragma once

#include <gtest/gtest.h>

#include <QTest>

#include <atomic>
#include <climits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloudgame_client.pb.h"
#include "cloudgame_host.pb.h"
#include "common/utils-win.h"
#include "common/video_decode_caps.h"
#include "input_control.pb.h"
#include "media.pb.h"
#include "platform/main_thread_dispatcher.h"
#include "proxy_route_main.pb.h"
#include "service/event_service.h"
#include "service/events.h"
#include "signal/tcpbiz.h"
#include "signal/tcpclient.h"
#include "standin/signal_peer.h"

namespace biztest {

namespace pb = com::velarodn::proto;
using namespace std::chrono_literals;
using standin::SignalPeer;

// The same ten-second limit in two forms: kWait for the peer's chrono waits, kWaitMs for
// QTest::qWaitFor, which takes an int of milliseconds. Change both together.
constexpr auto kWait = 10s;
constexpr int kWaitMs = 10000;

// One event as a subscriber saw it: its id and its fields as text. Events
// that lend the received message are written while it is published, which is
// the only time the message is valid.
struct Seen {
    // Recorder::on() fills this struct by position, so the order of id, fields and broadcast
    // matters.
    int32_t id = 0;
    std::string fields;
    bool broadcast = false;
};

// The describe() overloads turn an event into text that a test can compare whole. Recorder::on()
// picks one by the event's type at compile time, so an overload for a new event has to stand above
// Recorder.
inline std::string describe(QueryGameStatusEvent* e) {
    std::ostringstream o;
    o << "status=" << e->m_status << " index=" << e->m_queuingIndex << " game=" << e->m_gameId
      << " chuid=" << e->m_channelUid << " room=" << e->m_roomId << " token=" << e->m_channelToken
      << " err=" << e->m_errcode << " hold=" << e->m_holdGame;
    return o.str();
}
inline std::string describe(QueueResEvent* e) {
    std::ostringstream o;
    o << "err=" << e->m_errcode << " status=" << e->m_status << " index=" << e->m_queuingIndex
      << " game=" << e->m_gameId << " chuid=" << e->m_channelUid << " room=" << e->m_roomId
      << " token=" << e->m_channelToken << " errmsg=" << e->m_errmsg;
    return o.str();
}
inline std::string describe(DeQueueEvent* e) {
    std::ostringstream o;
    // Here m_code is printed under the label err=, while the two overloads that print nothing but
    // m_code use code=.
    o << "uid=" << e->m_uid << " err=" << e->m_code << " room=" << e->m_roomId;
    return o.str();
}
inline std::string describe(QueueIndexEvent* e) {
    std::ostringstream o;
    o << "index=" << e->m_queuingIndex << " status=" << e->m_status << " game=" << e->m_gameId
      << " room=" << e->m_roomId;
    return o.str();
}
inline std::string describe(GameStartEvent* e) {
    std::ostringstream o;
    o << "uid=" << e->m_uid << " game=" << e->m_gameId << " chuid=" << e->m_channelUid << " room=" << e->m_roomId
      << " token=" << e->m_channelToken << " err=" << e->m_errcode << " errmsg=" << e->m_errmsg;
    return o.str();
}
inline std::string describe(GameStopedEvent* e) {
    return "game=" + std::to_string(e->m_gameId) + " room=" + e->m_roomId;
}
// eventsFor() looks for the exact text this gives for its sentinel, "room=sentinel type=0 body=".
// A change to the labels, their order or the spacing has to be made there too, or every call runs
// into its time limit.
inline std::string describe(GameRoomOccupiedEvent* e) {
    return "room=" + e->m_roomId + " type=" + std::to_string(e->m_eventType) + " body=" + e->m_eventBody;
}
inline std::string describe(ConnectedToCloudGameHostEvent* e) {
    return "code=" + std::to_string(e->m_code);
}
inline std::string describe(CloudGameAVCodecEvent* e) {
    return "code=" + std::to_string(e->m_code);
}
inline std::string describe(ChangeAvCodeEvent* e) {
    return "rs=" + std::to_string(e->m_result) + " game=" + std::to_string(e->m_gameId) + " room=" + e->m_roomId;
}
inline std::string describe(CloudGameExceptionEvent* e) {
    return "type=" + std::to_string(e->m_errorType) + " game=" + std::to_string(e->m_gameId) + " room=" + e->m_roomId;
}
template <class E>
std::string describeMessage(E* e) {
    // A message with no fields set gives an empty string, so "<null>" tells a missing message
    // apart from an empty one.
    return e->m_message ? e->m_message->ShortDebugString() : std::string("<null>");
}
inline std::string describe(GameCursorEvent* e) { return describeMessage(e); }
inline std::string describe(GameKeyBoardInputStatusEvent* e) { return describeMessage(e); }
inline std::string describe(GamePadPluginEvent* e) { return describeMessage(e); }
inline std::string describe(GamePadUnpluginEvent* e) { return describeMessage(e); }
inline std::string describe(GamePadVibrationEvent* e) { return describeMessage(e); }

// Subscribed to every event id the business layer publishes.
class Recorder {
public:
    // The bus is given this object's address, so a Recorder has to stay where it was built. Each
    // id is paired with the event type that on() will read, and the two must match.
    Recorder() {
        auto* bus = EventService::instance();
        bus->subscribe(kQueryGameStatusEventId, this, &Recorder::on<QueryGameStatusEvent>);
        bus->subscribe(kQueueResEventId, this, &Recorder::on<QueueResEvent>);
        bus->subscribe(kDeQueueEventId, this, &Recorder::on<DeQueueEvent>);
        bus->subscribe(kQueueIndexEventId, this, &Recorder::on<QueueIndexEvent>);
        bus->subscribe(kGameStartEventId, this, &Recorder::on<GameStartEvent>);
        bus->subscribe(kGameStopedEventId, this, &Recorder::on<GameStopedEvent>);
        bus->subscribe(kGameCursorEventId, this, &Recorder::on<GameCursorEvent>);
        bus->subscribe(kConnectedToCloudGameHostEventId, this, &Recorder::on<ConnectedToCloudGameHostEvent>);
        bus->subscribe(kCloudGameExceptionEventId, this, &Recorder::on<CloudGameExceptionEvent>);
        bus->subscribe(kCloudGameAVCodecEventId, this, &Recorder::on<CloudGameAVCodecEvent>);
        bus->subscribe(kGameKeyBoardInputStatusEventId, this, &Recorder::on<GameKeyBoardInputStatusEvent>);
        bus->subscribe(kGamePadPluginEventId, this, &Recorder::on<GamePadPluginEvent>);
        bus->subscribe(kGamePadUnpluginEventId, this, &Recorder::on<GamePadUnpluginEvent>);
        bus->subscribe(kChangeAvCodeEventId, this, &Recorder::on<ChangeAvCodeEvent>);
        bus->subscribe(kGamePadVibrationEventId, this, &Recorder::on<GamePadVibrationEvent>);
        bus->subscribe(kGameRoomOccupiedEventId, this, &Recorder::on<GameRoomOccupiedEvent>);
    }
    // Without this the bus, which outlives the fixture, would keep handlers that point at a
    // destroyed Recorder.
    ~Recorder() { EventService::instance()->unsubscribeAll(this); }
    // A copy would hold the events seen so far but would not itself be subscribed.
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    template <class E>
    bool on(E* e) {
        seen.push_back({e->eventId(), describe(e), e->isBroadcast()});
        return true;
    }

    // In order of arrival, with repeated ids kept and eventsFor()'s sentinels included.
    std::vector<int32_t> ids() const {
        std::vector<int32_t> out;
        for (const auto& s : seen) out.push_back(s.id);
        return out;
    }

    // Only ever appended to here. eventsFor() uses the size as a start mark, so clearing the list
    // while it waits would make it miss events.
    std::vector<Seen> seen;  // UI thread only
};

// Settings the business layer reads, set per test.
struct FakeSettings {
    std::string natInfo = "nat-xyz";
    std::string steamAccount;
    std::string steamPassword;
    bool yuv444 = false;
    bool failAccount = false;   // the encryptor gives nothing for the account
    bool failPassword = false;  // ... for the password
};

// The lambdas share ownership of the settings and read the field at each call, so a test can
// change a value after the business layer has been built.
inline TcpBizServices servicesFor(std::shared_ptr<FakeSettings> s) {
    TcpBizServices out;
    out.natInfo = [s] { return s->natInfo; };
    out.platform = [] { return std::string("pc"); };
    out.fullVersion = [] { return std::string("1.3.0.242"); };
    out.steamAccount = [s] { return s->steamAccount; };
    out.steamPassword = [s] { return s->steamPassword; };
    out.yuv444Setting = [s] { return s->yuv444; };
    // The result shows both inputs: "bob" for uid 7 gives "enc(bob,7)". The credentials are told
    // apart by their text alone, so with equal account and password either fail flag blanks both.
    out.encryptSteamCredential = [s](const std::string& plain, int64_t uid) -> std::string {
        if (plain == s->steamAccount && s->failAccount) return "";
        if (plain == s->steamPassword && s->failPassword) return "";
        return "enc(" + plain + "," + std::to_string(uid) + ")";
    };
    return out;
}

// Hardware probes with the answers a test chooses.
struct FixedProbes : video_decode_caps::IDecodeProbeProvider {
    bool nvdec444 = false;
    uint16_t word = 0;
    bool nvdecHevc444Supported() override { return nvdec444; }
    // The argument is ignored: whatever is probed, the answer is word.
    uint16_t hevcDecodeCaps(const void*) override { return word; }
};

struct Listener : TcpClientEvent {
    // Atomic because the client connects on a thread of its own while the test's thread polls the
    // count.
    std::atomic<int> connected{0};
    std::atomic<int> errors{0};
    void onConnected() override { ++connected; }
    void onError(int, const std::string&) override { ++errors; }
};

class BizTest : public ::testing::Test {
protected:
    // The settings and probes are members, so they exist before this runs. If an ASSERT fails here
    // the test body is skipped but TearDown still runs, with biz possibly null.
    void SetUp() override {
        ASSERT_TRUE(utils::initUiMessageWindow());
        ASSERT_TRUE(peer.start());
        video_decode_caps::resetSessionCapabilities();
        video_decode_caps::setDecodeProbeProvider(probes);
        biz = std::make_unique<TcpBiz>(servicesFor(settings));
    }

    void TearDown() override {
        // The client is null when a test never called connect(). The close comes before the join
        // because the thread is running the client's connect(), and the join waits for that call
        // to return.
        if (client) client->close();
        // Destroying a std::thread that is still joinable would end the whole process.
        if (thread.joinable()) thread.join();
        // Drained only after the join, when that thread can post nothing more.
        drainUi();
        biz.reset();  // after the drain: no posted handler may still point at it
        // The provider and the capabilities are process-wide, so they are put back for the next
        // test.
        video_decode_caps::setDecodeProbeProvider(nullptr);
        video_decode_caps::resetSessionCapabilities();
        peer.stop();
    }

    static void drainUi() { vlplatform::MainThreadDispatcher::instance().drain(); }

    // Connects a client to the peer and hands it to the business layer.
    void connect() {
        client = std::make_shared<TcpClient>();
        // Set before the thread starts, so that the connected callback cannot come before there is
        // a listener to count it.
        client->setListener(&listener);
        auto address = std::make_shared<PingChecker::Address>(PingChecker::Address{"127.0.0.1", peer.port(), 1});
        // The lambda holds its own references to the client and the address, so both last as long
        // as the thread. Call connect() once per test: assigning over a joinable thread terminates
        // the process.
        thread = std::thread([c = client, address] { c->connect(address); });
        // Both ends must report the connection before the business layer gets the client. A failed
        // ASSERT leaves only this function, and biz is then without a client.
        ASSERT_TRUE(QTest::qWaitFor([&] { return listener.connected.load() > 0; }, kWaitMs));
        ASSERT_TRUE(peer.waitForConnections(1, kWait));
        biz->setTcpClient(client);
    }

    // Waits until the peer has read `count` frames and returns them.
    std::vector<SignalPeer::Frame> framesAfter(size_t count) {
        // EXPECT, because ASSERT cannot be used in a function that returns a value. After a
        // timeout the list may be shorter than count, so check its size before indexing.
        EXPECT_TRUE(peer.waitForFrames(0, count, kWait)) << "frames read: " << peer.frames(0).size();
        return peer.frames(0);
    }

    bool waitEvents(size_t count) {
        // The count runs from the start of the test and includes sentinels: after an eventsFor()
        // that returned one event, seen holds two, and the next event is the third.
        return QTest::qWaitFor([&] { return recorder.seen.size() >= count; }, kWaitMs);
    }

    // The peer writes `frames`, then a sentinel the handlers always turn into
    // an event; returns the events published before the sentinel's.
    std::vector<Seen> eventsFor(const std::vector<SignalPeer::Push>& frames) {
        // Marks where this call's events begin. With 4 already seen and 2 published by the frames,
        // the sentinel lands at index 6 and the events at 4 and 5 are returned.
        const size_t before = recorder.seen.size();
        pb::GameRoomEvent sentinel;
        sentinel.set_room_id("sentinel");
        auto all = frames;
        // Sent last on the same connection, so its event shows that the earlier frames have been
        // handled. That lets a test prove that a frame published nothing without waiting out a
        // time limit.
        all.push_back(SignalPeer::push(pb::PROTOCOL_GAME_ROOM_EVENT, sentinel));
        EXPECT_TRUE(peer.pushFrames(0, all));
        const bool got = QTest::qWaitFor(
            [&] {
                // Searches for the sentinel rather than counting events, since a frame may publish
                // none.
                for (size_t i = before; i < recorder.seen.size(); ++i) {
                    if (recorder.seen[i].fields == "room=sentinel type=0 body=") return true;
                }
                return false;
            },
            kWaitMs);
        EXPECT_TRUE(got) << "the sentinel event never came";
        std::vector<Seen> out;
        // The sentinel stays in seen but is left out of the result. If it never came, everything
        // published since the mark is returned.
        for (size_t i = before; i < recorder.seen.size(); ++i) {
            if (recorder.seen[i].fields == "room=sentinel type=0 body=") break;
            out.push_back(recorder.seen[i]);
        }
        return out;
    }

    SignalPeer peer;
    Listener listener;
    std::shared_ptr<TcpClient> client;
    std::thread thread;
    std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
    std::shared_ptr<FixedProbes> probes = std::make_shared<FixedProbes>();
    std::unique_ptr<TcpBiz> biz;
    // Built with the fixture, so it is subscribed before SetUp creates the business layer. As the
    // last member it is destroyed first, which unsubscribes it while the others still exist.
    Recorder recorder;
};

// The inner message of a routed frame as text: exactly the present fields.
inline std::string body(const SignalPeer::Frame& f) {
    // A parsed message with no fields gives an empty string, so "<unparsed>" means only that the
    // frame has no message.
    return f.message ? f.message->ShortDebugString() : std::string("<unparsed>");
}

}  // namespace biztest
