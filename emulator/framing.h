// The emulated camera's wire vocabulary: PTP/IP packet types, response codes, packets as received,
// requests as scripts see them, data-in payloads and how they are cut, and the answer to one operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace emu {

// PTP/IP packet types.
enum PacketType : uint32_t {
    kInitCommandRequest = 1,
    kInitCommandAck = 2,
    kInitEventRequest = 3,
    kInitEventAck = 4,
    kInitFail = 5,
    kOperationRequest = 6,
    kOperationResponse = 7,
    kEvent = 8,
    kStartData = 9,
    kData = 10,
    kCancel = 11,
    kEndData = 12,
    kProbeRequest = 13,
    kProbeResponse = 14,
};

// Response codes the camera uses on its own.
enum ResponseCode : uint16_t {
    kRespOk = 0x2001,
    kRespGeneralError = 0x2002,
    kRespSessionNotOpen = 0x2003,
    kRespOperationNotSupported = 0x2005,
    kRespInvalidObjectHandle = 0x2009,
    kRespAccessDenied = 0x200F,
    kRespDeviceBusy = 0x2019,
    kRespInvalidParameter = 0x201D,
    kRespSessionAlreadyOpen = 0x201E,
};

enum class Channel : uint8_t { Command, Event };

// One packet as the camera received it.
struct Packet {
    Channel channel = Channel::Command;
    uint32_t connection = 0;   // number of the TCP connection it came on (1, 2, ... per accept)
    uint32_t length = 0;       // the length field
    uint32_t type = 0;         // the type field
    std::vector<uint8_t> raw;  // the whole packet (cut to CameraConfig::maxRecordedRaw)
    // Parsed fields, where the type has them.
    uint32_t dataPhase = 0;      // OperationRequest
    uint16_t code = 0;           // OperationRequest operation code
    uint32_t transactionId = 0;  // OperationRequest, StartData, Data, EndData
    std::vector<uint32_t> params;
    uint64_t dataTotal = 0;  // StartData
    // OperationRequest with a data-out phase: the whole payload once EndData arrived.
    std::vector<uint8_t> dataOut;
    bool dataOutComplete = false;
    // InitCommandRequest / InitEventRequest
    std::vector<uint8_t> guid;  // 16 bytes
    std::u16string name;        // friendly name without its terminator
    uint32_t protocolVersion = 0;
    uint32_t connectionNumber = 0;  // InitEventRequest
};

// A request as handed to scripts.
struct Request {
    uint16_t code = 0;
    uint32_t transactionId = 0;
    uint32_t dataPhase = 0;
    std::vector<uint32_t> params;
    uint32_t param(size_t i) const { return i < params.size() ? params[i] : 0; }
};

// Bytes of a data-in phase produced on demand, so a huge object needs no copy in memory.
// fill(offset, dst, n) writes bytes [offset, offset + n) of the payload.
struct DataSource {
    uint64_t size = 0;
    std::function<void(uint64_t offset, uint8_t* dst, size_t n)> fill;

    static DataSource bytes(std::vector<uint8_t> data);
    // Deterministic bytes: patternByte(seed, offset).
    static DataSource pattern(uint64_t size, uint32_t seed);
};

// The byte a pattern source holds at an offset; tests use it to check what they received.
uint8_t patternByte(uint32_t seed, uint64_t offset);

// How a data-in phase goes onto the wire.
struct DataLayout {
    uint32_t dataPackets = 1;   // the payload (less the EndData part) is cut into this many Data packets
    uint64_t endDataBytes = 0;  // the last bytes carried by EndData (0: EndData is 12 bytes)
    size_t segmentSize = 0;     // TCP write size; 0 = as large as possible
    bool endData = true;        // false: no EndData packet (the whole payload goes into Data packets)
};

// An event the camera sends on its event channel.
struct EventSpec {
    uint16_t code = 0;
    std::vector<uint32_t> params;
    uint32_t transactionId = 0xFFFFFFFF;
};

// The camera's answer to one operation.
struct Answer {
    uint16_t responseCode = kRespOk;
    std::vector<uint32_t> params;      // response parameters, 0 to 5 (more are sent as given)
    std::optional<DataSource> data;    // data-in payload; none = no data phase
    bool emptyDataPhase = false;       // with no data: still send StartData(0) and EndData
    std::optional<DataLayout> layout;  // overrides CameraConfig::dataLayout
    // Faults for this answer.
    uint32_t delayMs = 0;                     // wait before the answer
    bool silent = false;                      // never answer
    std::optional<uint32_t> transactionId;    // id put into StartData/Data/EndData/response
    std::optional<uint64_t> announcedTotal;   // StartData total that differs from the payload
    std::optional<std::vector<uint8_t>> raw;  // send these bytes instead of the answer
    bool closeAfter = false;                  // close the command channel after answering
    std::vector<EventSpec> events;            // sent on the event channel once the answer is out

    static Answer ok() { return Answer{}; }
    static Answer code(uint16_t rc) {
        Answer a;
        a.responseCode = rc;
        return a;
    }
    static Answer withData(std::vector<uint8_t> bytes, uint16_t rc = kRespOk) {
        Answer a;
        a.responseCode = rc;
        a.data = DataSource::bytes(std::move(bytes));
        return a;
    }
};

// A script for one operation code: request and data-out payload (empty without one) -> answer. It runs
// on the connection's own thread; stop() waits for it, so it must not block for long.
using Handler = std::function<Answer(const Request&, const std::vector<uint8_t>& dataOut)>;

}  // namespace emu
