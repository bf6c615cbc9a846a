// The phases of the media link's loss soak and their printing, shared by the
// two soak programs: rudp_loss_soak (the media library's receiver in process)
// and client_loss_soak (the whole client as main starts it). Each program
// brings its own receiver behind a SoakRig: the stand-in UDP relay on its
// media path, the pictures it counts into a SoakWatch, and its own idle
// step (a sleep, or the Qt event loop). The link's log lines come through
// SoakLog, which counts the receive-stall rule's resets and, for a receiver
// whose link is not watched through the seam, the link losses.
//
// Phases:
//   loss=P   P % drop, duplication and reordering each way, --delay-ms each
//            way (1 by default) with 1 ms jitter, for --seconds (120 by
//            default). ENet's retransmission back-off grows from the round
//            trip, so a longer delay makes its holds longer. A reordered
//            datagram is held 3 ms and a duplicate leaves with its original;
//            with --reorder=wide (nearer to Wi-Fi and mobile jitter) a
//            reordered datagram is held 5 to 80 ms and a duplicate follows
//            0 to 30 ms after its original. Each of the rule's resets is
//            timed to the next picture; the phase line gives the spread.
//   stuck    in turn two seconds of a clean path and a path that loses every
//            datagram longer than 500 bytes towards the receiver: the video
//            pieces stop while the short messages behind them, pings and
//            acknowledgements still pass, so the channel is stuck with the
//            link up, for as long as the path stays so. Each episode prints
//            who ended it (the rule's reset or ENet giving the link up), how
//            long after the path changed and after the last delivered
//            message, the rule's own wait since the channel last moved, and
//            when the pictures came back. Repeated for --seconds.
//
// Threads: SoakLog and SoakWatch take calls from any thread (their own
// mutexes); the phases run on the caller's thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "keelbase/log.h"
#include "standin/udp_relay.h"

namespace losssoak {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The link's and the media library's log lines go to a file; the reset
// lines of the receive-stall rule are counted and their waits kept, and
// each link loss line reaches the function setOnLinkLost gave.
class SoakLog : public RV::Logger {
public:
    explicit SoakLog(const std::string& path) : m_file(std::fopen(path.c_str(), "w")) {}
    ~SoakLog() override {
        if (m_file != nullptr) std::fclose(m_file);
    }
    void log(const char* tag, RV::LogLevel level, std::string& message, uint8_t headerLength, long) override {
        const char* text = message.c_str() + std::min<size_t>(headerLength, std::strlen(message.c_str()));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_file != nullptr) {
                std::fprintf(m_file, "%.3f %s/%d %s\n", secondsOf(Clock::now().time_since_epoch()), tag,
                             static_cast<int>(level), text);
                std::fflush(m_file);
            }
            if (const char* at = std::strstr(text, "rudp: receive stalled: ")) {
                ++m_resets;
                long waitMs = -1;
                if (const char* w = std::strstr(at, "without moving for "))
                    std::sscanf(w, "without moving for %ld ms", &waitMs);
                m_waits.push_back(waitMs);
            }
        }
        if (std::strstr(text, "rudp: link lost; ") == nullptr) return;
        std::function<void()> lost;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            lost = m_onLinkLost;
        }
        if (lost) lost();
    }
    int resets() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_resets;
    }
    std::vector<long> waits() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_waits;
    }
    void mark(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_file != nullptr) std::fprintf(m_file, "---- %s\n", text.c_str());
    }
    // Runs on the thread that logs the loss, outside the sink's lock.
    void setOnLinkLost(std::function<void()> fn) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_onLinkLost = std::move(fn);
    }

private:
    FILE* m_file;
    mutable std::mutex m_mutex;
    int m_resets = 0;
    std::vector<long> m_waits;
    std::function<void()> m_onLinkLost;
};

// Pictures of one kind (decoded, drawn) with the longest time without one.
struct PictureCount {
    uint64_t count = 0;
    Clock::time_point last{};
    Clock::duration longestGap{};
    Clock::time_point longestGapEnd{};  // the picture that ended it

