// Chunk decoding and frame assembly from bytes in memory: whole frames out, every malformed input a
// failed read, and never a byte past the caller's capacity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "liveview/stream_assembly.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The least significant byte goes first: 0x01020304 is pushed as 04 03 02 01. The tests read words
// back with a plain memcpy, which agrees with this on a little-endian host.
void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Header (w0 = 16, w1 = picture, w2/w3 = the rest) and the two parts, each byte telling its frame.
Bytes frame(uint32_t picture, uint32_t other, uint8_t tag) {
    Bytes f;
    put32(f, 16);
    put32(f, picture);
    // w2 is the offset where the picture ends, and w3 counts the bytes after it, so w2 + w3 is the
    // whole frame. frame(100, 4, 1) gives 116 + 4 = 120 bytes, the 0x78 written by hand in the
    // size lines further down.
    put32(f, 16 + picture);
    put32(f, other);
    // The values repeat every seven bytes and start at the tag, so a body shifted by one to six
    // bytes no longer compares equal, and neither does another frame's body at the same offset.
    for (uint32_t i = 0; i < picture + other; ++i) f.push_back(static_cast<uint8_t>(tag + i % 7));
    return f;
}

// Takes the four words as they are, so a test can build headers whose sums contradict each other
// or the length. total has to be at least 16, because resize would otherwise cut into the header.
Bytes words(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, size_t total) {
    Bytes f;
    put32(f, w0);
    put32(f, w1);
    put32(f, w2);
    put32(f, w3);
    f.resize(total, 0xAB);
    return f;
}

// The stream's body cut into chunks of the sizes given, cycled.
std::string chunked(const Bytes& body, const std::vector<size_t>& sizes) {
    std::string out;
    size_t at = 0, i = 0;
    // Every size in the list must be above zero. A zero would write an end-of-stream chunk and
    // leave at where it is, so the loop could run on forever; an empty list would divide by zero.
    while (at < body.size()) {
        size_t n = std::min(sizes[i++ % sizes.size()], body.size() - at);
        char line[16];
        std::snprintf(line, sizeof line, "%zx\r\n", n);
        out += line;
        out.append(reinterpret_cast<const char*>(body.data() + at), n);
        out += "\r\n";
        at += n;
    }
    // No zero-size chunk is added, so the stream simply stops after the last chunk's CR LF. Rows
    // that want a terminating chunk write it by hand.
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The declaration order matters: members are built in that order, source takes a pointer into
// bytes, and assembler takes source. Swapping them would hand out a pointer or reference to
// something not yet built.
struct Stream {
    explicit Stream(std::string text)
        : bytes(text.begin(), text.end()), source(bytes.data(), bytes.size()), assembler(source) {}
    Bytes bytes;
    ts::MemorySource source;
    ts::StreamAssembler assembler;
};

// A response from just before its headers on: a lone LF, no status line, then the blank line after
// which the first size line comes. readFrame gets past this by itself, while readChunk, called
// directly in the last test, starts at a size line.
const std::string kHead = "\nContent-Type: x\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(StreamAssembly, FramesSplitOverChunksOfAnySizeComeOutWhole) {
    const Bytes f1 = frame(1000, 40, 1), f2 = frame(17, 3, 2), f3 = frame(5000, 0, 3);
    // The frames are 1056, 36 and 5016 bytes. Size 1 cuts inside every header word, 16 puts the
    // first header alone in a chunk, 4096 holds two frames and 3004 bytes of the third, and 10000
    // takes all 6108 bytes at once.
    for (const std::vector<size_t>& sizes :
         std::vector<std::vector<size_t>>{{1}, {7, 3}, {4096}, {10000}, {16}}) {
        Stream s(kHead + chunked(cat({f1, f2, f3}), sizes));
        Bytes buf(8000);
        for (const Bytes* want : {&f1, &f2, &f3}) {
            const uint32_t w1 = s.assembler.readFrame(buf.data(), static_cast<uint32_t>(buf.size()));
            // readFrame returns w1, the picture's size at offset 4, and not the bytes it wrote: f1
            // reports 1000 although 1056 bytes land in the buffer.
            uint32_t pictureSize;
            std::memcpy(&pictureSize, want->data() + 4, 4);
            ASSERT_EQ(w1, pictureSize) << "chunk size " << sizes[0];
            EXPECT_TRUE(std::equal(want->begin(), want->end(), buf.begin()));
        }
        EXPECT_EQ(s.assembler.readFrame(buf.data(), 8000), 0u) << "no fourth frame";
    }
}

