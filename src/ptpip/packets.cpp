#include "ptpip/packets.h"

#include <cstring>

namespace ts::ptpip {

namespace {

// The zero fill matters: a field the caller skips, such as a null GUID, goes out as zeros.
std::vector<uint8_t> withHeader(size_t length, uint32_t type) {
    std::vector<uint8_t> p(length, 0);
    writeU32(p.data(), static_cast<uint32_t>(length));
    writeU32(p.data() + 4, type);
    return p;
}

}  // namespace

std::vector<uint8_t> buildInitCommandRequest(const uint8_t guid[16], const char16_t* name, size_t nameUnits) {
    if (nameUnits > kFriendlyNameUnits) nameUnits = kFriendlyNameUnits;
    // The 28 fixed bytes are header 8, GUID 16 and version 4. Six name units give 28 + 12 = 40,
    // with the version at offset 36.
    const size_t length = 28 + 2 * nameUnits;
    auto p = withHeader(length, kInitCommandRequest);
    if (guid) std::memcpy(p.data() + 8, guid, 16);
    for (size_t i = 0; i < nameUnits; ++i) writeU16(p.data() + 24 + 2 * i, name ? name[i] : 0);
    writeU32(p.data() + 24 + 2 * nameUnits, kProtocolVersion);
    return p;
}

std::vector<uint8_t> buildInitEventRequest(uint32_t connectionNumber) {
    auto p = withHeader(kInitEventRequestSize, kInitEventRequest);
    writeU32(p.data() + 8, connectionNumber);
    return p;
}

FixedPacket fixedOperationRequest(uint32_t dataPhase, uint16_t code, uint32_t transactionId,
                                  const uint32_t* params, uint32_t count) {
    if (count > kMaxParams) count = kMaxParams;
    if (!params) count = 0;
    FixedPacket p;
    p.size = 18 + 4 * count;
    writeU32(p.bytes, p.size);
    writeU32(p.bytes + 4, kOperationRequest);
    writeU32(p.bytes + 8, dataPhase);
    writeU16(p.bytes + 12, code);
    writeU32(p.bytes + 14, transactionId);
    for (uint32_t i = 0; i < count; ++i) writeU32(p.bytes + 18 + 4 * i, params[i]);
    return p;
}

FixedPacket fixedStartData(uint32_t transactionId, uint64_t total) {
    FixedPacket p;
    p.size = kStartDataSize;
    writeU32(p.bytes, p.size);
    writeU32(p.bytes + 4, kStartData);
    writeU32(p.bytes + 8, transactionId);
    writeU64(p.bytes + 12, total);
    return p;
}

FixedPacket fixedEndData(uint32_t transactionId) {
    FixedPacket p;
    p.size = kDataHeaderSize;
    writeU32(p.bytes, p.size);
    writeU32(p.bytes + 4, kEndData);
    writeU32(p.bytes + 8, transactionId);
    return p;
}

FixedPacket fixedHeaderOnly(uint32_t type) {
    FixedPacket p;
    p.size = kHeaderSize;
    writeU32(p.bytes, p.size);
    writeU32(p.bytes + 4, type);
    return p;
}

namespace {
std::vector<uint8_t> asVector(const FixedPacket& p) {
    return std::vector<uint8_t>(p.bytes, p.bytes + p.size);
}
}  // namespace

std::vector<uint8_t> buildOperationRequest(uint32_t dataPhase, uint16_t code, uint32_t transactionId,
                                           const uint32_t* params, uint32_t count) {
    return asVector(fixedOperationRequest(dataPhase, code, transactionId, params, count));
}

std::vector<uint8_t> buildStartData(uint32_t transactionId, uint64_t total) {
    return asVector(fixedStartData(transactionId, total));
}

// The length field counts these 12 bytes too: a 1000-byte payload is announced as 1012. It has 32
// bits, so header and payload together must fit in that.
void buildDataHeader(uint8_t out[kDataHeaderSize], uint32_t transactionId, size_t payloadSize) {
    writeU32(out, static_cast<uint32_t>(kDataHeaderSize + payloadSize));
    writeU32(out + 4, kData);
    writeU32(out + 8, transactionId);
}

std::vector<uint8_t> buildData(uint32_t transactionId, const void* payload, size_t size) {
    std::vector<uint8_t> p(kDataHeaderSize + size);
    buildDataHeader(p.data(), transactionId, size);
    // An empty payload may come with a null pointer, which memcpy does not accept even for zero
    // bytes.
    if (size) std::memcpy(p.data() + kDataHeaderSize, payload, size);
    return p;
}

std::vector<uint8_t> buildEndData(uint32_t transactionId) {
    return asVector(fixedEndData(transactionId));
}

std::vector<uint8_t> buildProbeRequest() {
    return asVector(fixedHeaderOnly(kProbeRequest));
}
std::vector<uint8_t> buildProbeResponse() {
    return asVector(fixedHeaderOnly(kProbeResponse));
}

bool parseHeader(const uint8_t* p, size_t n, Header* out) {
    if (!p || n < kHeaderSize) return false;
    out->length = readU32(p);
    out->type = readU32(p + 4);
    return true;
}

// The range test relies on the packet types being contiguous. The length test lets a caller
// subtract the header size without wrapping below zero.
bool isKnownPacket(const Header& h) {
    return h.type >= kInitCommandRequest && h.type <= kProbeResponse && h.length >= kHeaderSize;
}

bool parseInitCommandAck(const uint8_t* p, size_t n, InitCommandAck* out) {
    if (!p || n < 28 || readU32(p + 4) != kInitCommandAck) return false;
    out->connectionNumber = readU32(p + 8);
    std::memcpy(out->responderGuid, p + 12, 16);
    return true;
}

bool parseInitFail(const uint8_t* p, size_t n, uint32_t* reason) {
    if (!p || n < 12 || readU32(p + 4) != kInitFail) return false;
    *reason = readU32(p + 8);
    return true;
}

// The type is not checked, so the caller must have picked an OperationResponse or Event already.
// The parameter count comes from n, not from the length field.
bool parseResponse(const uint8_t* p, size_t n, Response* out) {
    if (!p || n < kResponseHeaderSize) return false;
    out->code = readU16(p + 8);
    out->transactionId = readU32(p + 10);
    // For n = 26 this is 12 / 4 = 3; one to three trailing bytes are dropped by the division.
    out->paramCount = static_cast<uint32_t>((n - kResponseHeaderSize) / 4);
    const uint32_t kept = out->paramCount < kMaxParams ? out->paramCount : kMaxParams;
    // Unused slots are zeroed, so a reused Response keeps no parameters from an earlier packet.
    for (uint32_t i = 0; i < kMaxParams; ++i) out->params[i] = i < kept ? readU32(p + 14 + 4 * i) : 0;
    return true;
}

bool parseStartData(const uint8_t* p, size_t n, uint32_t* transactionId, uint64_t* total) {
    if (!p || n < kStartDataSize) return false;
    *transactionId = readU32(p + 8);
    *total = readU64(p + 12);
    return true;
}

bool parseDeviceInfo(const uint8_t* p, size_t n, DeviceInfoView* out) {
    // u16 standard version, u32 vendor extension id, u16 its version, then the description string.
    if (!p || n < 9) return false;
    out->standardVersion = readU16(p);
    out->vendorExtensionId = readU32(p + 2);
    out->vendorExtensionVersion = readU16(p + 6);
    const size_t chars = p[8];
    // With 10 characters the count sits at 11 + 20 = 31 and the codes start at 35.
    const size_t opsOffset = 11 + 2 * chars;  // after the string and the u16 functional mode
    if (n < opsOffset + 4) return false;
    const uint32_t count = readU32(p + opsOffset);
    // Widened before doubling, since a count of 0x80000000 would wrap to 0 in 32 bits and pass.
    // The check above keeps the subtraction from going negative.
    if (static_cast<uint64_t>(count) * 2 > n - opsOffset - 4) return false;
    out->operationsOffset = opsOffset;
    out->operationCount = count;
    return true;
}

// Does no bounds check of its own: v must come from a successful parseDeviceInfo over the same
// bytes.
bool deviceInfoHasOperation(const uint8_t* p, const DeviceInfoView& v, uint16_t code) {
    for (uint32_t i = 0; i < v.operationCount; ++i)
        if (deviceInfoOperation(p, v, i) == code) return true;
    return false;
}

}  // namespace ts::ptpip