    void at(Clock::time_point when, Clock::time_point phaseStart) {
        if (phaseStart != Clock::time_point{}) {
            const Clock::duration gap = when - std::max(last, phaseStart);
            if (gap > longestGap) {
                longestGap = gap;
                longestGapEnd = when;
            }
            ++count;
        }
        last = std::max(last, when);
    }
    void restart() {
        count = 0;
        longestGap = {};
        longestGapEnd = {};
    }
    // The longest gap so far, the stretch up to `now` included.
    double gapUpTo(Clock::time_point now, Clock::time_point phaseStart) const {
        return secondsOf(std::max(longestGap, now - std::max(last, phaseStart)));
    }
};

// What the receiver saw: pictures, link-ups, data messages and losses, with
// the times a phase needs. A receiver counts the pictures it has: decoded
// ones, drawn ones, or pictures handed to it in batches (received).
struct SoakWatch {
    std::mutex mutex;
    Clock::time_point phaseStart{};
    PictureCount decoded;
    PictureCount drawn;
    // Pictures the receiver's media library handed on, counted in batches
    // (no times).
    uint64_t received = 0;
    // Pictures its decoder gave out, from a running total the receiver reads
    // now and then (a total that starts again belongs to a new decoder).
    uint64_t decodedFromTotal = 0;
    int64_t lastDecoderTotal = 0;
    bool decoderTotalRead = false;
    // Pictures the receiver threw away before its decoder (a full receive
    // queue cleared), and how many times.
    uint64_t queueClears = 0;
    uint64_t droppedBeforeDecode = 0;
    // Pictures a renderer that keeps only the newest and draws at 60 Hz
    // could show: decoded ones the next one did not replace within 16 ms. A
    // burst of pictures released at once after a hold shows as one.
    uint64_t shown = 0;
    Clock::time_point lastData{};
    Clock::time_point lastDataBeforeLoss{};
    uint64_t dataMessages = 0;
    int losses = 0;
    int resetsSeen = 0;               // the rule's reset lines up to the last loss
    int enetLosses = 0;               // losses with no reset line just before: ENet's own
    std::vector<double> stillAtEnetLoss;  // how long the picture had stood still at each
    // The rule's resets still waiting for a picture, and for each one that
    // got it, the seconds from the reset to that picture.
    std::vector<Clock::time_point> resetsWaiting;
    std::vector<double> resetToPicture;
    // The receiver draws (the drawn count is the picture the user sees);
    // otherwise the decoded count is.
    bool drawsPictures = false;

    const PictureCount& picture() const { return drawsPictures ? drawn : decoded; }

    void decodedPicture() {
        std::lock_guard<std::mutex> lock(mutex);
        const Clock::time_point now = Clock::now();
        if (phaseStart != Clock::time_point{} && decoded.last >= phaseStart && now - decoded.last >= 16ms) ++shown;
        decoded.at(now, phaseStart);
        if (!drawsPictures) pictureAfterResets(now);
    }
    void drawnPicture(Clock::time_point when) {
        std::lock_guard<std::mutex> lock(mutex);
        drawn.at(when, phaseStart);
        if (drawsPictures) pictureAfterResets(when);
    }
    // Under `mutex`: a picture the user sees, at `when`.
    void pictureAfterResets(Clock::time_point when) {
        auto waiting = resetsWaiting.begin();
        while (waiting != resetsWaiting.end()) {
            if (when > *waiting) {
                resetToPicture.push_back(secondsOf(when - *waiting));
                waiting = resetsWaiting.erase(waiting);
            } else {
                ++waiting;
            }
        }
    }
    void decoderTotal(int64_t total) {
        std::lock_guard<std::mutex> lock(mutex);
        const int64_t added = total >= lastDecoderTotal ? total - lastDecoderTotal : total;
        if (phaseStart != Clock::time_point{}) decodedFromTotal += static_cast<uint64_t>(added);
        lastDecoderTotal = total;
        decoderTotalRead = true;
    }
    void droppedBeforeDecoding(uint64_t n, bool clear) {
        std::lock_guard<std::mutex> lock(mutex);
        if (phaseStart == Clock::time_point{}) return;
        droppedBeforeDecode += n;
        queueClears += clear ? 1 : 0;
    }
    void receivedPictures(uint64_t n) {
        std::lock_guard<std::mutex> lock(mutex);
        if (phaseStart != Clock::time_point{}) received += n;
    }
    // A loss of the link; `resets` is the rule's reset count now. The rule
    // logs its line on the link's thread just before the loss it causes, so
    // a loss without a new line is ENet's own.
    void linkLost(int resets) {
        std::lock_guard<std::mutex> lock(mutex);
        ++losses;
        lastDataBeforeLoss = lastData;
        if (resets == resetsSeen) {
            ++enetLosses;
            stillAtEnetLoss.push_back(secondsOf(Clock::now() - std::max(picture().last, phaseStart)));
        } else if (phaseStart != Clock::time_point{}) {
            resetsWaiting.push_back(Clock::now());
        }
        resetsSeen = resets;
    }
    // Counting starts now; the stretch before the first picture of the phase
    // counts from here.
    void startPhase() {
        std::lock_guard<std::mutex> lock(mutex);
        phaseStart = Clock::now();
        decoded.restart();
        drawn.restart();
        received = 0;
        decodedFromTotal = 0;
        queueClears = 0;
        droppedBeforeDecode = 0;
        shown = 0;
        dataMessages = 0;
        enetLosses = 0;
        stillAtEnetLoss.clear();
        resetsWaiting.clear();
        resetToPicture.clear();
    }
    bool anyPicture() {
        std::lock_guard<std::mutex> lock(mutex);
        return picture().last != Clock::time_point{};
    }
};

