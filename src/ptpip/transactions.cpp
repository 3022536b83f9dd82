// Transactions on the command channel: the sends, the reply wait with its data-in phase, and the
// network-state pseudo events.
#include "ptpip/ptpip_connection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ptpip/packet_reader.h"
#include "ptpip/packets.h"
#include "ptpip/transport_internal.h"

namespace ts {

using namespace ptpip;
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

PtpipResult ptpipconnection::sendcommand(plat::Socket socket, const void* bytes, uint32_t length) {
    return sendPacket(socket, static_cast<const uint8_t*>(bytes), length, nullptr, 0);
}

// One packet as its head and an optional body (the caller's payload), sent together without joining
// them in a copy.
PtpipResult ptpipconnection::sendPacket(plat::Socket socket, const uint8_t* head, uint32_t headLength,
                                        const uint8_t* body, uint32_t bodyLength) {
    const PtpipTiming& t = ptpipTiming();
    const uint64_t start = plat::monotonicMs();
    const uint32_t length = headLength + bodyLength;
    uint32_t sent = 0;
    // A send comes back short only when the socket's send time-out ran out while the camera was
    // taking data, so such an attempt is not counted: a camera that keeps reading, however slowly,
    // takes a large upload. Only attempts that moved nothing in a row make the send fail.
    uint32_t idle = 0;
    bool timedOut = false;
    while (idle < t.sendAttempts) {
        plat::IoSlice slices[2];
        size_t n = 0;
        if (sent < headLength) slices[n++] = {head + sent, headLength - sent};
        if (bodyLength) {
            const uint32_t bodySent = sent > headLength ? sent - headLength : 0;
            slices[n++] = {body + bodySent, bodyLength - bodySent};
        }
        plat::IoResult io = n == 1 ? plat::sendBytes(socket, slices[0].data, slices[0].len)
                                   : plat::sendGather(socket, slices, n);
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
    if (sent > 0 && socket == commandSocket_.get()) {
        // The stream ends inside a packet: the camera would read whatever follows as the rest of it,
        // so no later transaction could be framed. The channel is dropped and later ones fail at once.
        LogWrite(log_, kCatFail, "Command channel closed: packet cut after [%u] of [%u] bytes.", sent,
                 length);
        commandSocket_.reset();
    }
    reportStalled();
    return PTPIP_ERR_SEND;
}

PtpipResult ptpipconnection::sendOperationRequest(uint16_t code, const uint32_t* params, uint32_t count,
                                                  uint32_t dataPhase, uint32_t* transactionId) {
    ++transactionId_;
    if (transactionId) *transactionId = transactionId_;
    const FixedPacket packet = fixedOperationRequest(dataPhase, code, transactionId_, params, count);
    return sendcommand(commandSocket_.get(), packet.bytes, packet.size);
}

void ptpipconnection::sendProbe() {
    if (!eventUp_ || !events_->socket.valid()) return;
    const FixedPacket probe = fixedHeaderOnly(kProbeRequest);
    // Marked before it goes: the answer may reach the event thread before the send returns here, and a
    // mark set after that clear would leave the probe outstanding for good, so no probe would go again.
    events_->probeOutstanding.store(true);
    if (sendcommand(events_->socket.get(), probe.bytes, probe.size) != PTPIP_OK)
        events_->probeOutstanding.store(false);
}

PtpipResult ptpipconnection::sendCmdReq(uint16_t code, const uint32_t* params, uint32_t count, uint8_t** data,
                                        uint64_t* size, uint32_t timeoutMs, uint32_t* respParams,
                                        uint32_t* respCount) {
    LogWrite(log_, kCatDetail, "start sendCmdReq on ptpip.");
    if (data) *data = nullptr;
    if (size) *size = 0;
    uint32_t tid = 0;
    const PtpipResult sent = sendOperationRequest(code, params, count, kDataPhaseNone, &tid);
    LogWrite(log_, detailCat(sent == PTPIP_OK), "send sendCmdReq on ptpip. code %x", code);
    if (sent != PTPIP_OK) return sent;
    PtpData local;
    uint64_t localSize = 0;
    const PtpipResult r =
        receive(tid, data ? data : local.out(), size ? size : &localSize, timeoutMs, respParams, respCount);
    local.reset();
    LogWrite(log_, detailCat(r == PTPIP_OK), "receive sendCmdReq on ptpip. ret %d", toInt(r));
    reportNetworkState(r);
    return r;
}

PtpipResult ptpipconnection::sendCmdData(uint16_t code, const uint32_t* params, uint32_t count,
                                         const void* data, uint64_t size, uint32_t* respParams,
                                         uint32_t* respCount) {
    const PtpipTiming& t = ptpipTiming();
    uint32_t tid = 0;
    PtpipResult r = sendOperationRequest(code, params, count, kDataPhaseOut, &tid);
    LogWrite(log_, detailCat(r == PTPIP_OK), "send sendCmdData (req) on ptpip. code %x", code);
    if (r != PTPIP_OK) return r;

    plat::sleepMs(t.dataPauseMs);
    const FixedPacket start = fixedStartData(tid, size);
    r = sendcommand(commandSocket_.get(), start.bytes, start.size);
    LogWrite(log_, detailCat(r == PTPIP_OK), "send sendCmdData (req) on ptpip.. code %d", toInt(r));
    if (r != PTPIP_OK) return r;

    // The whole payload goes out as one Data packet; its length field is 32 bits.
    if (size > 0xFFFFFFFFull - kDataHeaderSize || (size && !data)) {
        LogWrite(log_, kCatDetail | kCatFail, "send sendCmdData (data) on ptpip. code %d",
                 toInt(PTPIP_ERR_SEND));
        return PTPIP_ERR_SEND;
    }
    // The header goes out with the caller's payload in one gathered send: the payload is not copied.
    uint8_t header[kDataHeaderSize];
    buildDataHeader(header, tid, static_cast<size_t>(size));
    plat::sleepMs(t.dataPauseMs);
    r = sendPacket(commandSocket_.get(), header, kDataHeaderSize, static_cast<const uint8_t*>(data),
                   static_cast<uint32_t>(size));
    LogWrite(log_, detailCat(r == PTPIP_OK), "send sendCmdData (data) on ptpip. code %d", toInt(r));
    if (r != PTPIP_OK) return r;

    plat::sleepMs(t.dataPauseMs);
    const FixedPacket end = fixedEndData(tid);
    r = sendcommand(commandSocket_.get(), end.bytes, end.size);
    LogWrite(log_, detailCat(r == PTPIP_OK), "send sendCmdData (end) on ptpip. code %d", toInt(r));
    if (r != PTPIP_OK) return r;

    PtpData back;
    uint64_t backSize = 0;
    r = receive(tid, back.out(), &backSize, PTPIP_TIMEOUT_DEFAULT_MS, respParams, respCount);
    reportNetworkState(r);
    return r;
}

void ptpipconnection::reportNetworkState(PtpipResult result) {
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

PtpipResult ptpipconnection::receive(uint32_t transactionId, uint8_t** data, uint64_t* size,
                                     uint32_t timeoutMs, uint32_t* respParams, uint32_t* respCount) {
    const PtpipTiming& t = ptpipTiming();
    PtpData localData;  // the block of a caller that asked for none
    uint64_t localSize = 0;
    if (!data) data = localData.out();
    if (!size) size = &localSize;
    *data = nullptr;
    *size = 0;
    landed_ = false;

    uint8_t* phase = nullptr;  // where the data-in phase goes: *data, or the host's buffer
    uint64_t total = 0;        // announced by StartData
    uint64_t received = 0;     // data-in bytes so far
    bool ours = false;         // the payload in progress belongs to this transaction's phase
    const uint64_t start = plat::monotonicMs();
    uint64_t firstIdle = 0;
    bool idleSet = false;
    bool stallReported = false;

    // Every return goes through here; a block the caller did not ask for is released.
    auto finish = [&](PtpipResult r) {
        commandReader_.detach();  // a phase cut short must not write into a block that is gone
        localData.reset();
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
    const bool tracing = LogEnabled(log_, kCatTrace);
    auto remainTrace = [&](uint64_t before, uint64_t after) {
        if (!tracing) return;
        LogWrite(log_, kCatTrace, "packet remain [%llu].", static_cast<unsigned long long>(before));
        if (after)
            LogWrite(log_, kCatTrace, "packet remain [%llu]...", static_cast<unsigned long long>(after));
        else
            LogWrite(log_, kCatTrace, "packet remain [%llu]..", 0ull);
    };
    uint64_t pending = 0;  // what the packet in progress missed after the last read
    auto dataTrace = [&](bool endData) {
        LogWrite(log_, kCatTrace, endData ? "end data packet [%llu]/[%llu]." : "data packet [%llu]/[%llu].",
                 static_cast<unsigned long long>(received), static_cast<unsigned long long>(total));
    };

    // One item out of the command channel's reader: 1 go on, 0 done with result r.
    PtpipResult result = PTPIP_OK;
    auto dispatch = [&](const PacketReader::Item& it) -> bool {
        switch (it.kind) {
            case PacketReader::Kind::Dropped:
                return true;  // a broken header: reading resumes with the next one
            case PacketReader::Kind::Header:
                LogWrite(log_, kCatTrace, "packet size [%u].", it.length);
                remainTrace(it.length, it.length - kHeaderSize);
                pending = it.length - kHeaderSize;
                if (it.length > PacketReader::kRoom &&
                    (it.type == kOperationResponse || it.type == kStartData)) {
                    // The packets this wait answers to are never that long, and whose it is shows only
                    // after bytes that may never come: the transaction fails, the reader skips the rest.
                    LogWrite(log_, kCatFail, "packet size [%u].", it.length);
                    result = PTPIP_ERR_DATA;
                    return false;
                }
                return true;
            case PacketReader::Kind::DataHeader: {
                ours = it.transactionId == transactionId;
                if (!ours) {
                    commandReader_.route(nullptr);
                    return true;
                }
                if (received + it.payload > total) {
                    LogWrite(log_, kCatFail | kCatTrace, "data packet [%llu]/[%llu].",
                             static_cast<unsigned long long>(received + it.payload),
                             static_cast<unsigned long long>(total));
                    result = PTPIP_ERR_DATA;
                    return false;
                }
                commandReader_.route(phase + received);
                if (it.payload == 0) dataTrace(it.type == kEndData);
                return true;
            }
            case PacketReader::Kind::Payload: {
                const uint64_t before = commandReader_.missing() + it.size;
                remainTrace(before, before - it.size);
                if (!ours) return true;
                received += it.size;
                if (it.last) dataTrace(it.type == kEndData);
                return true;
            }
            case PacketReader::Kind::Packet:
                break;
        }
        remainTrace(pending, commandReader_.missing());
        // Longer than the staging room and not a reply of this wait: skipped to its end, kept only in
        // part, and the wait goes on.
        if (it.truncated) return true;
        if (it.type == kStartData) {
            uint32_t tid = 0;
            uint64_t announced = 0;
            if (!parseStartData(it.bytes, it.size, &tid, &announced) || tid != transactionId) return true;
            LogWrite(log_, kCatTrace, "start data packet [%llu].",
                     static_cast<unsigned long long>(announced));
            // A second StartData starts the phase over.
            releaseData(*data);
            *data = nullptr;
            phase = nullptr;
            landed_ = false;
            received = 0;
            total = announced;
            *size = announced;
            if (announced > kPtpipMaxDataPhase) {
                LogWrite(log_, kCatFail | kCatTrace, "start data packet [%llu].",
                         static_cast<unsigned long long>(announced));
                result = PTPIP_ERR_DATA;
                return false;
            }
            const bool fits = intoExact_ ? announced == intoCapacity_ : announced <= intoCapacity_;
            if (announced && intoBuffer_ && fits) {
                phase = intoBuffer_;  // straight into the host's buffer
                landed_ = true;
            } else if (announced) {
                *data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(announced)));
                if (!*data) {
                    LogWrite(log_, kCatFail | kCatTrace, "start data packet [%llu].",
                             static_cast<unsigned long long>(announced));
                    result = PTPIP_ERR_DATA;
                    return false;
                }
                phase = *data;
            }
            return true;
        }
        if (it.type == kOperationResponse) {
            Response resp;
            if (!parseResponse(it.bytes, it.size, &resp) || resp.transactionId != transactionId) return true;
            LogWrite(log_, resp.code == 0x2001 ? kCatDetail : kCatDetail | kCatFail,
                     "response packet [0x%x].", resp.code);
            if (received != total) {
                lastResponseCode_ = PTPIP_RESPONSE_INCOMPLETE_DATA;
                result = PTPIP_ERR_DATA;
                return false;
            }
            if (resp.paramCount && respParams) {
                const uint32_t kept = resp.paramCount < kMaxParams ? resp.paramCount : kMaxParams;
                for (uint32_t i = 0; i < kept; ++i) respParams[i] = resp.params[i];
                if (respCount) *respCount = kept;
            }
            lastResponseCode_ = resp.code;
            result = mapResponse(resp.code);
            return false;
        }
        // Anything else (Cancel, events, other transactions' packets, stray Init packets) is discarded;
        // one longer than the staging room was skipped to its end without being kept whole.
        return true;
    };

    for (;;) {
        // What the last read brought (or what an earlier transaction left) first.
        PacketReader::Item item;
        while (commandReader_.next(&item))
            if (!dispatch(item)) return finish(result);
        pending = commandReader_.missing();
        if (tracing && pending)
            LogWrite(log_, kCatTrace, "packet remain [%llu]...", static_cast<unsigned long long>(pending));

        LogWrite(log_, kCatTrace, "start select() loop");
        int ready = 0;
        uint32_t quiet = 0;
        for (uint32_t i = 0; i < t.selectSlices; ++i) {
            ready = plat::waitReadable(commandSocket_.get(), t.selectSliceMs);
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

        size_t want = 0;
        uint8_t* dst = commandReader_.room(&want);
        const uint64_t recvStart = plat::monotonicMs();
        plat::IoResult io = plat::recvBytes(commandSocket_.get(), dst, want);
        LogWrite(
            log_, kCatTrace,
            "receive packet size=[%lld] remaininpacket=[%lld] elapsed time of func=[%lld] elapsed time for "
            "recv()=[%lld].",
            io.n, static_cast<long long>(want), sinceMs(start), sinceMs(recvStart));
        if (io.n == 0) {
            commandReader_.clear();
            return finish(PTPIP_ERR_DISCONNECTED);
        }
        if (io.n < 0) {
            LogWrite(log_, kCatFail,
                     "receive packet size=[%lld] WSAGetLastError()=[%d] remaininpacket=[%lld]. time=[%lld]",
                     io.n, netErrorCode(io.err), static_cast<long long>(want), sinceMs(start));
            if (io.err != plat::NetError::TimedOut && io.err != plat::NetError::WouldBlock) {
                LogWrite(log_, kCatFail, "Disconnected by system");
                commandReader_.clear();
                return finish(PTPIP_ERR_DISCONNECTED);
            }
            if (idleCheck(false)) return finish(PTPIP_ERR_CANCELLED);
            continue;
        }
        if (idleSet) {
            LogWrite(log_, kCatFail, "Network error recovered");
            idleSet = false;
        }
        commandReader_.commit(static_cast<size_t>(io.n));
    }
}

}  // namespace ts
