// Connection establishment: the command and event channels with their Init handshakes, the session
// opening with the vendor start-up, and the way back (close, disconnect).
#include "ptpip/ptpip_connection.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "ptpip/channel_items.h"
#include "ptpip/packet_reader.h"
#include "ptpip/packets.h"
#include "ptpip/transport_internal.h"

namespace ts {

using namespace ptpip;
using namespace transport;

namespace {

constexpr uint16_t kOpOpenSession = 0x1002;
constexpr uint16_t kOpCloseSession = 0x1003;
constexpr uint16_t kOpVendorOpenSession = 0x9210;
constexpr uint16_t kOpSdioConnect = 0x9201;

}  // namespace

PtpipResult ptpipconnection::openPTPIP(const char* address, uint8_t pairingWait, uint32_t connectMode,
                                       const uint16_t* ports, uint32_t portCount, uint16_t portBase) {
    // Running out of memory (the packets of the handshakes, the tunnel's settings) ends the open like a
    // failed channel, never as an exception through the host's call.
    try {
        return openChannels(address, pairingWait, connectMode, ports, portCount, portBase);
    } catch (const std::bad_alloc&) {
        LogWrite(log_, kCatFail, "Socket connect error.");
        close();
        return PTPIP_ERR_CONNECT;
    }
}

PtpipResult ptpipconnection::openChannels(const char* address, uint8_t pairingWait, uint32_t,
                                          const uint16_t* ports, uint32_t portCount, uint16_t portBase) {
    for (uint32_t i = 0; i < 4; ++i) {
        const uint16_t p = (ports && i < portCount) ? ports[i] : 0;
        cameraPorts_[i] = p;
        connectPorts_[i] = p;
    }
    if (sshEnabled_) {
        const PtpipResult r = openSshPath(address, portBase);
        if (r != PTPIP_OK) return r;
        return openTo("127.0.0.1", pairingWait);
    }
    return openTo(address, pairingWait);
}

void ptpipconnection::closeSockets() {
    commandSocket_.reset();
    commandReader_.clear();
    // The event socket closes with the last owner of its channel: a detached event thread keeps it
    // open until it ends, so it never reads a descriptor that was closed or handed out again.
    events_->stop.store(true);
    events_->wake.signal();
    std::shared_ptr<EventChannel> fresh;
    try {
        fresh = std::make_shared<EventChannel>();
    } catch (const std::bad_alloc&) {
        // Out of memory: the old channel stays, its socket closed once no thread holds it.
        if (events_.use_count() == 1) {
            events_->socket.reset();
            events_->reader.clear();
        }
        eventUp_ = 0;
        return;
    }
    uint64_t ctx;
    PtpEventCallback fn;
    events_->getCallback(&ctx, &fn);
    fresh->setCallback(ctx, fn);
    events_ = std::move(fresh);
    eventUp_ = 0;
}

// The sockets go first and the tunnel they may run through afterwards.
void ptpipconnection::close() {
    LogWrite(log_, kCatProgress, "Disconnected by Remote.");
    closeSockets();
    closeSshPath();
}

PtpipResult ptpipconnection::closeSessionRequest() {
    PtpData data;
    uint64_t size = 0;
    const PtpipResult r =
        sendCmdReq(kOpCloseSession, nullptr, 0, data.out(), &size, PTPIP_TIMEOUT_DEFAULT_MS);
    commandUp_ = 0;
    return r;
}

PtpipResult ptpipconnection::failOpen(PtpipResult result, bool eventStage) {
    if (eventStage && commandUp_) closeSessionRequest();
    close();
    return result;
}

namespace {

// One read of the Init handshake: waits at most one receive time-out, and never past the wait's limit.
plat::IoResult recvWithin(plat::Socket s, uint8_t* buf, size_t cap, uint64_t waitStart, uint32_t limit) {
    const uint64_t spent = plat::monotonicMs() - waitStart;
    // The times are unsigned, so the comparison prevents a wrap once the limit has passed. For
    // example, with a limit of 10000, 9700 spent and a receive time-out of 1000, the slice is 300
    // ms; at 10000 or more it is 0 and the socket is not touched.
    const uint64_t left = spent >= limit ? 0 : limit - spent;
    const uint32_t slice = static_cast<uint32_t>(std::min<uint64_t>(left, ptpipTiming().socketRecvTimeoutMs));
    // If the wait does not report the socket readable, the result looks like a receive time-out,
    // which sends the caller back to its checks for cancellation and for the limit.
    if (slice > 0 && plat::waitReadable(s, slice) == 1) return plat::recvBytes(s, buf, cap);
    plat::IoResult io;
    io.n = -1;
    io.err = plat::NetError::TimedOut;
    return io;
}

}  // namespace

PtpipResult ptpipconnection::openTo(const char* address, uint8_t pairingWait) {
    closeSockets();
    commandUp_ = 0;
    initFailReason_ = 0;

    uint32_t addr = 0;
    if (!address || !plat::parseIPv4(address, &addr)) {
        LogWrite(log_, kCatFail, "Socket connect error.");
        return failOpen(PTPIP_ERR_CONNECT, false);
    }
    const uint16_t port = connectPorts_[2];

    PtpipResult r = connectCommandChannel(addr, port);
    if (r != PTPIP_OK) return r;
    const uint64_t connectedAt = plat::monotonicMs();

    auto request = buildInitCommandRequest(initiatorGuid_, friendlyName_, friendlyNameCount_);
    if (sendcommand(commandSocket_.get(), request.data(), static_cast<uint32_t>(request.size())) !=
        PTPIP_OK) {
        LogWrite(log_, kCatFail, "Send InitCmdReq error.");
        return failOpen(PTPIP_ERR_CONNECT, false);
    }

    const PtpipTiming& t = ptpipTiming();
    const uint32_t limit = pairingWait ? t.pairingWaitMs : t.initWaitMs;
    r = awaitInitCommandAck(pairingWait, limit, connectedAt);
    if (r != PTPIP_OK) return r;
    return openEventChannel(addr, port, limit);
}

// The command channel's socket with its options, connected within the bounded wait; PTPIP_OK to go on.
PtpipResult ptpipconnection::connectCommandChannel(uint32_t addr, uint16_t port) {
    const PtpipTiming& t = ptpipTiming();
    commandSocket_.reset(plat::tcpSocket());
    const plat::Socket command = commandSocket_.get();
    if (command == plat::kInvalidSocket) {
        LogWrite(log_, kCatFail, "Socket connect error.");
        return failOpen(PTPIP_ERR_CONNECT, false);
    }
    plat::setKeepAlive(command, true);
    // The camera may hold each packet until the one before is acknowledged (Nagle): every segment is
    // acknowledged at once, for the connection's life.
    if (!(t.quickAckKept ? plat::keepQuickAck(command) : plat::setQuickAck(command)))
        LogWrite(log_, kCatFail, "SIO_TCP_SET_ACK_FREQUENCY set err %d.",
                 netErrorCode(plat::NetError::Other));
    plat::setRecvBuffer(command, 1048576);
    plat::setNoDelay(command, true);
    plat::setRecvTimeout(command, t.socketRecvTimeoutMs);
    plat::setSendTimeout(command, t.sendTimeoutMs);

    const plat::NetError ce = plat::connectBounded(command, addr, port, t.connectSliceMs * t.connectSlices,
                                                   t.connectSliceMs, &cancel_);
    if (ce == plat::NetError::Cancelled) {
        LogWrite(log_, kCatProgress, "%s:%d: canceled", "ptpipconnection::openPTPIP", 1433);
        cancel_.store(false);
        return PTPIP_ERR_CANCELLED;
    }
    if (ce == plat::NetError::TimedOut) {
        LogWrite(log_, kCatFail, "Socket connect error.");
        return failOpen(PTPIP_ERR_CONNECT, false);
    }
    if (ce != plat::NetError::None) {
        LogWrite(log_, kCatFail, "Socket connect error %d.", netErrorCode(ce));
        return failOpen(PTPIP_ERR_CONNECT, false);
    }
    return PTPIP_OK;
}

// The camera's answer to the InitCommandRequest: InitCommandAck or InitFail, other packets skipped, at most
// limit ms; PTPIP_OK when the command channel is up.
PtpipResult ptpipconnection::awaitInitCommandAck(uint8_t pairingWait, uint32_t limit, uint64_t connectedAt) {
    plat::sleepMs(1);
    const uint64_t waitStart = plat::monotonicMs();
    PacketReader& reader = commandReader_;
    reader.clear();
    reader.setRules(kInitRules);
    InitCommandWait wait;
    while (!wait.answered && !wait.malformed) {
        PacketReader::Item it;
        while (reader.next(&it)) {
            if (it.kind == PacketReader::Kind::Packet)
                LogWrite(log_, kCatDetail, "type = %d connection = %d.", static_cast<int>(it.type),
                         static_cast<int>(it.size >= 12 ? readU32(it.bytes + 8) : 0u));
            if (!wait.step(it)) break;
        }
        if (wait.answered || wait.malformed) break;
        size_t cap = 0;
        uint8_t* room = reader.room(&cap);
        plat::IoResult io = recvWithin(commandSocket_.get(), room, cap, waitStart, limit);
        if (io.n <= 0) {
            if (cancel_.load()) {
                LogWrite(log_, kCatProgress, "%s:%d: canceled", "ptpipconnection::openPTPIP", 1473);
                cancel_.store(false);
                return PTPIP_ERR_CANCELLED;
            }
            if (io.n == 0 || (io.err != plat::NetError::TimedOut && io.err != plat::NetError::WouldBlock)) {
                commandUp_ = 0;
                break;
            }
            LogWrite(log_, kCatFail,
                     "ptpipconnection::openPTPIP(): recv():1 failed. WSAWSAGetLastError()=[%d] time=[%lld]",
                     netErrorCode(io.err), sinceMs(connectedAt));
            if (plat::monotonicMs() - waitStart >= limit) {
                LogWrite(log_, kCatFail, "Receive error against Send InitCmdReq.");
                return failOpen(pairingWait ? PTPIP_ERR_INIT_TIMEOUT : PTPIP_ERR_CONNECT, false);
            }
            continue;
        }
        reader.commit(static_cast<size_t>(io.n));
    }
    if (wait.answered) {
        if (wait.acknowledged) {
            connectionNumber_ = wait.ack.connectionNumber;
            std::memcpy(responderGuid_, wait.ack.responderGuid, 16);
            commandUp_ = 1;
        } else {
            initFailReason_ = wait.reason;
            commandUp_ = 0;
        }
        transactionId_ = 1;
    }
    if (wait.malformed) {
        LogWrite(log_, kCatFail, "Receive error against Send InitCmdReq.");
        commandUp_ = 0;
    }
    reader.setRules(kCommandRules);
    if (!commandUp_) {
        LogWrite(log_, kCatFail, "Init Command Fail error. Reason = %d", static_cast<int>(initFailReason_));
        return failOpen(PTPIP_ERR_CONNECT, false);
    }
    return PTPIP_OK;
}

// The event channel: its socket, the InitEventRequest and the wait for InitEventAck, at most limit ms.
PtpipResult ptpipconnection::openEventChannel(uint32_t addr, uint16_t port, uint32_t limit) {
    const PtpipTiming& t = ptpipTiming();
    events_->socket.reset(plat::tcpSocket());
    const plat::Socket ev = events_->socket.get();
    if (ev == plat::kInvalidSocket) {
        LogWrite(log_, kCatFail, "Socket connect error..");
        return failOpen(PTPIP_ERR_EVENT_CHANNEL, true);
    }
    plat::setKeepAlive(ev, true);
    plat::setRecvTimeout(ev, t.socketRecvTimeoutMs);
    if (plat::connectTo(ev, addr, port) != plat::NetError::None) {
        LogWrite(log_, kCatFail, "Socket connect error..");
        return failOpen(PTPIP_ERR_EVENT_CHANNEL, true);
    }
    // Set after the connect: on POSIX the send time-out would also cut a blocking connect short.
    plat::setSendTimeout(ev, t.sendTimeoutMs);
    auto eventRequest = buildInitEventRequest(connectionNumber_);
    if (sendcommand(ev, eventRequest.data(), static_cast<uint32_t>(eventRequest.size())) != PTPIP_OK) {
        LogWrite(log_, kCatFail, "Send InitEventReq error.");
        return failOpen(PTPIP_ERR_EVENT_CHANNEL, true);
    }
    plat::sleepMs(1);
    const uint64_t eventStart = plat::monotonicMs();
    PacketReader& eventReader = events_->reader;
    eventReader.clear();
    eventReader.setRules(kInitRules);
    InitEventWait eventWait;
    for (bool done = false; !done;) {
        PacketReader::Item it;
        while (!done && eventReader.next(&it)) {
            done = !eventWait.step(it);
            if (eventWait.failed) {
                initFailReason_ = eventWait.reason;
                commandUp_ = 0;
            }
        }
        if (done) {
            eventUp_ = 1;
            break;
        }
        size_t cap = 0;
        uint8_t* room = eventReader.room(&cap);
        plat::IoResult io = recvWithin(ev, room, cap, eventStart, limit);
        if (io.n <= 0) {
            if (cancel_.load()) {
                LogWrite(log_, kCatFail, "%s:%d: canceled", "ptpipconnection::openPTPIP", 1605);
                cancel_.store(false);
                return PTPIP_ERR_CANCELLED;
            }
            if (io.n == 0 || (io.err != plat::NetError::TimedOut && io.err != plat::NetError::WouldBlock)) {
                LogWrite(
                    log_, kCatFail,
                    "ptpipconnection::openPTPIP(): recv():2 failed. WSAWSAGetLastError()=[%d] time=[%lld]",
                    netErrorCode(io.err), sinceMs(eventStart));
                commandUp_ = 0;
                break;
            }
            // The camera keeps the channel open without answering: bounded like the command wait.
            if (plat::monotonicMs() - eventStart >= limit) {
                LogWrite(log_, kCatFail, "Receive error against Send InitEventReq.");
                return failOpen(PTPIP_ERR_EVENT_CHANNEL, true);
            }
            continue;
        }
        eventReader.commit(static_cast<size_t>(io.n));
    }
    eventReader.setRules(kEventRules);
    if (commandUp_ && eventUp_) return PTPIP_OK;
    LogWrite(log_, kCatFail, "Init Event Fail error. Reason = %d", static_cast<int>(initFailReason_));
    return failOpen(PTPIP_ERR_EVENT_CHANNEL, true);
}

PtpipResult ptpipconnection::openSession(uint32_t connectMode) {
    try {
        return openSessionSteps(connectMode);
    } catch (const std::bad_alloc&) {
        close();
        return PTPIP_ERR_DATA;
    }
}

PtpipResult ptpipconnection::openSessionSteps(uint32_t connectMode) {
    LogWrite(log_, kCatProgress, "send openSession.");
    const uint16_t code = connectMode == 0 ? kOpOpenSession : kOpVendorOpenSession;
    const uint32_t count = connectMode == 0 ? 1 : 2;
    uint32_t params[2] = {1, connectMode == 1 ? 1u : 2u};

    auto attempt = [&](uint32_t sessionId) {
        params[0] = sessionId;
        PtpData data;
        uint64_t size = 0;
        return sendCmdReq(code, params, count, data.out(), &size, PTPIP_TIMEOUT_DEFAULT_MS);
    };
    PtpipResult r = attempt(1);
    LogWrite(log_, progressCat(r == PTPIP_OK), "send openSession retcode. [0x%x]", static_cast<unsigned>(r));
    if (r == PTPIP_ERR_SESSION_ALREADY_OPEN) {
        close();
        return r;
    }
    // Other session ids are worth a try only when the camera answered; a dead, silent or cancelled
    // link would otherwise hold the caller for 254 more reply waits.
    for (uint32_t id = 2; r != PTPIP_OK && id <= 255; ++id) {
        if (r == PTPIP_ERR_SEND || r == PTPIP_ERR_CANCELLED || r == PTPIP_ERR_DISCONNECTED) break;
        r = attempt(id);
        LogWrite(log_, detailCat(r == PTPIP_OK), "retry openSession session id = [%d]: retcode. [0x%x].",
                 static_cast<int>(id), static_cast<unsigned>(r));
    }
    if (r != PTPIP_OK) {
        close();
        return r;
    }

    auto startup = [&](uint32_t step) {
        const uint32_t p[3] = {step, 0, 0};
        PtpData data;
        uint64_t size = 0;
        return sendCmdReq(kOpSdioConnect, p, 3, data.out(), &size, PTPIP_TIMEOUT_DEFAULT_MS);
    };
    if ((r = startup(1)) != PTPIP_OK || (r = startup(2)) != PTPIP_OK) {
        close();
        return r;
    }
    const uint32_t info = readDeviceInfoAtOpen();
    if (info != 0) {
        close();
        return static_cast<PtpipResult>(info);
    }
    if ((r = readExtDeviceInfoAtOpen()) != PTPIP_OK || (r = startup(3)) != PTPIP_OK) {
        close();
        return r;
    }
    LogWrite(log_, kCatMilestone, "Connect PTP-IP OK.");
    if (!startEventThread()) {
        LogWrite(log_, kCatFail, "Event thread could not be started.");
        close();
        return PTPIP_ERR_EVENT_CHANNEL;
    }
    return PTPIP_OK;
}

PtpipResult ptpipconnection::disconnect() {
    events_->stop.store(true);
    events_->setCallback(0, nullptr);
    cancel_.store(true);
    partialReadAbort_.store(true);
    stopEventThread();
    if (!commandSocket_.valid()) {
        LogWrite(log_, kCatFail, "Disconnect Error. Socket Error");
        close();
        LogWrite(log_, kCatMilestone, "DisConnect PTP-IP OK.");
        return PTPIP_OK;
    }
    if (commandUp_) {
        if (closeSessionRequest() != PTPIP_OK) {
            close();
            return PTPIP_ERR_CLOSE_SESSION;
        }
    }
    close();
    LogWrite(log_, kCatMilestone, "DisConnect PTP-IP OK.");
    return PTPIP_OK;
}

}  // namespace ts
