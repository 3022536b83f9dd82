// Little-endian byte writing and the PTP/IP packets the emulated camera sends, built from the published
// layout. Tests use the builders to hand-craft packets (including broken ones) for raw injection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace emu {

using Bytes = std::vector<uint8_t>;

inline void putU8(Bytes& b, uint8_t v) {
    b.push_back(v);
}
inline void putU16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void putU32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void putU64(Bytes& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// A PTP string: count byte (code units including the terminator; 0 for empty), then UTF-16LE.
void putPtpString(Bytes& b, const std::u16string& s);
void putU16Array(Bytes& b, const std::vector<uint16_t>& v);

inline uint16_t getU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t getU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t getU64(const uint8_t* p) {
    return static_cast<uint64_t>(getU32(p)) | (static_cast<uint64_t>(getU32(p + 4)) << 32);
}
// Overwrites the length field with the buffer's size.
void sealLength(Bytes& b);

namespace pkt {
Bytes header(uint32_t length, uint32_t type);
Bytes initCommandRequest(const Bytes& guid16, const std::u16string& name, uint32_t version = 0x00010000);
Bytes initCommandAck(uint32_t connection, const Bytes& guid16, const std::u16string& name,
                     uint32_t version = 0x00010000);
Bytes initEventRequest(uint32_t connection);
Bytes initEventAck();
Bytes initFail(uint32_t reason);
Bytes operationRequest(uint32_t dataPhase, uint16_t code, uint32_t transactionId,
                       const std::vector<uint32_t>& params);
Bytes operationResponse(uint16_t code, uint32_t transactionId, const std::vector<uint32_t>& params);
Bytes event(uint16_t code, uint32_t transactionId, const std::vector<uint32_t>& params);
Bytes startData(uint32_t transactionId, uint64_t total);
Bytes data(uint32_t transactionId, const Bytes& payload);
Bytes endData(uint32_t transactionId, const Bytes& payload);
Bytes probeRequest();
Bytes probeResponse();
}  // namespace pkt

}  // namespace emu
