// Everything the transport hands the receive side, with any type and bytes,
// into a real UDPCallback (video, audio, link events, reports, web message)
// and a real bandwidth estimator, with processors that touch every byte they
// are given. The dispatch follows the transport engine's: type 1 carries a
// u32 sub-type and its payload, 2 and 3 bandwidth, 4 link up, 5 and 8 link
// status, 7 the network report.
//
// Input: operations, each a byte whose low three bits choose a transport
// message, a data sub-type message, a clock move, start or stop, a decode
// event, player flags, a render period, or a multi-stream audio packet;
// their arguments follow.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "audioengine/audio_core.h"
#include "avconduit/common/media_clock.h"
#include "avconduit/interfaces/processor_interfaces.h"
#include "avconduit/interfaces/trans_mgr_interfaces.h"
#include "avconduit/records/media_config_records.h"
#include "avconduit/records/receive_records.h"
#include "avconduit/records/video_head.h"
#include "avconduit/transport/bandwidth_estimator.h"
#include "avconduit/transport/trans_api.h"
#include "avconduit/transport/udp_callback.h"
#include "keelbase/log.h"
#include "fuzz_reader.h"

using namespace RVMediaLibrary;

namespace {

// Both clocks outlive a single input and are not reset between inputs. The clock operation moves
// them by the same amount, so the distance between them stays constant.
uint64_t g_wallMs = 1700000000000ull;
uint64_t g_monoMs = 1000000;
uint64_t fakeWall() { return g_wallMs; }
uint64_t fakeMono() { return g_monoMs; }

// Reading each byte lets a memory checker see a pointer or length that reaches outside its buffer.
// The sum gives the reads a use, may wrap freely, and a zero length reads nothing.
uint32_t touch(const void* data, size_t length) {
    uint32_t sum = 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) sum += bytes[i];
    return sum;
}

using vlfuzz::Reader;

struct CheckingVideo : IVideoProcessor {
    uint32_t sum = 0;
    void onDecodeVideoFrame(VideoDecodedData&) override {}
    void onEncodedVideoData(MIEPushEncodedVideoData&) override {}
    void onUndecodedVideoData(const unsigned char* data, uint32_t length, int frameType, VideoHead& head) override {
        sum += touch(data, length) + static_cast<uint32_t>(frameType) + head.iFrameId;
    }
    void doUploadCallback(uint32_t type, const char* data, uint32_t length) override { sum += touch(data, length) + type; }
    void onVideoHead(VideoHead& head) override { sum += static_cast<uint32_t>(head.stamps.size()); }
    void onCaptureVideoData(unsigned char*, int, int, int, int) override {}
};

struct CheckingAudio : IAudioProcessor {
    uint32_t sum = 0;
    // A negative length would become a huge size_t in the cast, so touch would run off the buffer
    // instead of quietly skipping it.
    int onDecodeData(void* pcm, int length, uint64_t, int, int, uint64_t) override {
        sum += touch(pcm, static_cast<size_t>(length));
        return 0;
    }
    // The head's format bytes are read as well as the payload, since they carry a length of their
    // own.
    void onRevAudioData(uint64_t, AudioHead& head, const char* data, int length) override {
        sum += touch(data, static_cast<size_t>(length)) + touch(head.format.data(), head.format.size());
    }
};

struct CountingManager : IAVMgrController {
    int64_t sum = 0;
    void adjustVideoBitrate(int bps) override { sum += bps; }
    void adjustAudioBitrate(int bps) override { sum += bps; }
    void requestKeyFrame(int reason) override { sum += reason; }
    void requestRemoteKeyFrame() override {}
    void onTransConnected() override {}
    void onCommonStatistics(CommonStatistic stats) override { sum += static_cast<int64_t>(stats.stats.size()); }
};

// Stands on the estimator's far side: it lends out its own config by pointer, so it has to outlive
// whoever asked for it.
struct CheckingOwner : UDPCalculateCallback {
    MIEUploadConfig config;
    uint32_t sum = 0;
    MIEUploadConfig* getUploadConfig() override { return &config; }
    void sendRaw(const char* data, int length) override { sum += touch(data, static_cast<size_t>(length)); }
    void reportStatistics(int bandsKbps, uint8_t level) override { sum += static_cast<uint32_t>(bandsKbps) + level; }
};

