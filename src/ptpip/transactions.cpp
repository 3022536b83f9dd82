// Transactions on the command channel: the sends, the reply wait with its data-in phase, and the
// network-state pseudo events.
#include "ptpip/ptpip_connection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ptpip/packets.h"
#include "ptpip/transport_internal.h"

namespace ts {

using namespace ptpip;
using namespace transport;

namespace {

int32_t mapResponse(uint16_t code) {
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

}  // namespace

// The stalled pseudo event, once until the network state changes again.
void ptpipconnection::reportStalled() {
    uint64_t ctx;
    PtpEventCallback fn;
    events_->getCallback(&ctx, &fn);
    if (fn && ctx && networkState_ != PTPIP_ERR_CANCELLED) {
        networkState_ = PTPIP_ERR_CANCELLED;
        fn(ctx, PTPIP_NOTIFY_NETWORK_STALLED, 0, 0, 0);
    }
}

// ---------------------------------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------------------------------

int32_t ptpipconnection::sendcommand(plat::Socket socket, const void* bytes, uint32_t length) {
    const PtpipTiming& t = ptpipTiming();
    const uint64_t start = plat::monotonicMs();
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint32_t sent = 0;
    // A send comes back short only when the socket's send time-out ran out while the camera was
    // taking data, so such an attempt is not counted: a camera that keeps reading, however slowly,
    // takes a large upload. Only attempts that moved nothing in a row make the send fail.
    uint32_t idle = 0;
    bool timedOut = false;
    while (idle < t.sendAttempts) {
        plat::waitWritable(socket, 1);
        plat::IoResult io = plat::sendBytes(socket, p + sent, length - sent);
        if (io.n >= 0) {
            sent += static_cast<uint32_t>(io.n);
            if (sent >= length) return PTPIP_OK;
        }
        if (io.n > 0) {
            idle = 0;
            LogWrite(log_, kCatTrace,
                     "ptpipconnection::sendcommand(): send() cut short. sent=[%u]/[%u], time=[%lld]", sent,
                     length, sinceMs(start));
            continue;
        }
        if (io.n == 0 || io.err == plat::NetError::TimedOut || io.err == plat::NetError::WouldBlock) {
            ++idle;
            timedOut = true;
            LogWrite(
                log_, kCatTrace,
                "ptpipconnection::sendcommand(): send() timed out. attempt=[%u] sent=[%u]/[%u], time=[%lld]",
                idle, sent, length, sinceMs(start));
            plat::sleepMs(t.sendRetrySleepMs);
            continue;
        }
        timedOut = false;
        LogWrite(log_, kCatFail,
                 "ptpipconnection::sendcommand(): send() failed. WSAWSAGetLastError()=[%d], time=[%lld]",
                 netErrorCode(io.err), sinceMs(start));
        break;
    }
    if (timedOut)
        LogWrite(log_, kCatFail,
                 "ptpipconnection::sendcommand(): send() timed out %u times. sent=[%u]/[%u], time=[%lld]",
                 idle, sent, length, sinceMs(start));
    if (sent > 0 && socket == commandSocket_) {
        // The stream ends inside a packet: the camera would read whatever follows as the rest of it,
        // so no later transaction could be framed. The channel is dropped and later ones fail at once.
        LogWrite(log_, kCatFail, "Command channel closed: packet cut after [%u] of [%u] bytes.", sent,
                 length);
        plat::closeSocket(commandSocket_);
        commandSocket_ = plat::kInvalidSocket;
    }
    reportStalled();
    return PTPIP_ERR_SEND;
}

int32_t ptpipconnection::sendOperationRequest(uint16_t code, const uint32_t* params, uint32_t count,
                                              uint32_t dataPhase, uint32_t* transactionId) {
    ++transactionId_;
    if (transactionId) *transactionId = transactionId_;
    auto packet = buildOperationRequest(dataPhase, code, transactionId_, params, count);
    return sendcommand(commandSocket_, packet.data(), static_cast<uint32_t>(packet.size()));
}

void ptpipconnection::sendProbe() {
    if (!eventUp_ || events_->socket == plat::kInvalidSocket) return;
    auto probe = buildProbeRequest();
    if (sendcommand(events_->socket, probe.data(), static_cast<uint32_t>(probe.size())) == PTPIP_OK)
        events_->probeOutstanding.store(true);
}

int32_t ptpipconnection::sendCmdReq(uint16_t code, const uint32_t* params, uint32_t count, uint8_t** data,
                                    uint64_t* size, uint32_t timeoutMs, uint32_t* respParams,
                                    uint32_t* respCount) {
    LogWrite(log_, kCatDetail, "start sendCmdReq on ptpip.");
    if (data) *data = nullptr;
    if (size) *size = 0;
    uint32_t tid = 0;
    const int32_t sent = sendOperationRequest(code, params, count, kDataPhaseNone, &tid);
    LogWrite(log_, detailCat(sent == PTPIP_OK), "send sendCmdReq on ptpip. code %x", code);
    if (sent != PTPIP_OK) return sent;
    uint8_t* local = nullptr;
    uint64_t localSize = 0;
    const int32_t r =
        receive(tid, data ? data : &local, size ? size : &localSize, timeoutMs, respParams, respCount);
    std::free(local);
    LogWrite(log_, detailCat(r == PTPIP_OK), "receive sendCmdReq on ptpip. ret %d", r);
    reportNetworkState(r);
    return r;
}

int32_t ptpipconnection::sendCmdData(uint16_t code, const uint32_t* params, uint32_t count, const void* data,
                                     uint64_t size, uint32_t* respParams, uint32_t* respCount) {
    const PtpipTiming& t = ptpipTiming();
    uint32_t tid = 0;
    int32_t r = sendOperationRequest(code, params, count, kDataPhaseOut, &tid);
    LogWrite(log_, detailCat(r == PTPIP_OK), "send sendCmdData (req) on ptpip. code %x", code);
    if (r != PTPIP_OK) return r;

    plat::sleepMs(t.dataPauseMs);
    auto start = buildStartData(tid, size);
    r = sendcommand(commandSocket_, start.data(), static_cast<uint32_t>(start.size()));
    LogWrite(log_, detailCat(r == PTPIP_OK), "send sendCmdData (req) on ptpip.. code %d", r);
    if (r != PTPIP_OK) return r;

    // The whole payload goes out as one Data packet; its length field is 32 bits.
    if (size > 0xFFFFFFFFull - kDataHeaderSize || (size && !data)) {
        LogWrite(log_, kCatDetail | kCatFail, "send sendCmdData (data) on ptpip. code %d", PTPIP_ERR_SEND);
        return PTPIP_ERR_SEND;
    }
    const size_t packetSize = kDataHeaderSize + static_cast<size_t>(size);
    uint8_t* packet = static_cast<uint8_t*>(std::malloc(packetSize));
    if (!packet) {
        LogWrite(log_, kCatDetail | kCatFail, "send sendCmdData (data) on ptpip. code %d", PTPIP_ERR_SEND);
        return PTPIP_ERR_SEND;
    }
    buildDataHeader(packet, tid, static_cast<size_t>(size));
    if (size) std::memcpy(packet + kDataHeaderSize, data, static_cast<size_t>(size));
    plat::sleepMs(t.dataPauseMs);
    r = sendcommand(commandSocket_, packet, static_cast<uint32_t>(packetSize));
    LogWrite(log_, detailCat(r == PTPIP_OK), "send sendCmdData (data) on ptpip. code %d", r);
    std::free(packet);
    if (r != PTPIP_OK) return r;

    plat::sleepMs(t.dataPauseMs);
    auto end = buildEndData(tid);
    r = sendcommand(commandSocket_, end.data(), static_cast<uint32_t>(end.size()));
    LogWrite(log_, detailCat(r == PTPIP_OK), "send sendCmdData (end) on ptpip. code %d", r);
    if (r != PTPIP_OK) return r;

    uint8_t* back = nullptr;
    uint64_t backSize = 0;
    r = receive(tid, &back, &backSize, PTPIP_TIMEOUT_DEFAULT_MS, respParams, respCount);
    reportNetworkState(r);
    std::free(back);
    return r;
}

void ptpipconnection::reportNetworkState(int32_t result) {
    uint64_t ctx;
    PtpEventCallback fn;
    events_->getCallback(&ctx, &fn);
    if (!fn || !ctx) return;
    switch (result) {
        case PTPIP_OK:
            if (networkState_ == PTPIP_ERR_DISCONNECTED || networkState_ == PTPIP_ERR_CANCELLED) {
                networkState_ = PTPIP_OK;
                fn(ctx, PTPIP_NOTIFY_NETWORK_RECOVERED, 0, 0, 0);
            } else {
                networkState_ = PTPIP_OK;
            }
            break;
        case PTPIP_ERR_DISCONNECTED:
            if (networkState_ != PTPIP_ERR_DISCONNECTED) {
                networkState_ = PTPIP_ERR_DISCONNECTED;
                fn(ctx, PTPIP_NOTIFY_NETWORK_DOWN, 0, 0, 0);
            }
            break;
        case PTPIP_ERR_CANCELLED:
        case PTPIP_ERR_DATA:
        case PTPIP_ERR_SEND:
            if (networkState_ != PTPIP_ERR_CANCELLED) {
                networkState_ = PTPIP_ERR_CANCELLED;
                fn(ctx, PTPIP_NOTIFY_NETWORK_STALLED, 0, 0, 0);
            }
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------------------------------------------
// The reply wait
// ---------------------------------------------------------------------------------------------------

int32_t ptpipconnection::receive(uint32_t transactionId, uint8_t** data, uint64_t* size, uint32_t timeoutMs,
                                 uint32_t* respParams, uint32_t* respCount) {
    const PtpipTiming& t = ptpipTiming();
    uint8_t* localData = nullptr;
    uint64_t localSize = 0;
    if (!data) data = &localData;
    if (!size) size = &localSize;
    *data = nullptr;
    *size = 0;

    // Where the next bytes of the command channel go.
    enum class Mode { Header, Body, TransactionField, Payload, Skip };
    Mode mode = Mode::Header;
    uint8_t* const stage = staging_.data();
    size_t held = 0;      // bytes of the packet read so far (header, field or body)
    uint32_t length = 0;  // the length field of the packet in progress
    uint32_t type = 0;
    uint64_t remaining = 0;  // Skip and Payload: bytes of the packet still to come
    bool endData = false;    // the payload belongs to EndData

    uint64_t total = 0;     // announced by StartData
    uint64_t received = 0;  // data-in bytes so far
    const uint64_t start = plat::monotonicMs();
    uint64_t firstIdle = 0;
    bool idleSet = false;
    bool stallReported = false;

    // Every return goes through here; a block the caller did not ask for is released.
    auto finish = [&](int32_t r) {
        if (data == &localData) std::free(localData);
        return r;
    };
    // Returns true when the wait must end with PTPIP_ERR_CANCELLED.
    auto idleCheck = [&](bool logCancel) {
        const uint64_t now = plat::monotonicMs();
        if (!idleSet) {
            firstIdle = now;
            idleSet = true;
        }
        if (cancel_.load()) {
            if (logCancel) LogWrite(log_, kCatProgress, "%s:%d: canceled", "ptpipconnection::receive", 353);
            cancel_.store(false);
            return true;
        }
        if (now - firstIdle > timeoutMs) return true;
        if (now - firstIdle > t.stallMs && !stallReported) {
            stallReported = true;
            reportStalled();
        }
        return false;
    };

    // Progress of the packet in progress: what was missing before the bytes just taken, and after.
    auto remainTrace = [&](uint64_t before, uint64_t after) {
        if (!LogEnabled(log_, kCatTrace)) return;
        LogWrite(log_, kCatTrace, "packet remain [%llu].", static_cast<unsigned long long>(before));
        if (after)
            LogWrite(log_, kCatTrace, "packet remain [%llu]...", static_cast<unsigned long long>(after));
        else
            LogWrite(log_, kCatTrace, "packet remain [%llu]..", 0ull);
    };

    plat::sleepMs(1);
    for (;;) {
        LogWrite(log_, kCatTrace, "start select() loop");
        int ready = 0;
        uint32_t quiet = 0;
        for (uint32_t i = 0; i < t.selectSlices; ++i) {
            ready = plat::waitReadable(commandSocket_, t.selectSliceMs);
            if (ready != 0) break;
            ++quiet;
        }
        LogWrite(log_, kCatTrace, "end select() rtry=[%d] elapsed time of func=[%lld]",
                 static_cast<int>(quiet), sinceMs(start));
        if (ready < 0) {
            LogWrite(log_, kCatFail,
                     "ptpipconnection::receive(): select() failed. WSAWSAGetLastError()=[%d] time=[%lld]",
                     netErrorCode(plat::NetError::Other), sinceMs(start));
            return finish(PTPIP_ERR_DISCONNECTED);
        }
        if (ready == 0) {  // an idle second
            if (!events_->probeOutstanding.load())
                sendProbe();
            else
                plat::sleepMs(t.probeBackoffMs);
            if (idleCheck(true)) return finish(PTPIP_ERR_CANCELLED);
            continue;
        }

        uint8_t* dst = nullptr;
        size_t want = 0;
        switch (mode) {
            case Mode::Header:
            case Mode::Body:
            case Mode::TransactionField:
                dst = stage + held;
                want = (mode == Mode::Header             ? kHeaderSize
                        : mode == Mode::TransactionField ? kDataHeaderSize
                                                         : length) -
                       held;
                break;
            case Mode::Payload:
                dst = *data + received;
                want = remaining > (1u << 30) ? (1u << 30) : static_cast<size_t>(remaining);
                break;
            case Mode::Skip:
                dst = stage;
                want = remaining > kStagingBytes ? kStagingBytes : static_cast<size_t>(remaining);
                break;
        }
        const uint64_t recvStart = plat::monotonicMs();
        plat::IoResult io = plat::recvBytes(commandSocket_, dst, want);
        LogWrite(
            log_, kCatTrace,
            "receive packet size=[%lld] remaininpacket=[%lld] elapsed time of func=[%lld] elapsed time for "
            "recv()=[%lld].",
            io.n, static_cast<long long>(want), sinceMs(start), sinceMs(recvStart));
        if (io.n == 0) return finish(PTPIP_ERR_DISCONNECTED);
        if (io.n < 0) {
            LogWrite(log_, kCatFail,
                     "receive packet size=[%lld] WSAGetLastError()=[%d] remaininpacket=[%lld]. time=[%lld]",
                     io.n, netErrorCode(io.err), static_cast<long long>(want), sinceMs(start));
            if (io.err != plat::NetError::TimedOut && io.err != plat::NetError::WouldBlock) {
                LogWrite(log_, kCatFail, "Disconnected by system");
                return finish(PTPIP_ERR_DISCONNECTED);
            }
            if (idleCheck(false)) return finish(PTPIP_ERR_CANCELLED);
            continue;
        }
        if (idleSet) {
            LogWrite(log_, kCatFail, "Network error recovered");
            idleSet = false;
        }
        const size_t n = static_cast<size_t>(io.n);

        switch (mode) {
            case Mode::Header: {
                held += n;
                if (held < kHeaderSize) continue;
                held = 0;
                length = readU32(stage);
                type = readU32(stage + 4);
                if (!isKnownPacket(Header{length, type})) continue;  // drop and read the next header
                LogWrite(log_, kCatTrace, "packet size [%u].", length);
                remainTrace(length, length - kHeaderSize);
                if (type == kData || type == kEndData) {
                    if (length < kDataHeaderSize) {  // no room for its transaction id: not ours
                        remaining = length - kHeaderSize;
                        mode = remaining ? Mode::Skip : Mode::Header;
                        continue;
                    }
                    held = kHeaderSize;
                    mode = Mode::TransactionField;
                    continue;
                }
                if (length > kStagingBytes) {
                    // Only data packets are this long; the framing of the channel is lost.
                    LogWrite(log_, kCatFail, "packet size [%u].", length);
                    return finish(PTPIP_ERR_DATA);
                }
                held = kHeaderSize;
                if (length > kHeaderSize) {
                    mode = Mode::Body;
                    continue;
                }
                break;  // header-only packet: complete
            }
            case Mode::TransactionField: {
                remainTrace(length - held, length - held - n);
                held += n;
                if (held < kDataHeaderSize) continue;
                held = 0;
                remaining = length - kDataHeaderSize;
                endData = type == kEndData;
                if (readU32(stage + 8) != transactionId) {
                    mode = remaining ? Mode::Skip : Mode::Header;
                    continue;
                }
                if (received + remaining > total) {
                    LogWrite(log_, kCatFail | kCatTrace, "data packet [%llu]/[%llu].",
                             static_cast<unsigned long long>(received + remaining),
                             static_cast<unsigned long long>(total));
                    return finish(PTPIP_ERR_DATA);
                }
                if (remaining) {
                    mode = Mode::Payload;
                    continue;
                }
                LogWrite(log_, kCatTrace,
                         endData ? "end data packet [%llu]/[%llu]." : "data packet [%llu]/[%llu].",
                         static_cast<unsigned long long>(received), static_cast<unsigned long long>(total));
                mode = Mode::Header;
                continue;
            }
            case Mode::Payload: {
                remainTrace(remaining, remaining - n);
                received += n;
                remaining -= n;
                if (remaining) continue;
                LogWrite(log_, kCatTrace,
                         endData ? "end data packet [%llu]/[%llu]." : "data packet [%llu]/[%llu].",
                         static_cast<unsigned long long>(received), static_cast<unsigned long long>(total));
                mode = Mode::Header;
                continue;
            }
            case Mode::Skip: {
                remainTrace(remaining, remaining - n);
                remaining -= n;
                if (!remaining) mode = Mode::Header;
                continue;
            }
            case Mode::Body: {
                remainTrace(length - held, length - held - n);
                held += n;
                if (held < length) continue;
                break;
            }
        }

        // A complete packet of at most 4096 bytes is in the staging buffer.
        mode = Mode::Header;
        held = 0;
        if (type == kStartData) {
            uint32_t tid = 0;
            uint64_t announced = 0;
            if (!parseStartData(stage, length, &tid, &announced) || tid != transactionId) continue;
            LogWrite(log_, kCatTrace, "start data packet [%llu].",
                     static_cast<unsigned long long>(announced));
            // A second StartData starts the phase over.
            std::free(*data);
            *data = nullptr;
            received = 0;
            total = announced;
            *size = announced;
            if (announced > kPtpipMaxDataPhase) {
                LogWrite(log_, kCatFail | kCatTrace, "start data packet [%llu].",
                         static_cast<unsigned long long>(announced));
                return finish(PTPIP_ERR_DATA);
            }
            if (announced) {
                *data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(announced)));
                if (!*data) {
                    LogWrite(log_, kCatFail | kCatTrace, "start data packet [%llu].",
                             static_cast<unsigned long long>(announced));
                    return finish(PTPIP_ERR_DATA);
                }
            }
            continue;
        }
        if (type == kOperationResponse) {
            Response resp;
            if (!parseResponse(stage, length, &resp) || resp.transactionId != transactionId) continue;
            LogWrite(log_, resp.code == 0x2001 ? kCatDetail : kCatDetail | kCatFail,
                     "response packet [0x%x].", resp.code);
            if (received != total) {
                lastResponseCode_ = PTPIP_RESPONSE_INCOMPLETE_DATA;
                return finish(PTPIP_ERR_DATA);
            }
            if (resp.paramCount && respParams) {
                const uint32_t kept = resp.paramCount < kMaxParams ? resp.paramCount : kMaxParams;
                for (uint32_t i = 0; i < kept; ++i) respParams[i] = resp.params[i];
                if (respCount) *respCount = kept;
            }
            lastResponseCode_ = resp.code;
            return finish(mapResponse(resp.code));
        }
        // Anything else (Cancel, stray Init packets, probes on the wrong channel) is discarded.
    }
}

}  // namespace ts
