#include "ptpip/ptpip_connection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ptpip/packets.h"
#include "support/log.h"

namespace ts {

using namespace ptpip;

namespace {

constexpr uint32_t kStagingBytes = 4096;
constexpr uint32_t kMaxEventPacket = 0x100000;  // the event reader drops anything longer
constexpr uint32_t kVendorScratchCodes = 8190;  // codes searched for the vendor version operation

constexpr uint16_t kOpGetDeviceInfo = 0x1001;
constexpr uint16_t kOpOpenSession = 0x1002;
constexpr uint16_t kOpCloseSession = 0x1003;
constexpr uint16_t kOpVendorOpenSession = 0x9210;
constexpr uint16_t kOpSdioConnect = 0x9201;
constexpr uint16_t kOpGetExtDeviceInfo = 0x9202;
constexpr uint16_t kOpGetVendorVersion = 0x9216;

constexpr uint32_t kCatFail = logcat::kFailure;
constexpr uint32_t kCatProgress = logcat::kProgress;
constexpr uint32_t kCatDetail = logcat::kTransport;
constexpr uint32_t kCatTrace = logcat::kPacketTrace;
constexpr uint32_t kCatMilestone = logcat::kProgress | logcat::kLocalTime;

uint32_t detailCat(bool ok) {
    return ok ? kCatDetail : kCatDetail | kCatFail;
}
uint32_t progressCat(bool ok) {
    return ok ? kCatProgress : kCatProgress | kCatFail;
}

const char16_t kDefaultName[] = u"TSSDK";

long long sinceMs(uint64_t start) {
    return static_cast<long long>(plat::monotonicMs() - start);
}

int netErrorCode(plat::NetError e) {
    return static_cast<int>(e);
}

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

PtpipTiming& timingStorage() {
    static PtpipTiming timing;
    return timing;
}

}  // namespace

PtpipTiming& ptpipTiming() {
    return timingStorage();
}
void resetPtpipTiming() {
    timingStorage() = PtpipTiming{};
}

// ---------------------------------------------------------------------------------------------------
// Event channel state shared with the event thread
// ---------------------------------------------------------------------------------------------------

struct ptpipconnection::EventChannel {
    plat::Socket socket = plat::kInvalidSocket;
    std::atomic<bool> stop{false};
    std::atomic<bool> probeOutstanding{false};
    std::mutex callbackMutex;
    PtpEventCallback callback = nullptr;
    uint64_t context = 0;

    ~EventChannel() { plat::closeSocket(socket); }

    void setCallback(uint64_t ctx, PtpEventCallback fn) {
        std::lock_guard<std::mutex> lock(callbackMutex);
        callback = fn;
        context = ctx;
    }
    void getCallback(uint64_t* ctx, PtpEventCallback* fn) {
        std::lock_guard<std::mutex> lock(callbackMutex);
        *fn = callback;
        *ctx = context;
    }
};

namespace {

// Reads the event channel: answers probes, notes probe answers, hands every event to the callback.
// The framing state lives across readiness waits, so a packet cut by a read time-out is not lost.
class EventReader {
  public:
    explicit EventReader(std::shared_ptr<ptpipconnection::EventChannel> channel, uint32_t waitMs)
        : ch_(std::move(channel)), waitMs_(waitMs) {}

    // 0xFFFF: go on; 0: stop.
    uint32_t readOnce() {
        if (!waitReadable()) return 0xFFFF;
        for (;;) {
            uint8_t* dst;
            size_t want;
            if (packet_.empty()) {
                dst = header_ + held_;
                want = kHeaderSize - held_;
            } else {
                dst = packet_.data() + have_;
                want = packet_.size() - have_;
            }
            plat::IoResult io = plat::recvBytes(ch_->socket, dst, want);
            if (io.n <= 0) {
                if (io.n == 0) reset();  // closed: nothing more of this packet will come
                plat::sleepMs(0);
                return 0xFFFF;
            }
            if (packet_.empty()) {
                held_ += static_cast<size_t>(io.n);
                if (held_ < kHeaderSize) continue;
                const uint32_t length = readU32(header_);
                held_ = 0;
                if (length < kHeaderSize || length > kMaxEventPacket) continue;  // framing error: resync
                packet_.assign(header_, header_ + kHeaderSize);
                packet_.resize(length);
                have_ = kHeaderSize;
            } else {
                have_ += static_cast<size_t>(io.n);
            }
            if (have_ < packet_.size()) continue;
            handle();
            reset();
            return 0xFFFF;
        }
    }

