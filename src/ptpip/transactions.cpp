// Transactions on the command channel: the sends, the reply wait with its data-in phase, and the
// network-state pseudo events.
#include "ptpip/ptpip_connection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ptpip/packet_reader.h"
#include "ptpip/packets.h"
#include "ptpip/reply_wait.h"
#include "ptpip/transport_internal.h"

namespace ts {

using namespace ptpip;
using namespace transport;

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
    PtpData localData;  // the block of a caller that asked for none
    uint64_t localSize = 0;
    if (!data) data = localData.out();
    if (!size) size = &localSize;
    *data = nullptr;
    *size = 0;
    landed_ = false;
    // Ends before the block of its own is released: a phase cut short must not write into it.
    ReplyWait wait(commandReader_, transactionId, log_, {intoBuffer_, intoCapacity_, intoExact_},
                   {data, size, respParams, respCount, &lastResponseCode_, &landed_});
    return awaitReply(wait, timeoutMs);
}

// Whether an idle second or a timed-out read ends the wait: a cancel, or the time-out ran out.
bool ptpipconnection::idleEnds(ReplyWait& wait, uint32_t timeoutMs, bool logCancel) {
    const ReplyWait::Idle idle = wait.idle(plat::monotonicMs(), timeoutMs, ptpipTiming().stallMs);
    if (cancel_.load()) {
        if (logCancel) LogWrite(log_, kCatProgress, "%s:%d: canceled", "ptpipconnection::receive", 353);
        cancel_.store(false);
        return true;
    }
    if (idle == ReplyWait::Idle::Over) return true;
    if (idle == ReplyWait::Idle::Stalled) reportStalled();
    return false;
}

// The socket side of the reply wait: reads into the command channel's reader until the wait is over,
// the channel is lost, or a cancel or the time-out ends it. An idle second sends a probe.
PtpipResult ptpipconnection::awaitReply(ReplyWait& wait, uint32_t timeoutMs) {
    const PtpipTiming& t = ptpipTiming();
    const uint64_t start = plat::monotonicMs();
    for (;;) {
        // What the last read brought (or what an earlier transaction left) first.
        if (!wait.drain()) return wait.result();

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
            return PTPIP_ERR_DISCONNECTED;
        }
        if (ready == 0) {  // an idle second
            if (!events_->probeOutstanding.load())
                sendProbe();
            else
                plat::sleepMs(t.probeBackoffMs);
            if (idleEnds(wait, timeoutMs, true)) return PTPIP_ERR_CANCELLED;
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
            return PTPIP_ERR_DISCONNECTED;
        }
        if (io.n < 0) {
            LogWrite(log_, kCatFail,
                     "receive packet size=[%lld] WSAGetLastError()=[%d] remaininpacket=[%lld]. time=[%lld]",
                     io.n, netErrorCode(io.err), static_cast<long long>(want), sinceMs(start));
            if (io.err != plat::NetError::TimedOut && io.err != plat::NetError::WouldBlock) {
                LogWrite(log_, kCatFail, "Disconnected by system");
                commandReader_.clear();
                return PTPIP_ERR_DISCONNECTED;
            }
            if (idleEnds(wait, timeoutMs, false)) return PTPIP_ERR_CANCELLED;
            continue;
        }
        if (wait.dataCame()) LogWrite(log_, kCatFail, "Network error recovered");
        commandReader_.commit(static_cast<size_t>(io.n));
    }
}

}  // namespace ts