// One receiver behind the relay. idle() does the receiver's own upkeep and
// waits about `d`.
class SoakRig {
public:
    virtual ~SoakRig() = default;
    virtual bool ok() const = 0;
    virtual void idle(std::chrono::milliseconds d) = 0;
    virtual vlstandin::UdpRelay& relay() = 0;
    SoakWatch watch;

    bool waitPictures(std::chrono::seconds limit, const volatile std::sig_atomic_t& stop) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until && !stop) {
            idle(10ms);
            if (watch.anyPicture()) return true;
        }
        return false;
    }
};

struct Options {
    int seconds = 120;
    int delayMs = 1;
    bool wideReorder = false;
    std::vector<std::string> phases = {"5", "10", "20", "stuck"};
    int mediaPort = 22490;
    std::string log;
};

// Reads the options both programs share; false on one it does not know
// (`other` may take it first).
inline bool parseOptions(int argc, char** argv, Options* o,
                         const std::function<bool(const std::string&, const std::string&)>& other = {}) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t eq = arg.find('=');
        const std::string key = eq == std::string::npos ? arg : arg.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : arg.substr(eq + 1);
        if (other && other(key, value)) continue;
        if (key == "--seconds") {
            o->seconds = std::max(1, std::atoi(value.c_str()));
        } else if (key == "--phases") {
            o->phases.clear();
            std::stringstream list(value);
            for (std::string phase; std::getline(list, phase, ',');) o->phases.push_back(phase);
        } else if (key == "--delay-ms") {
            o->delayMs = std::max(0, std::atoi(value.c_str()));
        } else if (key == "--reorder" && (value == "narrow" || value == "wide")) {
            o->wideReorder = value == "wide";
        } else if (key == "--media-port") {
            o->mediaPort = std::atoi(value.c_str());
        } else if (key == "--log") {
            o->log = value;
        } else {
            return false;
        }
    }
    return true;
}

inline std::string joinDoubles(const std::vector<double>& v) {
    std::ostringstream out;
    out.precision(1);
    out << std::fixed;
    for (size_t i = 0; i < v.size(); ++i) out << (i ? "," : "") << v[i];
    return v.empty() ? "-" : out.str();
}

// "n N, min/median/p90/max A/B/C/D s, all: ...", or "-" for none.
inline std::string spreadText(std::vector<double> v) {
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
    };
    char text[160];
    std::snprintf(text, sizeof text, "n %zu, min/median/p90/max %.2f/%.2f/%.2f/%.2f s, all: ", v.size(), v.front(),
                  at(0.5), at(0.9), v.back());
    std::ostringstream all;
    all.precision(2);
    all << std::fixed;
    for (size_t i = 0; i < v.size(); ++i) all << (i ? "," : "") << v[i];
    return text + all.str();
}

