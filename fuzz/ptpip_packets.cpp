// Every PTP/IP packet parser on the same bytes: the header, InitCommandAck, InitFail, OperationResponse
// (and Event, which shares its layout) and StartData. Each is given the whole input and, as the command
// channel does, the packet its own length field frames.
#include <cstring>

#include "fuzz_util.h"
#include "ptpip/packets.h"

using namespace ts::ptpip;

namespace {

void parseAll(const uint8_t* p, size_t n) {
    Header h;
    if (parseHeader(p, n, &h)) {
        fuzz::check(n >= kHeaderSize, "header parsed from fewer than 8 bytes");
        fuzz::check(h.length == readU32(p) && h.type == readU32(p + 4), "header fields");
        if (isKnownPacket(h)) fuzz::check(h.type >= 1 && h.type <= 14 && h.length >= 8, "known packet");
    }
    InitCommandAck ack;
    if (parseInitCommandAck(p, n, &ack)) fuzz::check(n >= 28 && readU32(p + 4) == kInitCommandAck, "ack");
    uint32_t reason = 0;
    if (parseInitFail(p, n, &reason)) fuzz::check(n >= 12 && readU32(p + 4) == kInitFail, "init fail");
    Response r;
    if (parseResponse(p, n, &r)) {
        fuzz::check(n >= kResponseHeaderSize, "response length");
        fuzz::check(r.paramCount == (n - kResponseHeaderSize) / 4, "parameter count");
        const uint32_t kept = r.paramCount < kMaxParams ? r.paramCount : kMaxParams;
        for (uint32_t i = kept; i < kMaxParams; ++i) fuzz::check(r.params[i] == 0, "unused parameter");
    }
    uint32_t tid = 0;
    uint64_t total = 0;
    if (parseStartData(p, n, &tid, &total)) fuzz::check(n >= kStartDataSize, "start data length");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto whole = fuzz::exactCopy(data, size);
    parseAll(whole.empty() ? nullptr : whole.data(), whole.size());
    if (size >= kHeaderSize) {
        const uint32_t length = readU32(data);
        if (length >= kHeaderSize && length <= size) {
            auto framed = fuzz::exactCopy(data, length);
            parseAll(framed.data(), framed.size());
        }
    }
    return 0;
}
