/*
 * Turns a chunked HTTP response into frames, letting each frame's own header, not the chunk
 * boundaries, decide where it ends. A frame call skips the response headers once, takes over the
 * bytes carried from the previous call, then pulls chunk parts until first the 16 header bytes and
 * then the whole frame are in the caller's buffer. Bytes read past the frame's end go into the
 * carry, while an unfinished chunk stays in the source with its remainder counted, so the next
 * call resumes both.
 */
#include "liveview/stream_assembly.h"

#include <algorithm>

#include "support/little_endian.h"

namespace ts {

namespace {

int hexValue(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool frameEndFromHeader(const std::uint8_t header[kFrameHeaderBytes], std::uint32_t* end) {
    // In 64 bits, so a pair that wraps cannot pass for a short frame with a long picture.
    const std::uint64_t first = std::uint64_t{readU32(header)} + readU32(header + 4);
    const std::uint64_t second = std::uint64_t{readU32(header + 8)} + readU32(header + 12);
    const std::uint64_t last = first > second ? first : second;
    // With w0 = 0xFFFFFFF0 and w1 = 0x20 the sum is 0x100000010 and fails here; cut to 32 bits it
    // would be 16 and pass.
    if (last > UINT32_MAX || last < kFrameHeaderBytes) return false;
    *end = static_cast<std::uint32_t>(last);
    return true;
}

// Keeps only a reference and reads nothing yet, so the source must outlive the assembler.
StreamAssembler::StreamAssembler(ByteSource& source) : source_(source) {
    reset();
}

void StreamAssembler::reset() {
    headersPending_ = true;
    carryCount_ = 0;
    chunkLeft_ = 0;
    carry_.assign(kCarryInitialBytes, 0);
}

bool StreamAssembler::skipHeaders() {
    static const std::uint8_t kEnd[4] = {'\r', '\n', '\r', '\n'};
    std::size_t matched = 0;
    while (matched < 4) {
        std::uint8_t b;
        if (!source_.readExact(&b, 1)) return false;
        // A byte that breaks the run starts the matching over without being looked at again.
        matched = b == kEnd[matched] ? matched + 1 : 0;
    }
    headersPending_ = false;
    return true;
}

bool StreamAssembler::readChunkSize(std::uint64_t* size) {
    std::uint8_t line[kChunkSizeLineMax];
    std::size_t len = 0;
    bool afterCr = false;
    for (;;) {
        // Tested before each read, so the LF has to be the tenth byte at the latest. That leaves
        // at most eight digits, and the value fits in 32 bits.
        if (len == kChunkSizeLineMax) return false;
        std::uint8_t b;
        if (!source_.readExact(&b, 1)) return false;
        line[len++] = b;
        if (afterCr) {
            if (b == '\n') break;
            afterCr = false;  // the breaking byte is not taken as a new CR
        } else if (b == '\r') {
            afterCr = true;
        }
    }
    std::uint64_t n = 0;
    // Stops short of the CR LF: "1A0" and its line end give len 5, three digits and n = 416. A
    // line without digits leaves n at 0 and fails below.
    for (std::size_t i = 0; i + 2 < len; ++i) {
        const int v = hexValue(line[i]);
        if (v < 0) return false;  // chunk extensions and stray bytes alike
        n = n << 4 | static_cast<std::uint64_t>(v);
    }
    // The zero chunk ends the stream: no frame can follow it.
    if (n == 0) return false;
    *size = n;
    return true;
}

bool StreamAssembler::readChunkEnd() {
    std::uint8_t crlf[2];
    return source_.readExact(crlf, 2) && crlf[0] == '\r' && crlf[1] == '\n';
}

// Expects the source to stand at a size line and ignores chunkLeft_, so it must not be called
// while readChunkPart has a chunk open.
bool StreamAssembler::readChunk(std::uint8_t* dst, std::uint32_t room, std::uint64_t* size) {
    if (!dst || !size) return false;
    std::uint64_t n = 0;
    if (!readChunkSize(&n) || n > room) return false;
    if (!source_.readExact(dst, static_cast<std::size_t>(n)) || !readChunkEnd()) return false;
    *size = n;
    return true;
}

bool StreamAssembler::readChunkPart(std::uint8_t* dst, std::uint32_t room, std::uint32_t* got) {
    if (chunkLeft_ == 0 && !readChunkSize(&chunkLeft_)) return false;
    const std::uint32_t take = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunkLeft_, room));
    // take is 0 when the buffer is full, which is how a capacity below the 16 header bytes fails.
    if (take == 0 || !source_.readExact(dst, take)) {
        chunkLeft_ = 0;
        return false;
    }
    chunkLeft_ -= take;
    // The chunk's CR LF is consumed along with its last byte, so chunkLeft_ == 0 means a size line
    // comes next.
    if (chunkLeft_ == 0 && !readChunkEnd()) return false;
    *got = take;
    return true;
}

bool StreamAssembler::readChunksUntil(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t target,
                                      std::uint32_t* filled) {
    // Each part may fill all the room left, so filled can end beyond target; if the carry already
    // covers target, nothing is read.
    while (*filled < target) {
        std::uint32_t n = 0;
        if (!readChunkPart(buffer + *filled, capacity - *filled, &n)) return false;
        *filled += n;
    }
    return true;
}

std::uint32_t StreamAssembler::readFrame(std::uint8_t* buffer, std::uint32_t capacity) {
    if (!buffer) return 0;
    if (headersPending_ && !skipHeaders()) return 0;

    std::uint32_t filled = 0;
    if (carryCount_ != 0) {
        // Kept for a later call with a buffer large enough; nothing is written past capacity.
        if (carryCount_ > capacity) return 0;
        std::memcpy(buffer, carry_.data(), carryCount_);
        filled = static_cast<std::uint32_t>(carryCount_);
        carryCount_ = 0;
    }
    if (!readChunksUntil(buffer, capacity, kFrameHeaderBytes, &filled)) return 0;

    std::uint32_t end = 0;
    if (!frameEndFromHeader(buffer, &end) || end > capacity) return 0;
    if (!readChunksUntil(buffer, capacity, end, &filled)) return 0;

    if (filled > end) {
        const std::size_t surplus = filled - end;
        // Rounds up to whole steps: a surplus of 9300 gives 10240.
        if (surplus > carry_.size()) carry_.resize((surplus + kCarryStep - 1) / kCarryStep * kCarryStep);
        std::memcpy(carry_.data(), buffer + end, surplus);
        carryCount_ = surplus;
    }
    return readU32(buffer + 4);
}

}  // namespace ts
