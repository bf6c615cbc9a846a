// Audio events and queries (types 1000-1999) with any payload into the audio
// device manager over a recording device object, mixed with link changes.
//
// Input: a list of operations. Each starts with a byte: bit 0 event (0) or
// query (1), bit 1 a link change before it; then the type as 1000 + a 16-bit
// value modulo 1000, a one-byte payload length and the payload.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "avconduit/audio/media_audio_mgr.h"
#include "avconduit/common/app_proxy.h"
#include "keelbase/log.h"
#include "../avconduit/audio/recording_audio_wrapper.h"
#include "fuzz_reader.h"

using namespace RVMediaLibrary;

namespace {

using vlfuzz::Reader;

char dumpFolder[] = "/tmp/audio_events_fuzz_XXXXXX";

// The folder goes with the process, so corpus replays leave nothing behind.
void removeDumpFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(dumpFolder, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static audiotest::RecordingAudioWrapper* wrapper = nullptr;
    static MediaAudioMgr* mgr = [] {
        RV::Log::setLogLevel(RV::LOG_LEVEL_ERROR);
        // The dump event writes its two files into the working folder.
        if (!mkdtemp(dumpFolder) || chdir(dumpFolder) != 0) abort();
        atexit(removeDumpFolder);
        auto* m = new MediaAudioMgr(nullptr, nullptr, [] {
            std::unique_ptr<audiotest::RecordingAudioWrapper> w(new audiotest::RecordingAudioWrapper());
            wrapper = w.get();
            return std::unique_ptr<RVAudioEngine::IAudioWrapper>(std::move(w));
        });
        m->applyAudioProfile();
        return m;
    }();
    Reader in{data, size};
    int links = 0;
    while (in.more()) {
        const uint8_t op = in.byte();
        if (op & 2) {
            const bool up = links == 0;
            AppProxy::instance().OnTransStatusChange(up);
            links += up ? 1 : -1;
        }
        const int type = 1000 + in.u16() % 1000;
        std::string payload = in.bytes(in.byte());
        if (op & 1) {
            int outLength = -1;
            char* reply = mgr->HandleAudioMediaGetEvent(type, payload.empty() ? nullptr : &payload[0],
                                                        static_cast<int>(payload.size()), &outLength);
            if (reply) {
                volatile uint32_t sum = 0;
                for (int i = 0; i < outLength; ++i) sum = sum + static_cast<uint8_t>(reply[i]);
            }
        } else {
            // The length may claim more than the payload holds.
            mgr->HandleMediaEvent(type, payload, static_cast<int>(payload.size()) + (op >> 2));
        }
    }
    // Leave the process as it was: no link up, dumps off, nothing recorded.
    while (links-- > 0) AppProxy::instance().OnTransStatusChange(false);
    std::string off(5, '\0');
    mgr->HandleMediaEvent(1950, off, 5);
    wrapper->take();
    return 0;
}
