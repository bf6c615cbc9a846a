// Media records decoded from a peer's or the host's bytes. The first byte
// picks the record type (the event or packet type tells the library which
// record to expect); the rest is the payload. A payload that decodes must
// re-encode to bytes that decode to the same record again: the library hands
// decoded records onwards and re-encodes them for the client and extra channels.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/media_records_catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto& kinds = vltest::mediaRecordKinds();
    const auto& kind = kinds[data[0] % kinds.size()];

    auto first = kind.make();
    RVMediaLibrary::Unpack up(data + 1, size - 1);
    first->unmarshal(up);
    if (up.error()) return 0;  // refused whole, as the library does

    // Every decoded text fits its 16-bit count, so re-encoding cannot fail.
    const auto once = vltest::encodeRecord(*first);
    if (once.error) std::abort();
    auto second = kind.make();
    RVMediaLibrary::Unpack again(once.bytes.data(), once.bytes.size());
    second->unmarshal(again);
    if (again.error() || again.size() != 0) std::abort();
    if (vltest::encodeRecord(*second).bytes != once.bytes) std::abort();
    return 0;
}