// A buffer just large enough for the largest frame, and chunks that do not line up with the frames: the
// chunk that ends a frame may reach past the buffer with the next frame's bytes, and a chunk may hold
// several frames. Every frame that fits comes out whole, in order.
TEST(StreamAssembly, FramesThatFitComeOutWholeWhereverTheChunksEnd) {
    const Bytes f1 = frame(3000, 84, 1), f2 = frame(20, 4, 2), f3 = frame(2900, 200, 3), f4 = frame(1, 3, 4);
    // f1 is 3100 bytes and f3 is 3116, so the capacity is 3116 and f3 fills the buffer to its last
    // byte.
    const uint32_t capacity = static_cast<uint32_t>(std::max(f1.size(), f3.size()));
    const Bytes body = cat({f1, f2, f3, f4, f1, f3});
    const std::vector<const Bytes*> order = {&f1, &f2, &f3, &f4, &f1, &f3};
    // With 3117 the first chunk is one byte longer than the buffer although f1 fits, so its last
    // 17 bytes have to go elsewhere. With 3107 only 7 bytes of f2's header come along with f1, and
    // twice the body's size puts all six frames in one chunk.
    for (const std::vector<size_t>& sizes : std::vector<std::vector<size_t>>{
             {capacity + 1u}, {f1.size() + 7}, {2 * body.size()}, {capacity - 1u, 2}, {5000, 3}, {4097}}) {
        Stream s(kHead + chunked(body, sizes));
        // readFrame is told only the capacity; the 64 bytes behind it keep 0x5A unless a write
        // runs over.
        Bytes buf(capacity + 64, 0x5A);
        for (size_t i = 0; i < order.size(); ++i) {
            const Bytes& want = *order[i];
            uint32_t pictureSize;
            std::memcpy(&pictureSize, want.data() + 4, 4);
            ASSERT_EQ(s.assembler.readFrame(buf.data(), capacity), pictureSize)
                << "chunk size " << sizes[0] << ", frame " << i;
            ASSERT_TRUE(std::equal(want.begin(), want.end(), buf.begin())) << "frame " << i;
            for (size_t b = capacity; b < buf.size(); ++b) ASSERT_EQ(buf[b], 0x5A) << "past the capacity";
        }
        // The count includes the CR LF behind the last chunk's data, so reading the data alone
        // would not be enough here.
        EXPECT_EQ(s.source.consumed(), s.bytes.size()) << "every chunk read to its end";
        EXPECT_EQ(s.assembler.readFrame(buf.data(), capacity), 0u);
    }
}

// A frame that does not fit still fails, however its chunks run; the frames before it are unharmed.
TEST(StreamAssembly, AFrameLargerThanTheBufferFailsBehindOnesThatFit) {
    const Bytes small = frame(500, 4, 1), big = frame(1500, 4, 2);
    // small is 520 bytes and big 1520 against a capacity of 1024. A 700-byte chunk brings small
    // and 180 bytes of big; 5000 brings both frames whole in one chunk that is itself larger than
    // the buffer.
    for (size_t chunk : {size_t{700}, size_t{5000}}) {
        Stream s(kHead + chunked(cat({small, big}), {chunk}));
        Bytes buf(1024 + 16, 0x5A);
        ASSERT_EQ(s.assembler.readFrame(buf.data(), 1024), 500u) << chunk;
        EXPECT_TRUE(std::equal(small.begin(), small.end(), buf.begin()));
        EXPECT_EQ(s.assembler.readFrame(buf.data(), 1024), 0u) << chunk;
        for (size_t b = 1024; b < buf.size(); ++b) ASSERT_EQ(buf[b], 0x5A) << "past the capacity";
    }
}

