// The channel framing without sockets: the input is a byte stream fed to the packet reader in chunks
// whose sizes the input picks, under the rules of the command channel, the event channel or the Init
// waits. Every item is checked against the stream it came from: whole packets are the stream's bytes,
// truncated ones keep the prefix, and routed payloads land in a block of exactly their size (ASan sees
// any byte past it) holding exactly the stream's payload bytes.
#include <algorithm>
#include <vector>

#include "fuzz_util.h"
#include "ptpip/packet_reader.h"
#include "ptpip/packets.h"

using namespace ts::ptpip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const FramingRules kRules[3] = {kCommandRules, kEventRules, kInitRules};
    const FramingRules& rules = kRules[data[0] % 3];
    const uint8_t chunkSeed = data[1];
    const std::vector<uint8_t> stream = fuzz::exactCopy(data + 2, size - 2);
    PacketReader reader(rules);

    size_t fed = 0;
    std::vector<uint8_t> block;  // the routed destination in progress
    size_t blockFrom = 0;        // stream offset of its first payload byte
    size_t blockFill = 0;
    bool routed = false;
    auto drain = [&] {
        PacketReader::Item it;
        while (reader.next(&it)) {
            const size_t consumedTo = fed - reader.held();
            switch (it.kind) {
                case PacketReader::Kind::Dropped:
                    fuzz::check(it.length < 8 || (rules.typeFilter && (it.type < 1 || it.type > 14)) ||
                                    (rules.maxLength && it.length > rules.maxLength),
                                "only a broken header is dropped");
                    break;
                case PacketReader::Kind::Header:
                    fuzz::check(it.length >= 8, "header length");
                    break;
                case PacketReader::Kind::Packet: {
                    fuzz::check(
                        it.size == (it.length <= PacketReader::kRoom ? it.length : PacketReader::kPrefix),
                        "kept bytes of a packet");
                    fuzz::check(it.truncated == (it.size < it.length), "truncated flag");
                    const size_t at = consumedTo - it.size;
                    fuzz::check(std::memcmp(it.bytes, stream.data() + at, it.size) == 0, "packet bytes");
                    fuzz::check(readU32(it.bytes) == it.length && readU32(it.bytes + 4) == it.type, "fields");
                    fuzz::check(
                        !(rules.streamData && (it.type == kData || it.type == kEndData) && it.length >= 12),
                        "data packets stream");
                    break;
                }
                case PacketReader::Kind::DataHeader:
                    fuzz::check(rules.streamData && it.length >= 12 && it.payload == it.length - 12u,
                                "data header");
                    routed = (it.transactionId & 1) == 0;
                    if (routed) {
                        block.assign(static_cast<size_t>(std::min<uint64_t>(it.payload, 1u << 20)), 0);
                        routed = block.size() == it.payload;  // huge payloads are skipped instead
                    }
                    blockFrom = consumedTo;
                    blockFill = 0;
                    reader.route(routed ? block.data() : nullptr);
                    break;
                case PacketReader::Kind::Payload:
                    if (routed) {
                        fuzz::check(it.bytes == block.data() + blockFill, "payload placed in order");
                        blockFill += it.size;
                        fuzz::check(blockFill <= block.size(), "payload inside its block");
                        if (it.last) {
                            fuzz::check(blockFill == block.size(), "payload complete");
                            fuzz::check(std::memcmp(block.data(), stream.data() + blockFrom, blockFill) == 0,
                                        "payload bytes");
                        }
                    } else {
                        fuzz::check(it.bytes == nullptr, "skipped payload has no bytes");
                    }
                    break;
            }
        }
    };
    unsigned step = 0;
    while (fed < stream.size()) {
        drain();
        fed = fuzz::feed(reader, stream, fed, 1 + ((chunkSeed * 131u + step++ * 17u) % 97u));
    }
    drain();
    fuzz::check(reader.held() <= PacketReader::kRoom, "held bytes inside the staging");
    return 0;
}
