#include "ptpip/packet_reader.h"

#include <algorithm>
#include <cstring>

#include "ptpip/packets.h"

namespace ts::ptpip {

namespace {
// One read into a routed destination stays below the largest count a recv() reports reliably.
constexpr uint64_t kDirectReadCap = 1u << 30;
}  // namespace

// The framing rules survive; only the stream position and the packet in progress are forgotten.
void PacketReader::clear() {
    state_ = State::Header;
    begin_ = end_ = 0;
    length_ = type_ = 0;
    keep_ = 0;
    remaining_ = taken_ = 0;
    dst_ = nullptr;
    direct_ = false;
    placed_ = 0;
}

// Moves the held bytes to the front so that the free space is one run at the end. Whole keeps at
// most kRoom bytes, so a packet it is still waiting for has space to finish.
void PacketReader::compact() {
    if (begin_ == 0) return;
    if (begin_ < end_) std::memmove(buf_, buf_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
}

uint8_t* PacketReader::room(size_t* len) {
    direct_ = false;
    // Held bytes precede whatever the socket delivers next, so the direct path needs an empty
    // staging buffer. It also waits until earlier placed bytes are handed out, because dst_
    // advances only then.
    if (state_ == State::Payload && dst_ && begin_ == end_ && placed_ == 0 && remaining_ > 0) {
        direct_ = true;
        *len = static_cast<size_t>(std::min(remaining_, kDirectReadCap));
        return dst_;
    }
    compact();
    *len = kRoom - end_;
    return buf_ + end_;
}

void PacketReader::commit(size_t n) {
    if (direct_) {
        direct_ = false;
        placed_ += n;
        return;
    }
    end_ = std::min(end_ + n, kRoom);
}

// An empty payload goes straight back to Header and yields no Payload item, so the caller must
// recognise it by payload being 0 in the DataHeader.
void PacketReader::route(uint8_t* destination) {
    if (state_ != State::Route) return;
    dst_ = destination;
    state_ = remaining_ ? State::Payload : State::Header;
    if (state_ == State::Header) taken_ = 0;
}

void PacketReader::detach() {
    if (state_ == State::Route) {
        state_ = remaining_ ? State::Skip : State::Header;
        if (state_ == State::Header) taken_ = 0;
    } else if (state_ == State::Payload) {
        // Bytes read directly but not yet handed out have already left the stream. They count as
        // taken, or Skip would swallow the start of the next packet.
        remaining_ -= placed_;
        taken_ += placed_;
        placed_ = 0;
        state_ = remaining_ ? State::Skip : State::Header;
        if (state_ == State::Header) taken_ = 0;
    }
    dst_ = nullptr;
    direct_ = false;
}

uint64_t PacketReader::missing() const {
    if (state_ == State::Header) return 0;
    // Holds when the held bytes all belong to the current packet, as they do after next() has
    // drained a Whole, Payload or Skip state.
    return length_ - taken_ - held() - placed_;
}

bool PacketReader::next(Item* item) {
    *item = Item{};
    for (;;) {
        switch (state_) {
            case State::Header: {
                if (held() < kHeaderSize) return false;
                const uint32_t length = readU32(buf_ + begin_);
                const uint32_t type = readU32(buf_ + begin_ + 4);
                item->length = length;
                item->type = type;
                const bool badType =
                    rules_.typeFilter && (type < kInitCommandRequest || type > kProbeResponse);
                if (length < kHeaderSize || badType || (rules_.maxLength && length > rules_.maxLength)) {
                    item->kind = Kind::Dropped;
                    if (rules_.dropAllOnError)
                        begin_ = end_;
                    else
                        begin_ += kHeaderSize;
                    return true;
                }
                length_ = length;
                type_ = type;
                taken_ = 0;
                item->kind = Kind::Header;
                if (rules_.streamData && (type == kData || type == kEndData)) {
                    if (length < kDataHeaderSize) {  // no room for a transaction id: nobody's data
                        consume(kHeaderSize);
                        remaining_ = length - kHeaderSize;
                        state_ = remaining_ ? State::Skip : State::Header;
                    } else {
                        state_ = State::DataField;
                    }
                    return true;
                }
                keep_ = length <= kRoom ? length : kPrefix;
                state_ = State::Whole;
                return true;
            }
            case State::Whole: {
                if (held() < keep_) return false;
                item->kind = Kind::Packet;
                item->length = length_;
                item->type = type_;
                item->bytes = buf_ + begin_;
                item->size = keep_;
                item->truncated = keep_ < length_;
                consume(keep_);
                remaining_ = length_ - keep_;
                state_ = remaining_ ? State::Skip : State::Header;
                return true;
            }
            case State::DataField: {
                if (held() < kDataHeaderSize) return false;
                item->kind = Kind::DataHeader;
                item->length = length_;
                item->type = type_;
                item->transactionId = readU32(buf_ + begin_ + kHeaderSize);
                consume(kDataHeaderSize);
                remaining_ = length_ - kDataHeaderSize;
                item->payload = remaining_;
                dst_ = nullptr;
                state_ = State::Route;
                return true;
            }
            case State::Route:
                return false;  // waits for route()
            case State::Payload: {
                size_t n = 0;
                const uint8_t* at = nullptr;
                if (placed_) {
                    n = placed_;
                    at = dst_;
                    placed_ = 0;
                    taken_ += n;
                } else if (held()) {
                    n = static_cast<size_t>(std::min<uint64_t>(held(), remaining_));
                    if (dst_) {
                        std::memcpy(dst_, buf_ + begin_, n);
                        at = dst_;
                    }
                    consume(n);
                } else {
                    return false;
                }
                remaining_ -= n;
                if (dst_) dst_ += n;
                item->kind = Kind::Payload;
                item->length = length_;
                item->type = type_;
                item->bytes = at;
                item->size = n;
                item->last = remaining_ == 0;
                if (item->last) state_ = State::Header;
                return true;
            }
            case State::Skip: {
                if (!held()) return false;
                const size_t n = static_cast<size_t>(std::min<uint64_t>(held(), remaining_));
                consume(n);
                remaining_ -= n;
                if (remaining_) return false;
                state_ = State::Header;
                continue;
            }
        }
    }
}

}  // namespace ts::ptpip