inline void printLine(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

// The pictures part of a phase line: what the receiver counts.
inline std::string picturesText(const SoakWatch& w, double elapsed, double gap) {
    char text[512];
    if (w.drawsPictures) {
        char decoded[64] = "";
        if (w.decoderTotalRead)
            std::snprintf(decoded, sizeof decoded, ", decoded pictures/s %.1f",
                          static_cast<double>(w.decodedFromTotal) / elapsed);
        std::snprintf(text, sizeof text,
                      "received pictures/s %.1f%s, drawn pictures/s %.1f, longest gap between drawn pictures %.1f s, "
                      "receive queue cleared %llu times (%llu pictures dropped before decoding)",
                      static_cast<double>(w.received) / elapsed, decoded, static_cast<double>(w.drawn.count) / elapsed,
                      gap, static_cast<unsigned long long>(w.queueClears),
                      static_cast<unsigned long long>(w.droppedBeforeDecode));
    } else {
        std::snprintf(text, sizeof text,
                      "pictures/s %.1f (a newest-wins renderer at 60 Hz shows %.1f/s), longest picture gap %.1f s",
                      static_cast<double>(w.decoded.count) / elapsed, static_cast<double>(w.shown) / elapsed, gap);
    }
    return text;
}

inline void lossPhase(SoakRig& rig, const Options& o, SoakLog& log, double percent,
                      const volatile std::sig_atomic_t& stop) {
    log.mark("loss " + std::to_string(percent));
    if (!rig.ok() || !rig.waitPictures(30s, stop)) {
        printLine("loss=" + std::to_string(static_cast<int>(percent)) + "%: no pictures before the loss began");
        return;
    }
    vlstandin::RelayPathConfig path;
    path.lossPercent = percent;
    path.duplicatePercent = percent;
    path.reorderPercent = percent;
    path.delay = std::chrono::milliseconds(o.delayMs);
    path.jitter = 1ms;
    if (o.wideReorder) {
        path.reorderHold = 5ms;
        path.reorderHoldMax = 80ms;
        path.duplicateGapMax = 30ms;
    }
    rig.relay().configureBoth(path);
    const int resetsBefore = log.resets();
    rig.watch.startPhase();
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(o.seconds);
    while (Clock::now() < end && !stop) rig.idle(10ms);
    rig.relay().configureBoth(vlstandin::RelayPathConfig());
    const double elapsed = secondsOf(Clock::now() - start);
    SoakWatch& w = rig.watch;
    std::lock_guard<std::mutex> lock(w.mutex);
    const double gap = w.picture().gapUpTo(Clock::now(), w.phaseStart);
    const int resets = log.resets() - resetsBefore;
    // A receiver whose link is not watched through the seam counts no messages.
    char messages[64] = "";
    if (!w.drawsPictures)
        std::snprintf(messages, sizeof messages, ", media messages/s %.1f", static_cast<double>(w.dataMessages) / elapsed);
    char waiting[96] = "";
    if (!w.resetsWaiting.empty())
        std::snprintf(waiting, sizeof waiting, " (%zu more with no picture before the phase ended)",
                      w.resetsWaiting.size());
    char text[1024];
    std::snprintf(text, sizeof text,
                  "loss=%d%% drop+dup+reorder each way (%s), delay %d ms, %.0f s: %s, resets %d, ENet's own link "
                  "losses %d (picture still before each: %s s)%s",
                  static_cast<int>(percent),
                  o.wideReorder ? "reordered held 5-80 ms, duplicates 0-30 ms later" : "reordered held 3 ms",
                  o.delayMs, elapsed, picturesText(w, elapsed, gap).c_str(), resets, w.enetLosses,
                  joinDoubles(w.stillAtEnetLoss).c_str(), messages);
    printLine(text);
    printLine("  reset to next picture: " + spreadText(w.resetToPicture) + waiting);
    // The log file's lines carry the same clock, so the longest gap can be
    // found among them.
    if (w.picture().longestGapEnd != Clock::time_point{}) {
        char where[128];
        std::snprintf(where, sizeof where, "  the longest gap ended at %.3f on the log's clock",
                      secondsOf(w.picture().longestGapEnd.time_since_epoch()));
        printLine(where);
    }
}

inline void stuckPhase(SoakRig& rig, const Options& o, SoakLog& log, const volatile std::sig_atomic_t& stop) {
    log.mark("stuck");
    if (!rig.ok() || !rig.waitPictures(30s, stop)) {
        printLine("stuck: no pictures before the first episode");
        return;
    }
    rig.watch.startPhase();
    const auto end = Clock::now() + std::chrono::seconds(o.seconds);
    for (int episode = 1; Clock::now() < end && !stop; ++episode) {
        // Pictures for two seconds, then the large datagrams towards the
        // receiver stop: the video pieces never arrive, the small messages
        // behind them are held, and pings and acknowledgements keep the link
        // up. The path stays so until the link is reset.
        const auto flowing = Clock::now() + 2s;
        while (Clock::now() < flowing && !stop) rig.idle(10ms);
        int losses = 0;
        {
            std::lock_guard<std::mutex> lock(rig.watch.mutex);
            losses = rig.watch.losses;
        }
        const size_t waitsBefore = log.waits().size();
        vlstandin::RelayPathConfig small;
        small.dropLongerThan = 500;
        rig.relay().configure(vlstandin::RelayDirection::ToClient, small);
        const auto stuckAt = Clock::now();
        Clock::time_point resetAt{};
        Clock::time_point lastData{};
        Clock::time_point lastPicture{};
        const auto limit = stuckAt + 90s;
        while (resetAt == Clock::time_point{} && Clock::now() < limit && !stop) {
            rig.idle(5ms);
            std::lock_guard<std::mutex> lock(rig.watch.mutex);
            if (rig.watch.losses > losses) {
                resetAt = Clock::now();
                lastData = rig.watch.lastDataBeforeLoss;
                lastPicture = rig.watch.picture().last;
            }
        }
        rig.relay().configure(vlstandin::RelayDirection::ToClient, vlstandin::RelayPathConfig());
        if (resetAt == Clock::time_point{}) {
            printLine("stuck episode " + std::to_string(episode) + ": no reset within 90 s");
            break;
        }
        const std::vector<long> waits = log.waits();
        const long ruleWait = waits.size() > waitsBefore ? waits.back() : -1;
        bool back = false;
        const auto backLimit = Clock::now() + 30s;
        Clock::time_point backAt{};
        while (!back && Clock::now() < backLimit && !stop) {
            rig.idle(5ms);
            std::lock_guard<std::mutex> lock(rig.watch.mutex);
            back = rig.watch.picture().last > resetAt;
            if (back) backAt = rig.watch.picture().last;
        }
        // A receiver whose link is not watched through the seam has no time
        // of its last delivered message.
        char sinceData[96] = "";
        if (lastData != Clock::time_point{})
            std::snprintf(sinceData, sizeof sinceData, ", %.1f s after the last message delivered",
                          secondsOf(resetAt - lastData));
        char text[640];
        std::snprintf(text, sizeof text,
                      "stuck episode %d: %s %.1f s after the path stopped the large datagrams%s (the rule's wait "
                      "since the channel last moved: %s); %s picture still %.1f s in all, back %.1f s after the reset",
                      episode, ruleWait >= 0 ? "reset by the rule" : "link lost by ENet", secondsOf(resetAt - stuckAt),
                      sinceData, ruleWait >= 0 ? (std::to_string(ruleWait) + " ms").c_str() : "no reset line",
                      rig.watch.drawsPictures ? "drawn" : "decoded", back ? secondsOf(backAt - lastPicture) : -1.0,
                      back ? secondsOf(backAt - resetAt) : -1.0);
        printLine(text);
        if (!back) break;
    }
}

// Runs the phases in order; `rigFor(seed)` gives each phase its receiver.
inline void runPhases(const Options& o, SoakLog& log, const std::function<SoakRig*(uint32_t seed)>& rigFor,
                      const volatile std::sig_atomic_t& stop, const char* program) {
    uint32_t seed = 1;
    for (const std::string& phase : o.phases) {
        if (stop) break;
        if (phase == "stuck") {
            SoakRig* rig = rigFor(seed++);
            if (rig != nullptr) stuckPhase(*rig, o, log, stop);
            continue;
        }
        const double percent = std::atof(phase.c_str());
        if (percent <= 0 || percent >= 100) {
            std::fprintf(stderr, "%s: unknown phase %s\n", program, phase.c_str());
            continue;
        }
        SoakRig* rig = rigFor(seed++);
        if (rig != nullptr) lossPhase(*rig, o, log, percent, stop);
    }
}

}  // namespace losssoak
