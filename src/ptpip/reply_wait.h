// The bytes side of one transaction's reply wait: what each item out of the command channel's reader
// means for the transaction. A StartData of this transaction opens the data-in phase (a block of its
// own, or the host's buffer when the total fits it), each Data payload is routed to its place in the
// phase, and this transaction's OperationResponse ends the wait with its result. Anything else is
// discarded. It touches no socket and no clock, so tests and fuzzers drive it with bytes alone; the
// transport's receive() adds the reads, the readiness waits, probes, cancel and the time-outs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ptpip/packet_reader.h"
#include "ptpip/ptpip_result.h"

namespace ts {

struct LogTarget;

namespace ptpip {

// Where the outcome of a wait goes. data and size must be given; the others may be null.
struct ReplyOutputs {
    uint8_t** data = nullptr;              // the phase's block when it has one (freed with releaseData)
    uint64_t* size = nullptr;              // the total the last StartData announced
    uint32_t* respParams = nullptr;        // room for kMaxParams values
    uint32_t* respCount = nullptr;         // set only when the response carries parameters
    uint32_t* lastResponseCode = nullptr;  // the response's code, or the incomplete-data mark
    bool* landed = nullptr;                // the phase went into the host's buffer
};

// The host's buffer for the data-in phase (DataDestination), or none.
struct ReplyDestination {
    uint8_t* buffer = nullptr;
    uint64_t capacity = 0;
    bool exact = false;  // only a total of exactly capacity fits
};

class ReplyWait {
  public:
    ReplyWait(PacketReader& reader, uint32_t transactionId, const LogTarget* log,
              const ReplyDestination& into, const ReplyOutputs& out);
    // Detaches the reader from the phase: a payload cut short by the end of the wait is written nowhere.
    ~ReplyWait();
    ReplyWait(const ReplyWait&) = delete;
    ReplyWait& operator=(const ReplyWait&) = delete;

    // One item out of the reader: true to go on, false when the wait is over (result() says how).
    bool step(const PacketReader::Item& item);
    // Every item the reader holds, in order: true when more bytes are needed, false when it is over.
    bool drain();
    // Bytes as reads would bring them, without a socket: they go into the reader as far as its room
    // allows at a time, and what they complete is drained. The same answer as drain(); bytes after the
    // end of the wait stay unread.
    bool feed(const uint8_t* bytes, size_t n);

    PtpipResult result() const { return result_; }

    // The idle time of the wait, from the first quiet second or timed-out read until data comes again.
    // Over when it exceeds the time-out; Stalled once per wait when it first exceeds stallMs.
    enum class Idle { Go, Stalled, Over };
    Idle idle(uint64_t nowMs, uint32_t timeoutMs, uint32_t stallMs);
    // Data came: true when that ends an idle time.
    bool dataCame();

  private:
    bool header(const PacketReader::Item& it);
    bool dataHeader(const PacketReader::Item& it);
    bool payload(const PacketReader::Item& it);
    bool packet(const PacketReader::Item& it);
    bool startData(const PacketReader::Item& it);
    bool response(const PacketReader::Item& it);
    bool end(PtpipResult r) {
        result_ = r;
        return false;
    }
    void remainTrace(uint64_t before, uint64_t after) const;
    void dataTrace(bool endData) const;

    PacketReader& reader_;
    const uint32_t transactionId_;
    const LogTarget* log_;
    const ReplyDestination into_;
    const ReplyOutputs out_;
    const bool tracing_;

    PtpipResult result_ = PtpipResult::PTPIP_OK;
    uint8_t* phase_ = nullptr;  // where the data-in phase goes: *data, or the host's buffer
    uint64_t total_ = 0;        // announced by StartData
    uint64_t received_ = 0;     // data-in bytes so far
    bool ours_ = false;         // the payload in progress belongs to this transaction's phase
    uint64_t pending_ = 0;      // what the packet in progress missed after the last read

    uint64_t idleSince_ = 0;
    bool idle_ = false;
    bool stallReported_ = false;
};

}  // namespace ptpip
}  // namespace ts
