// Video frames from a peer or an encoder through every H.264/H.265 reader: the
// key-frame tests, the start-code walk, both parameter-set searches and the
// SPS reader, the latter both on the whole input (to reach deep into its
// fields) and on what extractSps cuts out, as the receive path calls it.
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "avconduit/bitstream/h26x_bitstream.h"
#include "keelbase/log.h"

using namespace RVMediaLibrary;

namespace {

// A result that points outside the input would be caught by ASan only when it
// is read; these checks catch wrong lengths at once.
void check(bool ok) {
    if (!ok) std::abort();
}

void checkSets(const std::unique_ptr<ParameterSets>& sets, int32_t length) {
    if (!sets) return;
    check(sets->length > 0 && sets->length <= length && sets->data != nullptr);
    volatile uint8_t sink = sets->data[sets->length - 1];
    (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Refusals are logged at warning level; only the result matters here.
    RV::Log::setLogLevel(RV::LOG_LEVEL_ERROR);
    if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return 0;
    const int32_t length = static_cast<int32_t>(size);

    for (int32_t pos = nextStartCode(data, 0, length); pos >= 0; pos = nextStartCode(data, pos + 1, length)) {
        check(pos < kStartCodeWindow && pos + 2 < length);
    }
    const int32_t type = h264FrameType(data, length);
    check(type == kFrameTypeKey || type == kFrameTypeInter);
    (void)isH264KeyFrame(data, length);
    (void)isH265KeyFrame(data, length);
    checkSets(findParameterSetsH264(data, length), length);
    checkSets(findParameterSetsH265(data, length), length);

    SpsInfo info;
    if (parseSps(data, length, &info)) check(info.width > 0 && info.height > 0 && info.frameRate >= 0);

    int32_t spsLength = -1;
    const std::unique_ptr<uint8_t[]> sps = extractSps(data, length, &spsLength);
    check(sps ? spsLength > 0 && spsLength <= length : spsLength == 0);
    if (sps && parseSps(sps.get(), spsLength, &info)) check(info.width > 0 && info.height > 0);
    return 0;
}
