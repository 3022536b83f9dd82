// The channel framing without sockets: each row feeds a byte stream under one channel's rules, in
// chunks of a given size, and lists the items that come out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ptpip/packet_reader.h"
#include "ptpip/packets.h"
#include "transport_fixture.h"

using namespace ts::ptpip;
using ptptest::append;
using ptptest::raw;

namespace {

using Bytes = std::vector<uint8_t>;

// A packet of length bytes, with its length and type in the first two 32-bit words and fill after
// them. Lengths below 8 still give a whole 8-byte header, so a stream can announce 0 or 4 and the
// next packet starts right after that header.
Bytes packetOf(uint32_t length, uint32_t type, uint8_t fill = 0xAB) {
    Bytes b(length < 8 ? 8 : length, fill);
    writeU32(b.data(), length);
    writeU32(b.data() + 4, type);
    return b;
}

// Feeds stream in chunks of at most chunk bytes; payloads of even transaction ids are routed into
// blocks of their size, odd ones skipped. Returns the items as text, and the routed blocks.
std::string feed(const FramingRules& rules, const Bytes& stream, size_t chunk,
                 std::vector<Bytes>* blocks = nullptr) {
    PacketReader reader(rules);
    std::string out;
    std::vector<Bytes> local;
    std::vector<Bytes>& routed = blocks ? *blocks : local;
    size_t fed = 0;
    auto drain = [&] {
        PacketReader::Item it;
        while (reader.next(&it)) {
            char line[96];
            switch (it.kind) {
                case PacketReader::Kind::Dropped:
                    std::snprintf(line, sizeof line, "drop(%u,%u) ", it.length, it.type);
                    break;
                case PacketReader::Kind::Header:
                    std::snprintf(line, sizeof line, "head(%u,%u) ", it.length, it.type);
                    break;
                case PacketReader::Kind::Packet:
                    std::snprintf(line, sizeof line, "packet(%u,%u,%zu%s) ", it.length, it.type, it.size,
                                  it.truncated ? ",cut" : "");
                    break;
                case PacketReader::Kind::DataHeader:
                    std::snprintf(line, sizeof line, "data(%u,%llu) ", it.transactionId,
                                  static_cast<unsigned long long>(it.payload));
                    if (it.transactionId % 2 == 0) {
                        routed.emplace_back(static_cast<size_t>(it.payload));
                        reader.route(routed.back().data());
                    } else {
                        reader.route(nullptr);
                    }
                    break;
                case PacketReader::Kind::Payload:
                    // Chunk sizes vary with the reads; only the end of each payload is listed.
                    if (!it.last) continue;
                    std::snprintf(line, sizeof line, "end%s ", it.bytes ? "" : "(skipped)");
                    break;
            }
            out += line;
        }
    };
    while (fed < stream.size()) {
        drain();
        size_t room = 0;
        uint8_t* at = reader.room(&room);
        const size_t n = std::min({room, chunk, stream.size() - fed});
        std::memcpy(at, stream.data() + fed, n);
        reader.commit(n);
        fed += n;
    }
    drain();
    if (reader.missing()) out += "missing(" + std::to_string(reader.missing()) + ")";
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const auto& p : parts) append(b, p);
    return b;
}

}  // namespace