// Member order matters. The processors, manager and owner come first because the estimator and
// callbacks are constructed with their addresses, and reverse destruction takes those users down
// before the objects they point to.
struct Receiver {
    CheckingVideo video;
    CheckingAudio audio;
    CountingManager manager;
    CheckingOwner owner;
    BandwidthEstimator estimator{&owner};
    ITransApi pullStream{nullptr};
    UDPCallback callback{&video, &audio, &manager};
    MultiAudioCallback multi{&audio};

    Receiver() {
        // These limits are set after the estimator member was constructed, so only later
        // getUploadConfig calls see them. They are in bits per second: video between 1 and 4
        // Mbit/s, audio at 64 kbit/s.
        owner.config.audio.bitrate = 64000;
        owner.config.video.realVideoBitrateInbps = 4000000;
        owner.config.video.minVideoBitrateInbps = 1000000;
        // The estimator and pull stream are attached before start, so the callback has both from
        // its first event.
        callback.setEstimator(&estimator);
        callback.setPullStream(&pullStream);
        callback.start();
        multi.start();
    }

    // The engine's sub-type dispatch; every length is checked before a read.
    void data(const std::string& bytes) {
        // Without this check the size minus 4 below would wrap for short input. Seven bytes give a
        // sub-type and a 3-byte payload; exactly four give an empty payload.
        if (bytes.size() < 4) return;
        uint32_t subType = 0;
        // Copied instead of cast, because string data carries no promise of alignment for a 32-bit
        // read.
        std::memcpy(&subType, bytes.data(), 4);
        const char* payload = bytes.data() + 4;
        const int length = static_cast<int>(bytes.size() - 4);
        switch (subType) {
            case kPacketVideo: callback.onRecvVideoData(payload, length); break;
            case kPacketAudio: callback.audioCallback().onRevAudioData(payload, length); break;
            case kPacketEcho:
                // The echo needs two 32-bit fields, the time at offset 0 and the frame id at
                // offset 4. Shorter payloads are dropped and bytes past the eighth are ignored.
                if (length >= 8) {
                    EchoPayload echo;
                    std::memcpy(&echo.timeMs, payload, 4);
                    std::memcpy(&echo.frameId, payload + 4, 4);
                    pullStream.onRemoteEcho(&echo);
                }
                break;
            case kPacketRemoteQuality: estimator.onRemoteQuality(payload, static_cast<size_t>(length)); break;
            case kPacketDecodeStatistic: {
                CommonStatistic stats;
                // Statistics reach the manager only when the whole record decoded, so a
                // half-filled one is not passed on.
                if (unmarshalPayload(stats, payload, static_cast<size_t>(length), "fuzz", 5)) {
                    manager.onCommonStatistics(stats);
                }
                break;
            }
            case kPacketBandwidthCap: estimator.onBandCap(payload, static_cast<size_t>(length)); break;
            case kPacketKeyFrameRequest:
                // Unlike its neighbours, this case hands over the whole message with the 4-byte
                // sub-type still in front, not just the payload.
                callback.onLinkEvent(kLinkEventPacketDropped, bytes.data(), static_cast<int>(bytes.size()));
                break;
            default: break;
        }
    }