  private:
    // The readiness wait runs in short slices so that a disconnect is seen within one slice
    // rather than after the whole wait.
    bool waitReadable() {
        const uint64_t start = plat::monotonicMs();
        for (;;) {
            const uint64_t elapsed = plat::monotonicMs() - start;
            if (elapsed >= waitMs_) return false;
            const uint32_t slice = static_cast<uint32_t>(std::min<uint64_t>(kStopSliceMs, waitMs_ - elapsed));
            const int r = plat::waitReadable(ch_->socket, slice);
            if (r == 1) return true;
            if (r < 0 || ch_->stop.load()) return false;
        }
    }
    static constexpr uint64_t kStopSliceMs = 33;

    void reset() {
        packet_.clear();
        packet_.shrink_to_fit();
        have_ = 0;
        held_ = 0;
    }

    void handle() {
        const uint32_t type = readU32(packet_.data() + 4);
        if (type == kProbeRequest) {
            auto answer = buildProbeResponse();
            plat::sendAll(ch_->socket, answer.data(), answer.size());
            return;
        }
        if (type == kProbeResponse) {
            ch_->probeOutstanding.store(false);
            return;
        }
        if (packet_.size() < 10) return;  // no event code in it
        const uint16_t code = readU16(packet_.data() + 8);
        uint32_t p[3] = {0, 0, 0};
        if (packet_.size() > kResponseHeaderSize) {
            size_t q = (packet_.size() - kResponseHeaderSize) / 4;
            if (q > 3) q = 3;
            for (size_t i = 0; i < q; ++i) p[i] = readU32(packet_.data() + kResponseHeaderSize + 4 * i);
        }
        uint64_t ctx;
        PtpEventCallback fn;
        ch_->getCallback(&ctx, &fn);
        if (fn) fn(ctx, code, p[0], p[1], p[2]);
    }

