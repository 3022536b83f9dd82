#include "liveview/live_view_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "support/url.h"

namespace ts {

namespace {

constexpr std::size_t kInputBytes = 64 * 1024;
// Reads at least this large go straight into the caller's buffer instead of through the input buffer.
constexpr std::size_t kDirectReadBytes = 4096;
constexpr std::uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 in network byte order
const char kStatusOk[] = "HTTP/1.1 200 OK";

}  // namespace

LiveViewTiming& liveViewTiming() {
    static LiveViewTiming timing;
    return timing;
}

void resetLiveViewTiming() {
    liveViewTiming() = LiveViewTiming{};
}

LiveViewClient::LiveViewClient() : LiveViewClient(liveViewTiming()) {}

LiveViewClient::LiveViewClient(const LiveViewTiming& timing)
    : timing_(timing), input_(kInputBytes), assembler_(*this) {}

LiveViewClient::~LiveViewClient() {
    std::lock_guard<std::mutex> lock(socketMutex_);
    closeLocked();
}

bool LiveViewClient::setupStream(const char* url, bool viaTunnel, std::uint16_t port) {
    // The URL goes into the request line: CR, LF or spaces would let it write headers of its own.
    setUp_ = false;
    if (!urlIsRequestSafe(url)) return false;
    streamUrl_ = url;
    // The host part follows the same scheme the connection's host check skipped.
    const StreamEndpoint where = streamEndpoint(url, viaTunnel);
    if (!where.ok) return false;
    std::memcpy(&streamAddress_, where.octets, 4);
    streamPort_ = where.port;
    std::snprintf(hostText_, sizeof hostText_, "%d.%d.%d.%d:%d", where.octets[0], where.octets[1],
                  where.octets[2], where.octets[3], where.port);
    viaTunnel_ = viaTunnel;
    connectPort_ = port;
    assembler_.reset();
    setUp_ = true;
    return true;
}

std::string LiveViewClient::requestPath() const {
    const std::size_t at = streamUrl_.find("/liveview");
    if (at != std::string::npos) return streamUrl_.substr(at);
    // Without the usual path, the URL's own path after its host, or the root.
    const std::size_t host = urlSchemeLength(streamUrl_.c_str());
    const std::size_t slash = streamUrl_.find('/', host);
    return slash == std::string::npos ? std::string("/") : streamUrl_.substr(slash);
}

bool LiveViewClient::socketOpen() const {
    std::lock_guard<std::mutex> lock(socketMutex_);
    return socket_.valid() && !closeDeferred_;
}

// The open counts as a receive in progress: a close from another thread meanwhile is done here.
bool LiveViewClient::finishOpen(bool ok) {
    std::lock_guard<std::mutex> lock(socketMutex_);
    receiving_ = false;
    if (ok && !closeDeferred_) return true;
    closeLocked();
    return false;
}

bool LiveViewClient::openStream() {
    // A client whose set-up failed (or never ran) has no destination: never connect to address 0.
    if (!setUp_) return false;
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        closeLocked();
    }
    inputPos_ = inputLen_ = 0;
    assembler_.reset();
    std::uint32_t stopsBefore;
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        stopsBefore = stopRequests_.load();
        openCancel_.store(false);
    }

    const std::uint32_t address = viaTunnel_ ? kLoopback : streamAddress_;
    plat::Socket s = plat::tcpSocket();
    if (s == plat::kInvalidSocket) return false;
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        socket_.reset(s);
        receiving_ = true;
    }
    plat::setKeepAlive(s, true);
    if (!plat::setRecvTimeout(s, timing_.receiveTimeoutMs)) return finishOpen(false);
    if (plat::connectBounded(s, address, connectPort_, timing_.connectMs, timing_.connectSliceMs,
                             &openCancel_) != plat::NetError::None) {
        return finishOpen(false);
    }
    if (!plat::setNonBlocking(s, true)) return finishOpen(false);

    char request[kRequestBytes];
    const int len = std::snprintf(request, sizeof request,
                                  "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: keep-alive\r\n%s\r\n",
                                  requestPath().c_str(), hostText_, "");
    // A request cut short by the buffer would ask for another path: it is not sent.
    if (len <= 0 || static_cast<std::size_t>(len) >= sizeof request) return finishOpen(false);
    const plat::IoResult sent = plat::sendBytes(s, request, static_cast<std::size_t>(len));
    if (sent.n != len) return finishOpen(false);

    {
        // A stop that came while this open ran is not undone by it.
        std::lock_guard<std::mutex> lock(socketMutex_);
        if (stopRequests_.load() != stopsBefore) {
            receiving_ = false;
            closeLocked();
            return false;
        }
        stopPending_.store(false);
        wake_.reset();
    }
    char status[kStatusBytes] = {};
    for (std::uint32_t attempt = 0; attempt < timing_.statusAttempts; ++attempt) {
        if (stopPending_.load()) break;
        plat::sleepMs(timing_.statusPauseMs);
        const plat::IoResult got = plat::recvBytes(s, status, sizeof status);
        if (got.n > 0) break;
    }
    return finishOpen(std::memcmp(status, kStatusOk, sizeof kStatusOk - 1) == 0);
}

