// Received audio packets through the audio jitter buffer: the input drives
// pushPacket with any head (format bytes, sequence number) and payload, render
// calls with any device format and length, clock moves, flag changes, clock
// resets and stops, with the real Opus decoder behind it in both modes.
//
// Input: byte 0 the starting flags, then operations, each a byte whose low
// two bits choose push, render, clock or control; their arguments follow.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "audioengine/audio_core.h"
#include "avconduit/audio/audio_jitter_buffer.h"
#include "avconduit/common/media_clock.h"
#include "keelbase/log.h"
#include "fuzz_reader.h"

using namespace RVAudioEngine;

namespace {

uint64_t g_wallMs = 1700000000000ull;
uint64_t fakeWall() {
    return g_wallMs;
}

using vlfuzz::Reader;

// Touches every byte handed out, so a bad pointer or length shows at once.
struct CheckingOwner : IJitterBufferOwner {
    uint32_t sum = 0;
    void onDecodeData(const uint8_t* pcm, int byteLength, uint64_t, int, int, uint64_t) override {
        for (int i = 0; i < byteLength; ++i) sum += pcm[i];
    }
};

constexpr int kDeviceRates[8] = {48000, 44100, 16000, 8000, 96000, 0, 1, 192000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        RV::Log::setLogLevel(RV::LOG_LEVEL_ERROR);
        RVMediaLibrary::MediaClock::setWallClock(&fakeWall);
        AudioCore::Instance()->setManualClock(true);
        return true;
    }();
    (void)once;
    Reader in{data, size};
    CheckingOwner owner;
    {
        AudioJitterBuffer jb(&owner);
        const uint8_t flags = in.byte();
        jb.applyPlayerFlags(flags & 1, flags & 2, flags & 4);
        jb.start();
        std::vector<uint8_t> device;
        uint32_t seq = 0;
        for (int ops = 0; in.more() && ops < 256; ++ops) {
            const uint8_t op = in.byte();
            switch (op & 3) {
            case 0: {  // push: format length + bytes, sequence step, payload length + bytes
                AudioPacketHead head;
                head.format = in.bytes(op >> 6);
                seq += in.byte();
                head.iSeq = seq;
                head.iPts = seq * 10ull;
                const std::string payload = in.bytes(in.u16() % 1500);
                jb.pushPacket(head, reinterpret_cast<const uint8_t*>(payload.data()),
                              static_cast<int>(payload.size()));
                break;
            }
            case 1: {  // render: device channels, rate, byte length
                const int channels = (op >> 2) & 3;
                const int rate = kDeviceRates[(op >> 4) & 7];
                const int bytes = in.u16() % 16384;
                device.assign(static_cast<size_t>(bytes), 0xAA);
                jb.onRender(device.data(), channels, rate, bytes);
                break;
            }
            case 2:  // the wall clock moves
                g_wallMs += in.byte() * static_cast<uint64_t>((op >> 2) + 1);
                break;
            default:  // control
                switch ((op >> 2) & 7) {
                case 0: jb.resetClock(); break;
                case 1: jb.stop(); break;
                case 2: jb.start(); break;
                case 3: jb.applyPlayerFlags(op & 0x20, op & 0x40, op & 0x80); break;
                case 4: AudioCore::Instance()->tickManual(); break;
                default: break;
                }
                break;
            }
        }
        jb.stop();
    }
    return 0;
}