    void message(uint8_t type, const std::string& bytes) {
        const char* p = bytes.data();
        const int n = static_cast<int>(bytes.size());
        switch (type) {
            case 1: data(bytes); break;
            case 2: callback.onBandwidth(p, n); break;
            // Types 2 and 3 share the bandwidth reader; type 3 then reports the same bytes a
            // second time as a dropped-packet event.
            case 3:
                callback.onBandwidth(p, n);
                callback.onLinkEvent(kLinkEventPacketDropped, p, n);
                break;
            case 4:
                // The link event comes before the status change, and both happen within one
                // message.
                callback.onLinkEvent(kLinkEventLinkOk, p, n);
                callback.onLinkStatus(1);
                break;
            case 5: callback.onLinkStatus(2); break;
            case 7: callback.onNetworkReport(p, n); break;
            case 8: callback.onLinkStatus(4); break;
            // Types without a case of their own, such as 0, 6 and 9 to 255, end up here with their
            // bytes as the message body.
            default: callback.sendWebMessage("UniRelayStatus", bytes); break;
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The static initialiser runs once per process, and it does so before the first Receiver is
    // built, so the receive objects never start on the real clocks.
    static bool once = [] {
        RV::Log::setLogLevel(RV::LOG_LEVEL_ERROR);
        MediaClock::setWallClock(&fakeWall);
        MediaClock::setMonotonicClock(&fakeMono);
        RVAudioEngine::AudioCore::Instance()->setManualClock(true);
        return true;
    }();
    (void)once;

    // A new Receiver per input keeps one input's stream state out of the next; the fake clocks and
    // the AudioCore instance are shared by all of them.
    Receiver r;
    Reader in{data, size};
    // The cap bounds the time one input can take. The bits of op above the low three serve as
    // arguments in some operations: 0x1C selects operation 4, and its next two bits select entry 3
    // of kTypes, which is 7.
    for (int ops = 0; in.more() && ops < 256; ++ops) {
        const uint8_t op = in.byte();
        switch (op & 7) {
            case 0: {
                // The type is read in its own statement because C++ leaves the order of evaluating
                // call arguments open, and the same input must always decode the same way.
                const uint8_t type = in.byte();
                r.message(type, in.bytes(in.u16()));
                break;
            }
            // Builds a type 1 message whose sub-type is between 0 and 255, so known sub-types are
            // hit often. Larger values come only through operation 0. The four bytes are in host
            // order, as the dispatch reads them back.
            case 1: {
                const uint32_t subType = in.byte();
                std::string bytes(reinterpret_cast<const char*>(&subType), 4);
                bytes += in.bytes(in.u16());
                r.message(1, bytes);
                break;
            }
            case 2: {
                // Time only moves forward here, by 0 to 65535 ms a step.
                const uint16_t ms = in.u16();
                g_wallMs += ms;
                g_monoMs += ms;
                break;
            }
            case 3:
                // The constructor has already started the callback, so op 11 starts it again
                // without a stop between, and two ops of 3 stop it twice. The multi-stream
                // callback is not touched.
                if (op & 8) {
                    r.callback.start();
                } else {
                    r.callback.stop();
                }
                break;
            case 4: {
                // 100 would start a soft decoder thread per input; the decoder
                // has its own target. Its refusal path is still reached here.
                static const int kTypes[4] = {101, 2002, 100, 7};
                const int type = kTypes[(op >> 3) & 3];
                std::string text = in.bytes(in.u16());
                if (type == 100) {
                    MIESoftDecodeEvent off;
                    off.disable = 1;
                    BlockBuffer buffer;
                    Pack p(buffer);
                    off.marshal(p);
                    // Bit 5 replaces the text with a well-formed record that has disable set. With
                    // the bit clear, raw text goes through only below 8 bytes; the break in the
                    // else branch leaves the switch, so the handler is skipped and the loop goes
                    // on with the next operation.
                    if ((op >> 5) & 1) text.assign(p.data(), p.size());
                    else if (text.size() >= 8) break;  // a decodable record might switch it on
                }
                r.callback.handlerDecodeEvent(type, text);
                break;
            }
            case 5: {
                AudioPlayerEvent e;
                // One byte sets all four flags, so every combination is reachable, and the same
                // event goes to the single-stream and the multi-stream receiver to give them equal
                // settings.
                const uint8_t bits = in.byte();
                e.callbackDecodeData = bits & 1;
                e.renderAudioData = bits & 2;
                e.directDecode = bits & 4;
                e.directCallback = bits & 8;
                r.callback.audioCallback().handleAudioPlayerEvent(e);
                r.multi.handleAudioPlayerEvent(e);
                break;
            }
            case 6:
                RVAudioEngine::AudioCore::Instance()->tickManual();
                break;
            case 7: {
                // Masking to four ids makes packets return to the same streams instead of opening
                // a new one nearly each time: bytes 2 and 6 both mean stream 2.
                const uint64_t id = in.byte() & 3;
                const std::string bytes = in.bytes(in.u16());
                r.multi.onRevAudioData(id, bytes.data(), static_cast<int>(bytes.size()));
                break;
            }
        }
    }
    return 0;
}
