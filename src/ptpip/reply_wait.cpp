#include "ptpip/reply_wait.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ptpip/packets.h"
#include "ptpip/ptpip_connection.h"
#include "ptpip/transport_internal.h"

namespace ts::ptpip {

using namespace transport;

namespace {

PtpipResult mapResponse(uint16_t code) {
    switch (code) {
        case 0x2001:
            return PTPIP_OK;
        case 0x2019:
            return PTPIP_OK;  // busy: the wrappers decide from the last response code
        case 0x201E:
            return PTPIP_ERR_SESSION_ALREADY_OPEN;
        case 0x200F:
            return PTPIP_ERR_ACCESS_DENIED;
        case 0x201D:
            return PTPIP_ERR_INVALID_PARAMETER;
        case 0xA102:
            return PTPIP_ERR_RESP_A102;
        case 0xA103:
            return PTPIP_ERR_RESP_A103;
        case 0xA104:
            return PTPIP_ERR_RESP_A104;
        case 0xA105:
            return PTPIP_ERR_RESP_A105;
        case 0xA106:
            return PTPIP_ERR_RESP_A106;
        case 0xAFFF:
            return PTPIP_ERR_RESP_AFFF;
        default:
            return PTPIP_ERR_RESPONSE;
    }
}

unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

}  // namespace

ReplyWait::ReplyWait(PacketReader& reader, uint32_t transactionId, const LogTarget* log,
                     const ReplyDestination& into, const ReplyOutputs& out)
    : reader_(reader),
      transactionId_(transactionId),
      log_(log),
      into_(into),
      out_(out),
      tracing_(LogEnabled(log, kCatTrace)) {}

ReplyWait::~ReplyWait() {
    reader_.detach();
}

bool ReplyWait::drain() {
    PacketReader::Item item;
    while (reader_.next(&item))
        if (!step(item)) return false;
    pending_ = reader_.missing();
    if (tracing_ && pending_) LogWrite(log_, kCatTrace, "packet remain [%llu]...", ull(pending_));
    return true;
}

bool ReplyWait::feed(const uint8_t* bytes, size_t n) {
    while (n > 0) {
        size_t room = 0;
        uint8_t* dst = reader_.room(&room);
        const size_t take = std::min(room, n);
        if (take == 0) break;
        std::memcpy(dst, bytes, take);
        reader_.commit(take);
        bytes += take;
        n -= take;
        if (!drain()) return false;
    }
    return true;
}

bool ReplyWait::step(const PacketReader::Item& it) {
    switch (it.kind) {
        case PacketReader::Kind::Dropped:
            return true;  // a broken header: reading resumes with the next one
        case PacketReader::Kind::Header:
            return header(it);
        case PacketReader::Kind::DataHeader:
            return dataHeader(it);
        case PacketReader::Kind::Payload:
            return payload(it);
        case PacketReader::Kind::Packet:
            return packet(it);
    }
    return true;
}

bool ReplyWait::header(const PacketReader::Item& it) {
    LogWrite(log_, kCatTrace, "packet size [%u].", it.length);
    remainTrace(it.length, it.length - kHeaderSize);
    pending_ = it.length - kHeaderSize;
    if (it.length > PacketReader::kRoom && (it.type == kOperationResponse || it.type == kStartData)) {
        // The packets this wait answers to are never that long, and whose it is shows only after bytes
        // that may never come: the transaction fails, the reader skips the rest.
        LogWrite(log_, kCatFail, "packet size [%u].", it.length);
        return end(PTPIP_ERR_DATA);
    }
    return true;
}

bool ReplyWait::dataHeader(const PacketReader::Item& it) {
    ours_ = it.transactionId == transactionId_;
    if (!ours_) {
        reader_.route(nullptr);
        return true;
    }
    if (received_ + it.payload > total_) {
        LogWrite(log_, kCatFail | kCatTrace, "data packet [%llu]/[%llu].", ull(received_ + it.payload),
                 ull(total_));
        return end(PTPIP_ERR_DATA);
    }
    reader_.route(phase_ + received_);
    if (it.payload == 0) dataTrace(it.type == kEndData);
    return true;
}

bool ReplyWait::payload(const PacketReader::Item& it) {
    const uint64_t before = reader_.missing() + it.size;
    remainTrace(before, before - it.size);
    if (!ours_) return true;
    received_ += it.size;
    if (it.last) dataTrace(it.type == kEndData);
    return true;
}

bool ReplyWait::packet(const PacketReader::Item& it) {
    remainTrace(pending_, reader_.missing());
    // Longer than the staging room and not a reply of this wait: skipped to its end, kept only in part,
    // and the wait goes on.
    if (it.truncated) return true;
    if (it.type == kStartData) return startData(it);
    if (it.type == kOperationResponse) return response(it);
    // Anything else (Cancel, events, other transactions' packets, stray Init packets) is discarded.
    return true;
}

bool ReplyWait::startData(const PacketReader::Item& it) {
    uint32_t tid = 0;
    uint64_t announced = 0;
    if (!parseStartData(it.bytes, it.size, &tid, &announced) || tid != transactionId_) return true;
    LogWrite(log_, kCatTrace, "start data packet [%llu].", ull(announced));
    // A second StartData starts the phase over.
    ptpipconnection::releaseData(*out_.data);
    *out_.data = nullptr;
    phase_ = nullptr;
    if (out_.landed) *out_.landed = false;
    received_ = 0;
    total_ = announced;
    *out_.size = announced;
    if (announced > kPtpipMaxDataPhase) {
        LogWrite(log_, kCatFail | kCatTrace, "start data packet [%llu].", ull(announced));
        return end(PTPIP_ERR_DATA);
    }
    const bool fits = into_.exact ? announced == into_.capacity : announced <= into_.capacity;
    if (announced && into_.buffer && fits) {
        phase_ = into_.buffer;  // straight into the host's buffer
        if (out_.landed) *out_.landed = true;
    } else if (announced) {
        *out_.data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(announced)));
        if (!*out_.data) {
            LogWrite(log_, kCatFail | kCatTrace, "start data packet [%llu].", ull(announced));
            return end(PTPIP_ERR_DATA);
        }
        phase_ = *out_.data;
    }
    return true;
}

