// The HTTP reply of the description fetch in-process: the input after its first byte is the raw reply
// (status line, headers, body) as reads bring it into the fetch's buffer, in sizes the first byte picks.
// After each read the completeness check decides whether to read on, as the fetch does; what was
// collected then goes to the document readers, the description's and the MAC address's.
#include <algorithm>
#include <cstring>
#include <vector>

#include "discovery/description_fetch.h"
#include "discovery/http_client.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t chunkSeed = data[0];
    const std::vector<uint8_t> reply = fuzz::exactCopy(data + 1, size - 1);
    constexpr size_t kCap = ts::kDocumentCapacity;
    // The fetch's buffer: cap bytes of reply and a terminator, on the heap so ASan sees its end.
    std::vector<char> buf(kCap + 1, '\0');
    size_t n = 0;
    for (unsigned read = 0; n < kCap && n < reply.size(); ++read) {
        const size_t chunk = 1 + (chunkSeed * 53u + read * 29u) % 900u;
        const size_t take = std::min({kCap - n, reply.size() - n, chunk});
        std::memcpy(buf.data() + n, reply.data() + n, take);
        n += take;
        if (ts::replyComplete(buf.data(), n)) break;
    }
    const char* text = buf.data();
    ts::DescriptionFields fields;
    if (ts::readDescriptionDocuments(text, text, &fields))
        fuzz::check(std::memchr(fields.udn, 0, sizeof fields.udn) != nullptr, "udn");
    uint8_t mac[6];
    ts::readMacAddress(text, text, mac);
    return 0;
}