    std::shared_ptr<ptpipconnection::EventChannel> ch_;
    uint32_t waitMs_;
    uint8_t header_[kHeaderSize] = {};
    size_t held_ = 0;
    std::vector<uint8_t> packet_;
    size_t have_ = 0;
};

}  // namespace

struct ptpipconnection::SshState {};

// ---------------------------------------------------------------------------------------------------
// Construction and settings
// ---------------------------------------------------------------------------------------------------

ptpipconnection::ptpipconnection() : events_(std::make_shared<EventChannel>()), staging_(kStagingBytes, 0) {
    setFriendlyName(nullptr, 0);
}

ptpipconnection::~ptpipconnection() {
    disconnect();
    sshFingerprint_.clear();
    sshUser_ = nullptr;
    sshPassword_ = nullptr;
}

void ptpipconnection::setInitiatorGuid(const uint8_t guid[16]) {
    if (guid)
        std::memcpy(initiatorGuid_, guid, 16);
    else
        std::memset(initiatorGuid_, 0, 16);
}

void ptpipconnection::setFriendlyName(const char16_t* name, uint16_t length) {
    std::memset(friendlyName_, 0, sizeof(friendlyName_));
    if (!name || length == 0) {
        std::memcpy(friendlyName_, kDefaultName, sizeof(kDefaultName));
        friendlyNameCount_ = 6;
        return;
    }
    if (length > kFriendlyNameUnits - 1) length = kFriendlyNameUnits - 1;
    std::memcpy(friendlyName_, name, length * sizeof(char16_t));
    friendlyNameCount_ = static_cast<uint16_t>(length + 1);
}

void ptpipconnection::setSshSettings(const char* user, const char* password, const char* fingerprint,
                                     uint32_t fingerprintLength) {
    sshUser_ = user;
    sshPassword_ = password;
    sshFingerprint_.assign(fingerprint ? fingerprint : "",
                           fingerprint ? fingerprint + fingerprintLength : nullptr);
    sshFingerprint_.push_back('\0');
    sshEnabled_ = 1;
}

bool ptpipconnection::connectionFacts(uint8_t responderGuid[16], uint32_t* initFailReason) const {
    if (responderGuid) std::memcpy(responderGuid, responderGuid_, 16);
    if (initFailReason) *initFailReason = initFailReason_;
    return commandUp_ != 0;
}

uint16_t ptpipconnection::port(uint32_t which, uint32_t index) const {
    if (index >= 4) return 0;
    return which == 0 ? cameraPorts_[index] : connectPorts_[index];
}

int32_t ptpipconnection::retargetForward(uint16_t, uint16_t) {
    return -1;  // no tunnel exists on the direct path
}

void ptpipconnection::setcancelreceiveretry() {
    LogWrite(log_, kCatProgress, "%s:%d:", "ptpipconnection::setcancelreceiveretry", 2206);
    cancel_.store(true);
}

void ptpipconnection::setEventCallback(uint64_t context, PtpEventCallback callback) {
    events_->setCallback(context, callback);
}

void ptpipconnection::releaseData(uint8_t* data) {
    std::free(data);
}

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

// ---------------------------------------------------------------------------------------------------
// Connection establishment
// ---------------------------------------------------------------------------------------------------

int32_t ptpipconnection::openPTPIP(const char* address, uint8_t pairingWait, uint32_t, const uint16_t* ports,
                                   uint32_t portCount, uint16_t) {
    for (uint32_t i = 0; i < 4; ++i) {
        const uint16_t p = (ports && i < portCount) ? ports[i] : 0;
        cameraPorts_[i] = p;
        connectPorts_[i] = p;
    }
    if (sshEnabled_) {
        // The tunnel is not part of this build yet: the SSH context cannot be created.
        sshEnabled_ = 0;
        sshUser_ = nullptr;
        sshPassword_ = nullptr;
        sshFingerprint_.clear();
        ssh_.reset();
        return PTPIP_ERR_SSH_CREATE;
    }
    return openTo(address, pairingWait);
}

void ptpipconnection::closeSockets() {
    plat::closeSocket(commandSocket_);
    commandSocket_ = plat::kInvalidSocket;
    // The event socket closes with the last owner of its channel: a detached event thread keeps it
    // open until it ends, so it never reads a descriptor that was closed or handed out again.
    auto fresh = std::make_shared<EventChannel>();
    uint64_t ctx;
    PtpEventCallback fn;
    events_->getCallback(&ctx, &fn);
    fresh->setCallback(ctx, fn);
    events_->stop.store(true);
    events_ = std::move(fresh);
    eventUp_ = 0;
}

void ptpipconnection::close() {
    LogWrite(log_, kCatProgress, "Disconnected by Remote.");
    closeSockets();
    if (sshEnabled_) ssh_.reset();
    sshEnabled_ = 0;
    sshUser_ = nullptr;
    sshPassword_ = nullptr;
    sshFingerprint_.clear();
}

int32_t ptpipconnection::closeSessionRequest() {
    uint8_t* data = nullptr;
    uint64_t size = 0;
    const int32_t r = sendCmdReq(kOpCloseSession, nullptr, 0, &data, &size, PTPIP_TIMEOUT_DEFAULT_MS);
    std::free(data);
    commandUp_ = 0;
    return r;
}

int32_t ptpipconnection::failOpen(int32_t result, bool eventStage) {
    if (eventStage && commandUp_) closeSessionRequest();
    close();
    return result;
}

namespace {

// One read of the Init handshake: waits at most one receive time-out, and never past the wait's limit.
plat::IoResult recvWithin(plat::Socket s, uint8_t* buf, size_t cap, uint64_t waitStart, uint32_t limit) {
    const uint64_t spent = plat::monotonicMs() - waitStart;
    const uint64_t left = spent >= limit ? 0 : limit - spent;
    const uint32_t slice = static_cast<uint32_t>(std::min<uint64_t>(left, ptpipTiming().socketRecvTimeoutMs));
    if (slice > 0 && plat::waitReadable(s, slice) == 1) return plat::recvBytes(s, buf, cap);
    plat::IoResult io;
    io.n = -1;
    io.err = plat::NetError::TimedOut;
    return io;
}

}  // namespace

int32_t ptpipconnection::openTo(const char* address, uint8_t pairingWait) {
    const PtpipTiming& t = ptpipTiming();
    closeSockets();
    commandUp_ = 0;
    initFailReason_ = 0;

    uint32_t addr = 0;
    if (!address || !plat::parseIPv4(address, &addr)) {
        LogWrite(log_, kCatFail, "Socket connect error.");
        return failOpen(PTPIP_ERR_CONNECT, false);
    }
    const uint16_t port = connectPorts_[2];

    commandSocket_ = plat::tcpSocket();
    if (commandSocket_ == plat::kInvalidSocket) {
        LogWrite(log_, kCatFail, "Socket connect error.");
        return failOpen(PTPIP_ERR_CONNECT, false);
    }
    plat::setKeepAlive(commandSocket_, true);
    if (!plat::setQuickAck(commandSocket_))
        LogWrite(log_, kCatFail, "SIO_TCP_SET_ACK_FREQUENCY set err %d.",
                 netErrorCode(plat::NetError::Other));
    plat::setRecvBuffer(commandSocket_, 1048576);
    plat::setNoDelay(commandSocket_, true);
    plat::setRecvTimeout(commandSocket_, t.socketRecvTimeoutMs);
    plat::setSendTimeout(commandSocket_, t.sendTimeoutMs);

    const plat::NetError ce = plat::connectBounded(commandSocket_, addr, port, t.connectSliceMs * t.connectSlices,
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
    const uint64_t connectedAt = plat::monotonicMs();

    auto request = buildInitCommandRequest(initiatorGuid_, friendlyName_, friendlyNameCount_);
    if (sendcommand(commandSocket_, request.data(), static_cast<uint32_t>(request.size())) != PTPIP_OK) {
        LogWrite(log_, kCatFail, "Send InitCmdReq error.");
        return failOpen(PTPIP_ERR_CONNECT, false);
    }

    // The answer: InitCommandAck or InitFail. Other packets are skipped.
    plat::sleepMs(1);
    const uint32_t limit = pairingWait ? t.pairingWaitMs : t.initWaitMs;
    const uint64_t waitStart = plat::monotonicMs();
    uint8_t* const stage = staging_.data();
    size_t held = 0;
    bool answered = false;
    while (!answered) {
        plat::IoResult io = recvWithin(commandSocket_, stage + held, kStagingBytes - held, waitStart, limit);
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
        held += static_cast<size_t>(io.n);
        // Frame whole packets out of what arrived.
        size_t at = 0;
        bool malformed = false;
        while (held - at >= kHeaderSize) {
            const uint32_t len = readU32(stage + at);
            const uint32_t type = readU32(stage + at + 4);
            const bool answer = type == kInitCommandAck || type == kInitFail;
            if (len < kHeaderSize || len > kStagingBytes) {
                if (answer) malformed = true;
                at = held;  // drop what is held
                break;
            }
            if (held - at < len) break;  // wait for the rest of it
            LogWrite(log_, kCatDetail, "type = %d connection = %d.", static_cast<int>(type),
                     static_cast<int>(len >= 12 ? readU32(stage + at + 8) : 0u));
            if (answer) {
                if (type == kInitCommandAck) {
                    InitCommandAck ack;
                    if (!parseInitCommandAck(stage + at, len, &ack)) {
                        malformed = true;
                        break;
                    }
                    connectionNumber_ = ack.connectionNumber;
                    std::memcpy(responderGuid_, ack.responderGuid, 16);
                    commandUp_ = 1;
                } else {
                    uint32_t reason = 0;
                    if (!parseInitFail(stage + at, len, &reason)) {
                        malformed = true;
                        break;
                    }
                    initFailReason_ = reason;
                    commandUp_ = 0;
                }
                transactionId_ = 1;
                answered = true;
                break;
            }
            at += len;
        }
        if (malformed) {
            LogWrite(log_, kCatFail, "Receive error against Send InitCmdReq.");
            commandUp_ = 0;
            break;
        }
        if (at) {
            std::memmove(stage, stage + at, held - at);
            held -= at;
        }
    }
    if (!commandUp_) {
        LogWrite(log_, kCatFail, "Init Command Fail error. Reason = %d", static_cast<int>(initFailReason_));
        return failOpen(PTPIP_ERR_CONNECT, false);
    }

    // Event channel.
    plat::Socket ev = plat::tcpSocket();
    if (ev == plat::kInvalidSocket) {
        LogWrite(log_, kCatFail, "Socket connect error..");
        return failOpen(PTPIP_ERR_EVENT_CHANNEL, true);
    }
    events_->socket = ev;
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
    held = 0;
    for (;;) {
        plat::IoResult io = recvWithin(ev, stage + held, kStagingBytes - held, eventStart, limit);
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
        held += static_cast<size_t>(io.n);
        size_t at = 0;
        bool done = false;
        while (held - at >= kHeaderSize) {
            const uint32_t len = readU32(stage + at);
            const uint32_t type = readU32(stage + at + 4);
            if (type == kInitEventAck) {
                eventUp_ = 1;
                done = true;
                break;
            }
            if (len < kHeaderSize || len > kStagingBytes) {
                at = held;
                break;
            }
            if (held - at < len) break;
            uint32_t reason = 0;
            if (type == kInitFail && parseInitFail(stage + at, len, &reason)) {
                initFailReason_ = reason;
                commandUp_ = 0;  // the camera closes the channel next, which ends the wait
            }
            at += len;
        }
        if (done) break;
        if (at) {
            std::memmove(stage, stage + at, held - at);
            held -= at;
        }
    }
    if (commandUp_ && eventUp_) return PTPIP_OK;
    LogWrite(log_, kCatFail, "Init Event Fail error. Reason = %d", static_cast<int>(initFailReason_));
    return failOpen(PTPIP_ERR_EVENT_CHANNEL, true);
}

int32_t ptpipconnection::openSession(uint32_t connectMode) {
    LogWrite(log_, kCatProgress, "send openSession.");
    const uint16_t code = connectMode == 0 ? kOpOpenSession : kOpVendorOpenSession;
    const uint32_t count = connectMode == 0 ? 1 : 2;
    uint32_t params[2] = {1, connectMode == 1 ? 1u : 2u};

    auto attempt = [&](uint32_t sessionId) {
        params[0] = sessionId;
        uint8_t* data = nullptr;
        uint64_t size = 0;
        const int32_t r = sendCmdReq(code, params, count, &data, &size, PTPIP_TIMEOUT_DEFAULT_MS);
        std::free(data);
        return r;
    };
    int32_t r = attempt(1);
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
        uint8_t* data = nullptr;
        uint64_t size = 0;
        const int32_t rr = sendCmdReq(kOpSdioConnect, p, 3, &data, &size, PTPIP_TIMEOUT_DEFAULT_MS);
        std::free(data);
        return rr;
    };
    if ((r = startup(1)) != PTPIP_OK || (r = startup(2)) != PTPIP_OK) {
        close();
        return r;
    }
    const uint32_t info = readDeviceInfoAtOpen();
    if (info != 0) {
        close();
        return static_cast<int32_t>(info);
    }
    if ((r = readExtDeviceInfoAtOpen()) != PTPIP_OK || (r = startup(3)) != PTPIP_OK) {
        close();
        return r;
    }
    LogWrite(log_, kCatMilestone, "Connect PTP-IP OK.");
    startEventThread();
    return PTPIP_OK;
}

bool ptpipconnection::startEventThread() {
    stopEventThread();
    events_->stop.store(false);
    auto channel = events_;
    const uint32_t waitMs = ptpipTiming().eventWaitMs;
    eventThread_ = std::make_unique<plat::Thread>();
    return eventThread_->start([channel, waitMs]() {
        EventReader reader(channel, waitMs);
        while (!channel->stop.load()) {
            if (reader.readOnce() != 0xFFFF) break;
            plat::sleepMs(1);
        }
    });
}

void ptpipconnection::stopEventThread() {
    if (!eventThread_) return;
    const PtpipTiming& t = ptpipTiming();
    const uint64_t start = plat::monotonicMs();
    events_->stop.store(true);
    while (!eventThread_->join(t.threadStopSliceMs)) {
        events_->stop.store(true);
        if (plat::monotonicMs() - start >= t.threadStopMs) break;
    }
    eventThread_.reset();  // detaches a thread that did not end; it owns its channel
}

int32_t ptpipconnection::disconnect() {
    events_->stop.store(true);
    events_->setCallback(0, nullptr);
    cancel_.store(true);
    partialReadAbort_.store(true);
    stopEventThread();
    if (commandSocket_ == plat::kInvalidSocket) {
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

// ---------------------------------------------------------------------------------------------------
// Device information
// ---------------------------------------------------------------------------------------------------

int32_t ptpipconnection::getDeviceInfo(const uint8_t** data, uint32_t* size) const {
    if (deviceInfo_.empty()) return PTPIP_ERR_DATA;
    if (data) *data = deviceInfo_.data();
    if (size) *size = static_cast<uint32_t>(deviceInfo_.size());
    return PTPIP_OK;
}

int32_t ptpipconnection::getExtDeviceInfo(const uint8_t** data, uint32_t* size) const {
    if (extDeviceInfo_.empty()) return PTPIP_ERR_DATA;
    if (data) *data = extDeviceInfo_.data();
    if (size) *size = static_cast<uint32_t>(extDeviceInfo_.size());
    return PTPIP_OK;
}

int32_t ptpipconnection::getExtDeviceInfoVersion(uint32_t* version) const {
    if (version) *version = extDeviceInfoVersion_;
    return PTPIP_OK;
}

uint32_t ptpipconnection::readDeviceInfoAtOpen() {
    const uint32_t param = 0;
    uint8_t* data = nullptr;
    uint64_t size = 0;
    const int32_t r = sendCmdReq(kOpGetDeviceInfo, &param, 1, &data, &size, PTPIP_TIMEOUT_DEFAULT_MS);
    if (r != PTPIP_OK) {
        std::free(data);
        LogWrite(log_, kCatProgress, "Operation code could not be obtained.");
        return PTPIP_HOST_OPERATION_FAILED;
    }
    bool offersVersion = false;
    if (data) {
        DeviceInfoView view;
        if (!parseDeviceInfo(data, static_cast<size_t>(size), &view)) {
            std::free(data);
            LogWrite(log_, kCatProgress, "Operation code could not be obtained.");
            return PTPIP_HOST_OPERATION_FAILED;
        }
        if (view.vendorExtensionId == 0) {
            std::free(data);
            LogWrite(log_, kCatDetail, "No extensions are supported.");
            return PTPIP_HOST_OPERATION_FAILED;
        }
        const uint32_t searched =
            view.operationCount < kVendorScratchCodes ? view.operationCount : kVendorScratchCodes;
        for (uint32_t i = 0; i < searched && !offersVersion; ++i)
            offersVersion = deviceInfoOperation(data, view, i) == kOpGetVendorVersion;
        deviceInfo_.assign(data, data + size);
        std::free(data);
    }
    if (offersVersion) {
        LogWrite(log_, kCatDetail, "start sendCmdReq on ptpip.");
        uint32_t tid = 0;
        const int32_t sent = sendOperationRequest(kOpGetVendorVersion, &param, 1, kDataPhaseNone, &tid);
        LogWrite(log_, detailCat(sent == PTPIP_OK), "send sendCmdReq on ptpip. code %x", kOpGetVendorVersion);
        if (sent == PTPIP_OK) {
            uint32_t resp[kMaxParams] = {};
            uint32_t respCount = 0;
            uint8_t* back = nullptr;
            uint64_t backSize = 0;
            const int32_t rr = receive(tid, &back, &backSize, PTPIP_TIMEOUT_DEFAULT_MS, resp, &respCount);
            LogWrite(log_, detailCat(rr == PTPIP_OK), "receive sendCmdReq on ptpip. ret %d", rr);
            reportNetworkState(rr);
            // The version comes with the response whatever its code; a failure only means none came.
            if (respCount >= 1) vendorProtocolVersion_ = resp[0];
            std::free(back);
        }
    }
    return 0;
}

int32_t ptpipconnection::readExtDeviceInfoAtOpen() {
    const uint32_t params[2] = {300, 1};
    const uint32_t count = vendorProtocolVersion_ >= 310 ? 2 : 1;
    uint8_t* data = nullptr;
    uint64_t size = 0;
    const int32_t r = sendCmdReq(kOpGetExtDeviceInfo, params, count, &data, &size, PTPIP_TIMEOUT_DEFAULT_MS);
    if (data && size) {
        if (size >= 2) extDeviceInfoVersion_ = readU16(data);
        extDeviceInfo_.assign(data, data + size);
    }
    std::free(data);
    return r;
}

uint32_t ptpipconnection::readSupportedOperations(uint8_t* block, uint32_t capacity) {
    const uint32_t param = 0;
    uint8_t* data = nullptr;
    uint64_t size = 0;
    const int32_t r = sendCmdReq(kOpGetDeviceInfo, &param, 1, &data, &size, PTPIP_TIMEOUT_DEFAULT_MS);
    DeviceInfoView view;
    if (r != PTPIP_OK || (data && !parseDeviceInfo(data, static_cast<size_t>(size), &view))) {
        std::free(data);
        LogWrite(log_, kCatProgress, "Operation code could not be obtained.");
        return PTPIP_HOST_GET_FAILED;
    }
    if (!data) return 0;
    if (view.vendorExtensionId == 0) {
        std::free(data);
        LogWrite(log_, kCatDetail, "No extensions are supported.");
        return PTPIP_HOST_NO_VENDOR_EXTENSION;
    }
    if (block && capacity >= 4) {
        // The count written is the number of codes that fit, so a reader of the block stays inside it.
        const uint32_t fits = (capacity - 4) / 2;
        const uint32_t copied = view.operationCount < fits ? view.operationCount : fits;
        writeU32(block, copied);
        std::memcpy(block + 4, data + view.operationsOffset + 4, 2 * static_cast<size_t>(copied));
    }
    deviceInfo_.assign(data, data + size);
    std::free(data);
    return 0;
}

}  // namespace ts
