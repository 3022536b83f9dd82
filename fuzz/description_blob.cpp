// The description blob that comes back from the host inside the camera record. What parses must
// serialise back to the same bytes, apart from the field terminators the reader enforces.
#include <cstring>

#include "discovery/description.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    auto copy = fuzz::exactCopy(data, size);
    ts::DeviceDescription desc;
    if (!ts::parseDescriptionBlob(desc, copy.empty() ? nullptr : copy.data(), static_cast<uint32_t>(size)))
        return 0;
    fuzz::check(size >= ts::kBlobLocationOffset, "blob shorter than its fixed part");
    uint32_t outSize = 0;
    uint8_t* again = ts::serializeDescription(desc, &outSize);
    fuzz::check(again != nullptr, "serialise");
    // The location stops at its first NUL on the way back; everything before it must match.
    const size_t location = std::strlen(desc.location());
    fuzz::check(outSize == ts::kBlobLocationOffset + location, "serialised size");
    fuzz::check(
        std::memcmp(again + ts::kBlobLocationOffset, copy.data() + ts::kBlobLocationOffset, location) == 0,
        "location round trip");
    fuzz::check(std::memcmp(again + 4, copy.data() + 4, 4) == 0, "address round trip");
    std::free(again);
    char dotted[16];
    fuzz::check(ts::dottedAddress(desc, dotted, sizeof dotted) > 0, "dotted address fits 16 bytes");
    return 0;
}
