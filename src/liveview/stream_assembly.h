// The live-view stream's chunked decoding and frame assembly, without sockets: bytes come from a
// ByteSource (the stream's socket in the client, memory in tests and the fuzzer), frames go into the
// caller's buffer. Everything the camera sends here is checked before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ts {

constexpr std::uint32_t kFrameHeaderBytes = 16;  // w0..w3, little-endian
constexpr std::size_t kChunkSizeLineMax = 10;    // hex digits and CR LF
constexpr std::size_t kCarryInitialBytes = 9216;
constexpr std::size_t kCarryStep = 1024;

class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Exactly n (> 0) bytes into dst, or false: time-out, reset, stop, end of the data.
    virtual bool readExact(std::uint8_t* dst, std::size_t n) = 0;
};

// Bytes held in memory, handed out in order; reading past the end fails.
class MemorySource : public ByteSource {
  public:
    MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool readExact(std::uint8_t* dst, std::size_t n) override {
        if (n > size_ - pos_) return false;
        std::memcpy(dst, data_ + pos_, n);
        pos_ += n;
        return true;
    }
    std::size_t consumed() const { return pos_; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// The frame's end from its header: the larger of w0 + w1 and w2 + w3. False when a sum leaves 32 bits
// or the frame ends inside its own header.
bool frameEndFromHeader(const std::uint8_t header[kFrameHeaderBytes], std::uint32_t* end);

class StreamAssembler {
  public:
    explicit StreamAssembler(ByteSource& source);

    // A new stream: headers pending, nothing carried, the carry buffer back to its first size.
    void reset();

    // Reads up to and including the empty line that ends the response headers.
    bool skipHeaders();
    // One chunk of at most room bytes into dst; *size gets its length. A zero chunk (the end of the
    // stream), an extension, a size line past 10 bytes or a chunk larger than room fail.
    bool readChunk(std::uint8_t* dst, std::uint32_t room, std::uint64_t* size);
    // One frame at the start of buffer, never writing past capacity; returns its w1, or 0 on failure.
    // A chunk that runs past the buffer leaves its rest in the stream for the next frame: only a frame
    // that does not fit fails.
    std::uint32_t readFrame(std::uint8_t* buffer, std::uint32_t capacity);

    bool headersPending() const { return headersPending_; }
    std::size_t carryCount() const { return carryCount_; }
    std::size_t carryCapacity() const { return carry_.size(); }
    // Bytes of the current chunk still in the stream.
    std::uint64_t chunkLeft() const { return chunkLeft_; }

  private:
    // The size line of the next chunk; the zero chunk and malformed lines fail.
    bool readChunkSize(std::uint64_t* size);
    bool readChunkEnd();
    // Up to room bytes of the current chunk (the next one's size line first when none is open).
    bool readChunkPart(std::uint8_t* dst, std::uint32_t room, std::uint32_t* got);
    bool readChunksUntil(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t target,
                         std::uint32_t* filled);

    ByteSource& source_;
    bool headersPending_ = true;
    std::vector<std::uint8_t> carry_;
    std::size_t carryCount_ = 0;
    std::uint64_t chunkLeft_ = 0;
};

}  // namespace ts