TEST(PacketReader, BoundsOfEveryChannelAsATable) {
    const Bytes payload = raw({1, 2, 3, 4, 5});  // 20 bytes
    struct Row {
        const char* what;
        FramingRules rules;
        Bytes stream;
        const char* want;
    } rows[] = {
        {"response whole", kCommandRules, ptptest::response(0x2001, 2, {1, 2}), "head(22,7) packet(22,7,22)"},
        {"header-only probe", kCommandRules, packetOf(8, 13), "head(8,13) packet(8,13,8)"},
        {"length 0 drops its header only", kCommandRules, cat({packetOf(0, 7), packetOf(8, 14)}),
         "drop(0,7) head(8,14) packet(8,14,8)"},
        {"length 4", kCommandRules, cat({packetOf(4, 7), packetOf(8, 14)}),
         "drop(4,7) head(8,14) packet(8,14,8)"},
        {"type 0 and type 15", kCommandRules, cat({packetOf(8, 0), packetOf(8, 15), packetOf(8, 13)}),
         "drop(8,0) drop(8,15) head(8,13) packet(8,13,8)"},
        {"exactly the staging room", kCommandRules, packetOf(4096, 11), "head(4096,11) packet(4096,11,4096)"},
        {"one byte beyond: kept in part, skipped to its end", kCommandRules,
         cat({packetOf(4097, 11), packetOf(8, 13)}),
         "head(4097,11) packet(4097,11,64,cut) head(8,13) packet(8,13,8)"},
        {"huge cancel skipped to its end", kCommandRules, cat({packetOf(100000, 11), packetOf(8, 14)}),
         "head(100000,11) packet(100000,11,64,cut) head(8,14) packet(8,14,8)"},
        {"huge cancel, stream ends inside it", kCommandRules, cat({raw({100000, 11}), Bytes(62, 0)}),
         "head(100000,11) packet(100000,11,64,cut) missing(99930)"},
        {"data payload routed", kCommandRules,
         cat({buildStartData(2, 20), buildData(2, payload.data(), payload.size()), buildEndData(2)}),
         "head(20,9) packet(20,9,20) head(32,10) data(2,20) end head(12,12) data(2,0)"},
        {"other transaction's data skipped", kCommandRules,
         cat({buildData(3, payload.data(), 20), packetOf(8, 13)}),
         "head(32,10) data(3,20) end(skipped) head(8,13) packet(8,13,8)"},
        {"data too short for its id", kCommandRules, cat({packetOf(10, 10), packetOf(8, 13)}),
         "head(10,10) head(8,13) packet(8,13,8)"},
        {"data length 0xFFFFFFFF announced", kCommandRules, raw({0xFFFFFFFF, 10, 3}),
         "head(4294967295,10) data(3,4294967283) missing(4294967283)"},
        {"event: 0x200000 drops the header, next read normally", kEventRules,
         cat({raw({0x200000, 8}), packetOf(14, 8)}), "drop(2097152,8) head(14,8) packet(14,8,14)"},
        {"event: data types are events here", kEventRules, packetOf(16, 10), "head(16,10) packet(16,10,16)"},
        {"event: 1 MiB is the longest", kEventRules, packetOf(0x100000, 8),
         "head(1048576,8) packet(1048576,8,64,cut)"},
        {"init: beyond the staging drops all held", kInitRules, cat({raw({5000, 2}), packetOf(8, 4)}),
         "drop(5000,2)"},
        {"init: ack after a probe", kInitRules, cat({packetOf(8, 13), packetOf(28, 2)}),
         "head(8,13) packet(8,13,8) head(28,2) packet(28,2,28)"},
    };
    for (const Row& row : rows) {
        for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
            // The init row drops what one read holds, so only whole-stream reads give its line.
            if (row.rules.dropAllOnError && chunk < row.stream.size()) continue;
            EXPECT_EQ(feed(row.rules, row.stream, chunk), row.want) << row.what << ", chunks of " << chunk;
        }
    }
}

TEST(PacketReader, RoutedPayloadLandsInTheDestinationWhateverTheReads) {
    Bytes image(10000);
    // Neighbouring bytes differ, so a payload that lands one position off fails the comparison.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 1);
    // The image travels in two data packets of transaction 4, with 100 bytes of transaction 5 and
    // an empty end packet between them.
    const Bytes stream = cat({buildData(4, image.data(), 6000), buildData(5, image.data(), 100),
                              buildEndData(4), buildData(4, image.data() + 6000, 4000)});
    for (size_t chunk : {size_t{1}, size_t{13}, size_t{4096}, stream.size()}) {
        std::vector<Bytes> blocks;
        feed(kCommandRules, stream, chunk, &blocks);
        // One block of 6000 bytes, the empty one of the end packet and one of 4000. Transaction 5
        // is odd, so its payload is skipped and gets no block.
        ASSERT_EQ(blocks.size(), 3u) << chunk;
        EXPECT_EQ(blocks[0], Bytes(image.begin(), image.begin() + 6000)) << chunk;
        EXPECT_TRUE(blocks[1].empty());
        EXPECT_EQ(blocks[2], Bytes(image.begin() + 6000, image.end())) << chunk;
    }
}

TEST(PacketReader, ADetachedPayloadIsSkippedAndTheFramingKept) {
    PacketReader reader;
    Bytes payload(5000, 0x5A);
    const Bytes stream = cat({buildData(2, payload.data(), payload.size()), packetOf(8, 13)});
    Bytes dst(payload.size(), 0);
    size_t fed = 0;
    PacketReader::Item it;
    auto feedSome = [&](size_t n) {
        size_t room = 0;
        uint8_t* at = reader.room(&room);
        n = std::min({n, room, stream.size() - fed});
        std::memcpy(at, stream.data() + fed, n);
        reader.commit(n);
        fed += n;
    };
    feedSome(100);
    ASSERT_TRUE(reader.next(&it));
    ASSERT_TRUE(reader.next(&it));
    ASSERT_EQ(it.kind, PacketReader::Kind::DataHeader);
    reader.route(dst.data());
    while (reader.next(&it)) {
    }
    feedSome(1000);   // straight into dst
    reader.detach();  // the wait ended: dst is gone
    std::fill(dst.begin(), dst.end(), 0);
    while (fed < stream.size()) {
        while (reader.next(&it)) {
        }
        feedSome(4096);
    }
    std::vector<PacketReader::Item> items;
    while (reader.next(&it)) items.push_back(it);
    EXPECT_EQ(dst, Bytes(payload.size(), 0));  // nothing written after the detach
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back().kind, PacketReader::Kind::Packet);
    EXPECT_EQ(items.back().type, 13u);
}
