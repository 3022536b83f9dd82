/*
 * Appends little-endian fields to a byte vector until it holds one complete packet. The builders
 * in pkt start with header, which writes the 4-byte length and the 4-byte type, and then append
 * the body in wire order, so the order of the put calls is the layout. Where the size is known up
 * front it goes straight to header; the two Init command packets carry a name of varying length,
 * so they pass 0 and let sealLength write the real size last.
 */
#include "emulator/ptpip_packets.h"

#include "emulator/camera.h"

namespace emu {

// Text past 254 code units is cut so that the count, terminator included, still fits its byte.
// "abc" gives the count 4, three code units and a zero unit, 9 bytes in all; an empty string is
// the single byte 0 with no terminator.
void putPtpString(Bytes& b, const std::u16string& s) {
    if (s.empty()) {
        b.push_back(0);
        return;
    }
    // The count byte holds at most 255 code units, terminator included.
    size_t n = s.size() < 254 ? s.size() : 254;
    b.push_back(static_cast<uint8_t>(n + 1));
    for (size_t i = 0; i < n; ++i) putU16(b, static_cast<uint16_t>(s[i]));
    putU16(b, 0);
}

void putU16Array(Bytes& b, const std::vector<uint16_t>& v) {
    putU32(b, static_cast<uint32_t>(v.size()));
    for (uint16_t x : v) putU16(b, x);
}

void sealLength(Bytes& b) {
    uint32_t n = static_cast<uint32_t>(b.size());
    // A buffer shorter than four bytes has just the bytes it holds overwritten; it is not
    // extended.
    for (int i = 0; i < 4 && static_cast<size_t>(i) < b.size(); ++i)
        b[i] = static_cast<uint8_t>(n >> (8 * i));
}

namespace pkt {

Bytes header(uint32_t length, uint32_t type) {
    Bytes b;
    // The length is written as given and need not match what is appended later, so it serves as a
    // capacity hint up to 64 bytes and a huge value reserves no more than that.
    b.reserve(length < 64 ? length : 64);
    putU32(b, length);
    putU32(b, type);
    return b;
}

Bytes initCommandRequest(const Bytes& guid16, const std::u16string& name, uint32_t version) {
    Bytes b = header(0, kInitCommandRequest);
    // A GUID of another size is cut or zero-padded to 16 bytes, because the name has to begin at
    // offset 24.
    for (size_t i = 0; i < 16; ++i) b.push_back(i < guid16.size() ? guid16[i] : 0);
    for (char16_t c : name) putU16(b, static_cast<uint16_t>(c));
    putU16(b, 0);
    putU32(b, version);
    sealLength(b);
    return b;
}

Bytes initCommandAck(uint32_t connection, const Bytes& guid16, const std::u16string& name, uint32_t version) {
    Bytes b = header(0, kInitCommandAck);
    putU32(b, connection);
    for (size_t i = 0; i < 16; ++i) b.push_back(i < guid16.size() ? guid16[i] : 0);
    for (char16_t c : name) putU16(b, static_cast<uint16_t>(c));
    putU16(b, 0);
    putU32(b, version);
    sealLength(b);
    return b;
}

Bytes initEventRequest(uint32_t connection) {
    Bytes b = header(12, kInitEventRequest);
    putU32(b, connection);
    return b;
}

Bytes initEventAck() {
    return header(8, kInitEventAck);
}

Bytes initFail(uint32_t reason) {
    Bytes b = header(12, kInitFail);
    putU32(b, reason);
    return b;
}

Bytes operationRequest(uint32_t dataPhase, uint16_t code, uint32_t transactionId,
                       const std::vector<uint32_t>& params) {
    // 18 is the 8-byte header plus 4 for the data phase, 2 for the code and 4 for the transaction
    // id; two parameters make it 26.
    Bytes b = header(static_cast<uint32_t>(18 + 4 * params.size()), kOperationRequest);
    putU32(b, dataPhase);
    putU16(b, code);
    putU32(b, transactionId);
    for (uint32_t p : params) putU32(b, p);
    return b;
}

namespace {

// Responses and events share one layout: code, transaction id, parameters.
Bytes codedPacket(uint32_t type, uint16_t code, uint32_t transactionId, const std::vector<uint32_t>& params) {
    Bytes b = header(static_cast<uint32_t>(14 + 4 * params.size()), type);
    putU16(b, code);
    putU32(b, transactionId);
    for (uint32_t p : params) putU32(b, p);
    return b;
}

}  // namespace

Bytes operationResponse(uint16_t code, uint32_t transactionId, const std::vector<uint32_t>& params) {
    return codedPacket(kOperationResponse, code, transactionId, params);
}

Bytes event(uint16_t code, uint32_t transactionId, const std::vector<uint32_t>& params) {
    return codedPacket(kEvent, code, transactionId, params);
}

Bytes startData(uint32_t transactionId, uint64_t total) {
    Bytes b = header(20, kStartData);
    putU32(b, transactionId);
    putU64(b, total);
    return b;
}

Bytes data(uint32_t transactionId, const Bytes& payload) {
    Bytes b = header(static_cast<uint32_t>(12 + payload.size()), kData);
    putU32(b, transactionId);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes endData(uint32_t transactionId, const Bytes& payload) {
    Bytes b = header(static_cast<uint32_t>(12 + payload.size()), kEndData);
    putU32(b, transactionId);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes probeRequest() {
    return header(8, kProbeRequest);
}
Bytes probeResponse() {
    return header(8, kProbeResponse);
}

}  // namespace pkt
}  // namespace emu
