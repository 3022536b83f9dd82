// PTP/IP packet layouts: builders and parsers as pure functions over bytes, so that tests and fuzzers
// drive them without sockets. All integers are little-endian; every packet starts with
// u32 length (whole packet) and u32 type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/little_endian.h"

namespace ts::ptpip {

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

constexpr size_t kHeaderSize = 8;
constexpr size_t kDataHeaderSize = 12;  // header + transaction id of StartData/Data/EndData
constexpr size_t kStartDataSize = 20;
constexpr size_t kInitEventRequestSize = 12;
constexpr size_t kResponseHeaderSize = 14;  // OperationResponse and Event before their parameters
constexpr uint32_t kMaxParams = 5;
constexpr uint32_t kProtocolVersion = 0x00010000;
constexpr size_t kFriendlyNameUnits = 44;  // name buffer, terminator included
constexpr uint32_t kDataPhaseNone = 1;     // no data-out phase (data may still come back)
constexpr uint32_t kDataPhaseOut = 2;      // the initiator sends data

using ts::readU16;
using ts::readU32;
using ts::readU64;
using ts::writeU16;
using ts::writeU32;
using ts::writeU64;

// --- Builders ---------------------------------------------------------------------------------------

// A packet of at most 38 bytes built in place: the transaction and event paths send these without
// allocating, so running out of memory cannot fail a request or stop the event thread.
constexpr size_t kMaxFixedPacket = 38;
struct FixedPacket {
    uint8_t bytes[kMaxFixedPacket] = {};
    uint32_t size = 0;
};
FixedPacket fixedOperationRequest(uint32_t dataPhase, uint16_t code, uint32_t transactionId,
                                  const uint32_t* params, uint32_t count);
FixedPacket fixedStartData(uint32_t transactionId, uint64_t total);
FixedPacket fixedEndData(uint32_t transactionId);
FixedPacket fixedHeaderOnly(uint32_t type);  // ProbeRequest, ProbeResponse

// name holds nameUnits code units including the terminating zero (1..44); the bytes are copied as given.
std::vector<uint8_t> buildInitCommandRequest(const uint8_t guid[16], const char16_t* name, size_t nameUnits);
std::vector<uint8_t> buildInitEventRequest(uint32_t connectionNumber);
// count is clamped to 5; only the first count entries of params are read (params may be null when 0).
std::vector<uint8_t> buildOperationRequest(uint32_t dataPhase, uint16_t code, uint32_t transactionId,
                                           const uint32_t* params, uint32_t count);
std::vector<uint8_t> buildStartData(uint32_t transactionId, uint64_t total);
std::vector<uint8_t> buildData(uint32_t transactionId, const void* payload, size_t size);
// The 12 bytes in front of a Data payload, for sending header and payload without a copy.
void buildDataHeader(uint8_t out[kDataHeaderSize], uint32_t transactionId, size_t payloadSize);
std::vector<uint8_t> buildEndData(uint32_t transactionId);
std::vector<uint8_t> buildProbeRequest();
std::vector<uint8_t> buildProbeResponse();

// --- Parsers: each takes the whole packet and checks every field against its size ---------------------

struct Header {
    uint32_t length = 0;
    uint32_t type = 0;
};
// False when fewer than 8 bytes are given.
bool parseHeader(const uint8_t* p, size_t n, Header* out);
// A header the command channel can assemble: type 1..14 and length >= 8.
bool isKnownPacket(const Header& h);

struct InitCommandAck {
    uint32_t connectionNumber = 0;
    uint8_t responderGuid[16] = {};
};
// False when shorter than 28 bytes or not of type 2.
bool parseInitCommandAck(const uint8_t* p, size_t n, InitCommandAck* out);
// False when shorter than 12 bytes or not of type 5.
bool parseInitFail(const uint8_t* p, size_t n, uint32_t* reason);

struct Response {  // OperationResponse and Event share this layout
    uint16_t code = 0;
    uint32_t transactionId = 0;
    uint32_t paramCount = 0;           // (length - 14) / 4 as received, not clamped
    uint32_t params[kMaxParams] = {};  // the first min(paramCount, 5)
};
// False when shorter than 14 bytes.
bool parseResponse(const uint8_t* p, size_t n, Response* out);

// StartData: false when shorter than 20 bytes.
bool parseStartData(const uint8_t* p, size_t n, uint32_t* transactionId, uint64_t* total);

// --- DeviceInfo dataset ---------------------------------------------------------------------------------

struct DeviceInfoView {
    uint16_t standardVersion = 0;
    uint32_t vendorExtensionId = 0;
    uint16_t vendorExtensionVersion = 0;
    size_t operationsOffset = 0;  // of the u32 count
    uint32_t operationCount = 0;
};
// False when the dataset is too short for its fixed fields, the description, the list's count or the
// codes that count announces.
bool parseDeviceInfo(const uint8_t* p, size_t n, DeviceInfoView* out);
// Code i of the list (i < operationCount).
inline uint16_t deviceInfoOperation(const uint8_t* p, const DeviceInfoView& v, uint32_t i) {
    return readU16(p + v.operationsOffset + 4 + 2 * static_cast<size_t>(i));
}
bool deviceInfoHasOperation(const uint8_t* p, const DeviceInfoView& v, uint16_t code);

}  // namespace ts::ptpip