TEST(StreamAssembly, TwoFramesInOneChunkTheSecondComesFromTheCarryWithoutReading) {
    const Bytes f1 = frame(100, 4, 1), f2 = frame(50, 4, 2);
    Stream s(kHead + chunked(cat({f1, f2}), {4096}));
    Bytes buf(1024);
    ASSERT_EQ(s.assembler.readFrame(buf.data(), 1024), 100u);
    EXPECT_EQ(s.assembler.carryCount(), f2.size());
    // Taken after the first read, which has already pulled in the only chunk of 190 bytes. An
    // unchanged count after the second read shows that its 70 bytes came from the carry alone.
    const size_t consumed = s.source.consumed();
    ASSERT_EQ(s.assembler.readFrame(buf.data(), 1024), 50u);
    EXPECT_EQ(s.source.consumed(), consumed);
    EXPECT_TRUE(std::equal(f2.begin(), f2.end(), buf.begin()));
}

TEST(StreamAssembly, CarryBufferGrowsInSteps) {
    const Bytes f1 = frame(10, 0, 1), f2 = frame(20000, 0, 2);
    Stream s(kHead + chunked(cat({f1, f2}), {30000}));
    Bytes buf(40000);
    EXPECT_EQ(s.assembler.carryCapacity(), ts::kCarryInitialBytes);
    ASSERT_EQ(s.assembler.readFrame(buf.data(), 40000), 10u);
    EXPECT_EQ(s.assembler.carryCount(), f2.size());
    // The capacity is rounded up to a multiple of 1024: f2 is 20016 bytes, (20016 + 1023) / 1024
    // is 20, and 20 * 1024 is 20480.
    EXPECT_EQ(s.assembler.carryCapacity(), (f2.size() + 1023) / 1024 * 1024);
    ASSERT_EQ(s.assembler.readFrame(buf.data(), 40000), 20000u);
}

TEST(StreamAssembly, AFrameWithoutPictureIsReadWholeAndReportsZero) {
    const Bytes empty = frame(0, 8, 1), next = frame(30, 0, 2);
    Stream s(kHead + chunked(cat({empty, next}), {5}));
    Bytes buf(100);
    // Zero is also what a failed read returns, so the value alone does not tell the two apart. The
    // 30 from the next read shows that all 24 bytes of this frame were taken off the stream.
    EXPECT_EQ(s.assembler.readFrame(buf.data(), 100), 0u);
    EXPECT_EQ(s.assembler.readFrame(buf.data(), 100), 30u) << "the stream stays in step";
}

// Each row: a stream that must fail its first frame read, with the capacity the host gives.
struct BadStream {
    const char* name;
    std::string text;
    uint32_t capacity;
};