bool ReplyWait::response(const PacketReader::Item& it) {
    Response resp;
    if (!parseResponse(it.bytes, it.size, &resp) || resp.transactionId != transactionId_) return true;
    LogWrite(log_, resp.code == 0x2001 ? kCatDetail : kCatDetail | kCatFail, "response packet [0x%x].",
             resp.code);
    if (received_ != total_) {
        if (out_.lastResponseCode) *out_.lastResponseCode = PTPIP_RESPONSE_INCOMPLETE_DATA;
        return end(PTPIP_ERR_DATA);
    }
    if (resp.paramCount && out_.respParams) {
        const uint32_t kept = resp.paramCount < kMaxParams ? resp.paramCount : kMaxParams;
        for (uint32_t i = 0; i < kept; ++i) out_.respParams[i] = resp.params[i];
        if (out_.respCount) *out_.respCount = kept;
    }
    if (out_.lastResponseCode) *out_.lastResponseCode = resp.code;
    return end(mapResponse(resp.code));
}

void ReplyWait::remainTrace(uint64_t before, uint64_t after) const {
    if (!tracing_) return;
    LogWrite(log_, kCatTrace, "packet remain [%llu].", ull(before));
    if (after)
        LogWrite(log_, kCatTrace, "packet remain [%llu]...", ull(after));
    else
        LogWrite(log_, kCatTrace, "packet remain [%llu]..", 0ull);
}

void ReplyWait::dataTrace(bool endData) const {
    LogWrite(log_, kCatTrace, endData ? "end data packet [%llu]/[%llu]." : "data packet [%llu]/[%llu].",
             ull(received_), ull(total_));
}

ReplyWait::Idle ReplyWait::idle(uint64_t nowMs, uint32_t timeoutMs, uint32_t stallMs) {
    if (!idle_) {
        idleSince_ = nowMs;
        idle_ = true;
    }
    if (nowMs - idleSince_ > timeoutMs) return Idle::Over;
    if (nowMs - idleSince_ > stallMs && !stallReported_) {
        stallReported_ = true;
        return Idle::Stalled;
    }
    return Idle::Go;
}

bool ReplyWait::dataCame() {
    const bool was = idle_;
    idle_ = false;
    return was;
}

}  // namespace ts::ptpip
