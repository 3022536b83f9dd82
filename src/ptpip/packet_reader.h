// The framing of one PTP/IP channel as bytes in, items out: whole packets, or the payload of Data and
// EndData as spans placed where the caller routes them. It owns every length, type and bound check of
// what the camera sends on a channel; it never touches a socket, so tests and fuzzers feed it directly.
//
// Use: after a read, drain with next() until it returns false; then read again into room(), at most
// the bytes it says, and commit() what arrived. A DataHeader item must be answered with route() before
// the next call of next().
#pragma once

#include <cstddef>
#include <cstdint>

namespace ts::ptpip {

// What a channel accepts.
struct FramingRules {
    uint32_t maxLength = 0;       // a longer length field is a framing error (0: any length)
    bool dropAllOnError = false;  // a framing error drops every byte held, else only the 8 header bytes
    bool typeFilter = false;      // types outside 1..14 are framing errors
    bool streamData = false;      // Data and EndData payloads come out as spans instead of packets
};

// Command channel during transactions: unknown types and short lengths drop their header only; data
// payloads stream.
constexpr FramingRules kCommandRules{0, false, true, true};
// Event channel: a length of 0 (or below a header) or above 1 MiB drops its header.
constexpr FramingRules kEventRules{0x100000, false, false, false};
// The Init waits of both channels: packets up to the staging room, anything else drops what is held.
constexpr FramingRules kInitRules{4096, true, false, false};

class PacketReader {
  public:
    static constexpr size_t kRoom = 4096;  // staging bytes: packets up to this length are kept whole
    static constexpr size_t kPrefix = 64;  // what is kept of a longer one: every field a packet has

    enum class Kind {
        Dropped,     // a header failed the checks: length and type say what it claimed
        Header,      // a header passed: length and type of the packet now in progress
        Packet,      // a whole packet in bytes/size; truncated: only its first kPrefix bytes, the rest
                     // is skipped by the reader
        DataHeader,  // Data/EndData with its transaction id; payload bytes follow (may be 0): route them
        Payload,     // size payload bytes placed (bytes points at them; null when skipped); last: the
                     // packet's payload is complete
    };
    struct Item {
        Kind kind = Kind::Dropped;
        uint32_t length = 0;
        uint32_t type = 0;
        const uint8_t* bytes = nullptr;
        size_t size = 0;
        bool truncated = false;
        uint32_t transactionId = 0;  // DataHeader
        uint64_t payload = 0;        // DataHeader: payload bytes of the packet
        bool last = false;           // Payload
    };

    explicit PacketReader(const FramingRules& rules = kCommandRules) : rules_(rules) {}

    void setRules(const FramingRules& rules) { rules_ = rules; }
    // Forgets every byte held and the packet in progress (the channel was closed or opened anew).
    void clear();

    // Where the next read goes and at most how many bytes. While a routed payload is missing bytes and
    // nothing is held, this is the routed destination itself.
    uint8_t* room(size_t* len);
    void commit(size_t n);

    // The next item out of what is held; false when more bytes are needed.
    bool next(Item* item);

    // Answer to a DataHeader: where its payload goes (null: skip it). The destination must have room for
    // the whole payload the header announced.
    void route(uint8_t* destination);

    // The payload in progress, if any, is skipped from here on: the destination it was routed to is
    // no longer written (its owner is gone or the wait ended).
    void detach();

    // Bytes the packet in progress still misses (0 between packets).
    uint64_t missing() const;
    // Bytes held that no item has taken yet.
    size_t held() const { return end_ - begin_; }

  private:
    enum class State { Header, Whole, DataField, Route, Payload, Skip };
    void consume(size_t n) {
        begin_ += n;
        taken_ += n;
    }
    void compact();

    FramingRules rules_;
    State state_ = State::Header;
    uint8_t buf_[kRoom];
    size_t begin_ = 0, end_ = 0;
    uint32_t length_ = 0, type_ = 0;
    size_t keep_ = 0;         // Whole: bytes of the packet kept in buf_
    uint64_t remaining_ = 0;  // Payload and Skip: bytes of the packet still to come
    uint64_t taken_ = 0;      // bytes of the packet in progress consumed so far
    uint8_t* dst_ = nullptr;  // Payload: where the next payload bytes go (null: skipped)
    bool direct_ = false;     // the last room() was the routed destination
    size_t placed_ = 0;       // bytes committed straight into the destination, not yet handed out
};

}  // namespace ts::ptpip