plat::Socket LiveViewClient::beginReceive() {
    std::lock_guard<std::mutex> lock(socketMutex_);
    if (stopPending_.load() || closeDeferred_ || !socket_.valid()) return plat::kInvalidSocket;
    receiving_ = true;
    return socket_.get();
}

void LiveViewClient::endReceive() {
    std::lock_guard<std::mutex> lock(socketMutex_);
    receiving_ = false;
    if (closeDeferred_) closeLocked();
}

void LiveViewClient::closeLocked() {
    socket_.reset();
    closeDeferred_ = false;
}

void LiveViewClient::requestStop() {
    std::lock_guard<std::mutex> lock(socketMutex_);
    stopRequests_.fetch_add(1);
    stopPending_.store(true);
    openCancel_.store(true);
    wake_.signal();
}

void LiveViewClient::closeStream() {
    std::lock_guard<std::mutex> lock(socketMutex_);
    // The descriptor must not be reused while another thread still receives on it.
    if (receiving_) {
        closeDeferred_ = socket_.valid();
        wake_.signal();
    } else {
        closeLocked();
    }
}

std::size_t LiveViewClient::takeBuffered(std::uint8_t* dst, std::size_t n) {
    const std::size_t take = std::min(n, inputLen_ - inputPos_);
    std::memcpy(dst, input_.data() + inputPos_, take);
    inputPos_ += take;
    return take;
}

bool LiveViewClient::readExact(std::uint8_t* dst, std::size_t n) {
    if (!dst || n == 0 || stopPending_.load()) return false;
    std::size_t got = takeBuffered(dst, n);
    for (std::uint32_t attempt = 0; got < n && attempt < timing_.readAttempts; ++attempt) {
        const plat::Socket s = beginReceive();
        if (s == plat::kInvalidSocket) return false;
        const std::size_t want = n - got;
        const bool direct = want >= kDirectReadBytes;
        const plat::IoResult r =
            direct ? plat::recvBytes(s, dst + got, want) : plat::recvBytes(s, input_.data(), input_.size());
        // Waiting on the socket instead of sleeping: the same bound, but data ends the wait at once.
        if (r.n < 0 && (r.err == plat::NetError::WouldBlock || r.err == plat::NetError::TimedOut)) {
            if (timing_.waitOnSocket && wake_.valid()) {
                // One wait for data, a stop or the rest of the attempts' time, whichever comes first;
                // the time it took counts as the attempts it stands for.
                const std::uint32_t pause = std::max<std::uint32_t>(1, timing_.readPauseMs);
                const std::uint64_t t0 = plat::monotonicMs();
                plat::waitReadableOrWake(s, wake_, (timing_.readAttempts - attempt) * pause);
                const std::uint64_t spent = (plat::monotonicMs() - t0) / pause;
                if (spent > 1)
                    attempt +=
                        static_cast<std::uint32_t>(std::min<std::uint64_t>(spent - 1, timing_.readAttempts));
            } else if (timing_.waitOnSocket) {
                plat::waitReadable(s, timing_.readPauseMs);
            } else {
                plat::sleepMs(timing_.readPauseMs);
            }
        }
        endReceive();
        if (r.n > 0) {
            if (direct) {
                got += static_cast<std::size_t>(r.n);
            } else {
                inputPos_ = 0;
                inputLen_ = static_cast<std::size_t>(r.n);
                got += takeBuffered(dst + got, want);
            }
        } else if (r.n == 0) {
            return false;  // the camera closed the stream: nothing more can come
        } else if (r.err == plat::NetError::Reset) {
            return false;
        } else if (r.err != plat::NetError::WouldBlock && r.err != plat::NetError::TimedOut) {
            plat::sleepMs(timing_.readErrorPauseMs);
        }
    }
    return got == n;
}

bool LiveViewClient::readChunk(std::uint8_t* dst, std::uint32_t room, std::uint64_t* size) {
    return assembler_.readChunk(dst, room, size);
}

std::uint32_t LiveViewClient::readFrame(std::uint8_t* buffer, std::uint32_t capacity) {
    return assembler_.readFrame(buffer, capacity);
}

}  // namespace ts