std::vector<BadStream> badStreams() {
    const Bytes ok = frame(100, 4, 1);
    const std::string okBody(ok.begin(), ok.end());
    // Sizes and bodies agree where only the syntax should fail: 0x78 is the true 120 bytes even
    // with nine digits or an extension. The wrapping rows look small in 32 bits, as 0xFFFFFFF0 +
    // 0x20 gives 0x10 and 0x10 + 0xFFFFFFF8 gives 8, so a plain comparison with the capacity would
    // let them through.
    return {
        {"chunk extension", kHead + "78;name=v\r\n" + okBody + "\r\n", 1024},
        {"nine hex digits", kHead + "000000078\r\n" + okBody + "\r\n", 1024},
        {"no hex digit", kHead + "zz\r\n" + okBody + "\r\n", 1024},
        {"terminating zero chunk", kHead + "0\r\n\r\n", 1024},
        {"zero chunk mid frame", kHead + "20\r\n" + okBody.substr(0, 32) + "\r\n0\r\n\r\n", 1024},
        {"chunk without CR LF after it", kHead + "78\r\n" + okBody + "XY", 1024},
        {"stream ends in a chunk", kHead + "78\r\n" + okBody.substr(0, 50), 1024},
        {"headers never end", "\nContent-Type: x\r\n\r", 1024},
        {"frame larger than the buffer in one chunk", kHead + chunked(ok, {120}), 100},
        {"frame larger than the buffer", kHead + chunked(ok, {16, 4}), 100},
        {"header larger than the buffer", kHead + chunked(ok, {8}), 12},
        {"w0 + w1 wraps", kHead + chunked(words(0xFFFFFFF0u, 0x20, 16, 8, 24), {24}), 1024},
        {"w2 + w3 wraps", kHead + chunked(words(16, 8, 0x10, 0xFFFFFFF8u, 24), {24}), 1024},
        {"w1 beyond the frame", kHead + chunked(words(16, 0xFFFF0000u, 16, 8, 24), {24}), 1024},
        {"frame ends inside its header", kHead + chunked(words(0, 4, 0, 0, 32), {32}), 1024},
        {"all words zero", kHead + chunked(words(0, 0, 0, 0, 32), {32}), 1024},
    };
}

TEST(StreamAssembly, MalformedStreamsFailTheReadAndNeverWritePastCapacity) {
    for (const BadStream& row : badStreams()) {
        Stream s(row.text);
        // A new stream and buffer for each row, so nothing a failed row leaves behind can decide
        // the next one.
        Bytes buf(row.capacity + 64, 0x5A);
        EXPECT_EQ(s.assembler.readFrame(buf.data(), row.capacity), 0u) << row.name;
        for (size_t i = row.capacity; i < buf.size(); ++i) {
            ASSERT_EQ(buf[i], 0x5A) << row.name << ": byte " << i << " past the capacity was written";
        }
    }
}

TEST(StreamAssembly, CarriedBytesLargerThanTheNextBufferFailThatReadAndStayForALargerOne) {
    const Bytes f1 = frame(10, 0, 1), f2 = frame(300, 0, 2);
    Stream s(kHead + chunked(cat({f1, f2}), {4096}));
    Bytes buf(1024, 0);
    ASSERT_EQ(s.assembler.readFrame(buf.data(), 1024), 10u);
    // f2's 316 carried bytes do not fit in 200. The loop below checks the whole array and not just
    // its last 16 bytes, because the size has to be refused before anything is copied.
    Bytes small(200 + 16, 0x5A);
    EXPECT_EQ(s.assembler.readFrame(small.data(), 200), 0u);
    for (size_t i = 0; i < small.size(); ++i) ASSERT_EQ(small[i], 0x5A) << "nothing copied at " << i;
    EXPECT_EQ(s.assembler.readFrame(buf.data(), 1024), 300u);
}

// The size lines are written by hand, since chunked prints lower case without leading zeros. Eight
// digits are the longest form accepted; the nine-digit row above fails.
TEST(StreamAssembly, SizeLinesAreReadAsTheStreamWritesThem) {
    // Upper and lower case digits, leading zeros up to eight digits.
    const Bytes f = frame(26, 0, 1);  // 42 bytes = 0x2A
    const std::string body(f.begin(), f.end());
    for (const char* line : {"2A", "2a", "0000002a"}) {
        Stream s(kHead + line + "\r\n" + body + "\r\n");
        Bytes buf(100);
        EXPECT_EQ(s.assembler.readFrame(buf.data(), 100), 26u) << line;
    }
}

TEST(StreamAssembly, ReadChunkRefusesMissingOutputs) {
    Stream s("4\r\nabcd\r\n");
    uint8_t buf[8];
    uint64_t size = 0;
    EXPECT_FALSE(s.assembler.readChunk(nullptr, 8, &size));
    EXPECT_FALSE(s.assembler.readChunk(buf, 8, nullptr));
    EXPECT_TRUE(s.assembler.readChunk(buf, 8, &size));
    EXPECT_EQ(size, 4u);
}

}  // namespace
