// The emulated camera's PTP/IP responder. One accept thread; one thread per accepted TCP connection, which
// learns from the first packet whether it is a command or an event channel. A socket is only ever closed
// after its thread has been joined; everything else that wants a channel gone shuts it down, which wakes
// any blocked read or write.
#include "emulator/camera.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "emulator/ptpip_packets.h"

namespace emu {

namespace {

// Longest packet the camera accepts from the initiator: room for a very large data-out phase, but a
// length field of 0xFFFFFFFF or so is treated as a broken stream.
constexpr uint32_t kMaxIncomingPacket = 0x7FFFFFFFu;
constexpr size_t kWriteChunk = 4u << 20;
constexpr uint64_t kMaxDataPayload = 0xFFFFFFFFull - 12;

struct Conn {
    uint32_t id = 0;
    std::mutex sendMu;  // guards fd's closing and every write
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
    uint64_t bytesSent = 0;  // under sendMu
    // Set by the connection's own thread once its channel is known.
    std::atomic<int> channel{-1};  // -1 unknown, 0 command, 1 event
    std::atomic<uint32_t> connectionNumber{0};
    std::atomic<bool> sessionOpen{false};
    std::atomic<bool> eventUp{false};
    uint32_t startupPhase = 0;
    uint32_t packetsReceived = 0;
    std::atomic<uint64_t> bytesRead{0};
    // Reading faults of the command channel; touched by the connection's own thread only.
    uint64_t faultGeneration = 0;  // the faults these fields were set up under
    bool stopBegun = false;
    bool stopOver = false;  // a timed stop ran out; it does not come back under the same faults
    std::chrono::steady_clock::time_point stopSince;
    size_t chunkLeft = 0;  // throttled reading: bytes the current chunk may still take
    std::chrono::steady_clock::time_point pauseUntil;

    void shutdownSocket() {
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
};

using ConnPtr = std::shared_ptr<Conn>;

// Pending data-out phase of one operation.
struct DataOut {
    bool active = false;
    uint64_t seq = 0;  // recording entry of the OperationRequest
    Request req;
    std::vector<uint8_t> payload;
    uint64_t total = 0;
};

void parseFields(Packet& p) {
    const uint8_t* r = p.raw.data();
    size_t len = p.raw.size();
    switch (p.type) {
        case kInitCommandRequest:
            if (len >= 28) {
                p.guid.assign(r + 8, r + 24);
                for (size_t o = 24; o + 2 <= len - 4; o += 2) {
                    uint16_t u = getU16(r + o);
                    if (u == 0) break;
                    p.name.push_back(static_cast<char16_t>(u));
                }
                p.protocolVersion = getU32(r + len - 4);
            }
            break;
        case kInitEventRequest:
            if (len >= 12) p.connectionNumber = getU32(r + 8);
            break;
        case kOperationRequest:
            if (len >= 18) {
                p.dataPhase = getU32(r + 8);
                p.code = getU16(r + 12);
                p.transactionId = getU32(r + 14);
                for (size_t o = 18; o + 4 <= len; o += 4) p.params.push_back(getU32(r + o));
            }
            break;
        case kOperationResponse:
        case kEvent:
            if (len >= 14) {
                p.code = getU16(r + 8);
                p.transactionId = getU32(r + 10);
                for (size_t o = 14; o + 4 <= len; o += 4) p.params.push_back(getU32(r + o));
            }
            break;
        case kStartData:
            if (len >= 12) p.transactionId = getU32(r + 8);
            if (len >= 20) p.dataTotal = getU64(r + 12);
            break;
        case kData:
        case kEndData:
        case kCancel:
            if (len >= 12) p.transactionId = getU32(r + 8);
            break;
        default:
            break;
    }
}

}  // namespace

class Camera::Impl {
  public:
    explicit Impl(CameraConfig c) : cfg_(std::move(c)) {}
    ~Impl() { stop(); }

    bool start();
    void stop();

    // --- configuration and scripts (mu_) ---
    mutable std::mutex mu_;
    CameraConfig cfg_;
    std::map<uint16_t, std::deque<Answer>> queued_;
    std::map<uint16_t, Handler> handlers_;
    std::map<uint16_t, Answer> answers_;
    std::map<uint32_t, ObjectEntry> objects_;
    std::vector<ConnPtr> conns_;
    std::weak_ptr<Conn> lastCommand_;
    std::weak_ptr<Conn> lastEvent_;
    std::set<uint32_t> issued_;
    uint32_t nextConnNumber_ = 0;
    uint32_t nextConnId_ = 0;
    uint32_t commandConnections_ = 0;
    std::atomic<uint32_t> lastSessionId_{0};
    uint16_t port_ = 0;

    // --- threads ---
    bool started_ = false;
    int listenFd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread acceptThread_;
    std::atomic<bool> stopping_{false};
    std::mutex stopMu_;
    std::condition_variable stopCv_;            // also wakes readers held back by reading faults
    std::atomic<uint64_t> faultGeneration_{0};  // counts setFaults calls

    // --- recording (recMu_) ---
    mutable std::mutex recMu_;
    mutable std::condition_variable recCv_;
    std::vector<Packet> rec_;
    std::vector<uint64_t> recSeq_;
    uint64_t nextSeq_ = 1;
    uint32_t probeResponses_ = 0;

    CameraConfig config() const {
        std::lock_guard<std::mutex> lk(mu_);
        return cfg_;
    }
    Faults faults() const {
        std::lock_guard<std::mutex> lk(mu_);
        return cfg_.faults;
    }

    // Sleeps unless the camera stops first; false when stopping.
    bool sleepMs(uint32_t ms) {
        if (ms == 0) return !stopping_;
        std::unique_lock<std::mutex> lk(stopMu_);
        return !stopCv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stopping_.load(); });
    }

    uint64_t record(Packet p);
    void completeDataOut(uint64_t seq, std::vector<uint8_t> payload);
    void notifyRecording() {
        std::lock_guard<std::mutex> lk(recMu_);
        recCv_.notify_all();
    }

    void acceptLoop();
    void reapFinished();
    void serve(ConnPtr c);
    bool readExact(Conn& c, uint8_t* dst, size_t n);
    bool readGate(Conn& c, size_t& want, Faults& f);
    void afterRead(Conn& c, size_t n, const Faults& f);
    bool readPacket(Conn& c, Channel ch, Packet& p);
    void adopt(Conn& c);
    bool initCommand(Conn& c, const Packet& first, bool& silent);
    bool initEvent(Conn& c, const Packet& first, bool& silent);
    void commandLoop(Conn& c, bool silentMode);
    void eventLoop(Conn& c, bool silentMode);
    void answer(Conn& c, const Request& req, const std::vector<uint8_t>& dataOut, bool silent);
    Answer resolve(Conn& c, const Request& req, const std::vector<uint8_t>& dataOut);
    Answer builtin(Conn& c, const Request& req);
    void applyState(Conn& c, const Request& req, const Answer& a);
    void respond(Conn& c, const Request& req, const Answer& a);

    // Writes on a channel, with the command channel's faults applied when given.
    bool sendBytes(Conn& c, const uint8_t* p, size_t n, const Faults* f, size_t segment);
    bool sendOn(const ConnPtr& c, const Bytes& b) {
        return c && sendBytes(*c, b.data(), b.size(), nullptr, 0);
    }
    ConnPtr liveEvent() const;
    ConnPtr liveCommand() const;
};

// Collects what goes onto the command channel into large writes; payload bytes are generated straight
// into the write buffer.
class Writer {
  public:
    Writer(Camera::Impl& im, Conn& c, const Faults& f, size_t segment)
        : im_(im), c_(c), f_(f), segment_(segment), buf_(new uint8_t[kWriteChunk]) {}

    void put(const Bytes& b) {
        size_t off = 0;
        while (ok_ && off < b.size()) {
            if (len_ == kWriteChunk) flush();
            size_t take = std::min(kWriteChunk - len_, b.size() - off);
            std::memcpy(buf_.get() + len_, b.data() + off, take);
            len_ += take;
            off += take;
        }
    }
    void putSource(const DataSource& s, uint64_t offset, uint64_t n) {
        while (ok_ && n > 0) {
            if (len_ == kWriteChunk) flush();
            size_t take = static_cast<size_t>(std::min<uint64_t>(kWriteChunk - len_, n));
            if (s.fill) {
                s.fill(offset, buf_.get() + len_, take);
            } else {
                std::memset(buf_.get() + len_, 0, take);
            }
            len_ += take;
            offset += take;
            n -= take;
        }
    }
    bool flush() {
        if (ok_ && len_ > 0) ok_ = im_.sendBytes(c_, buf_.get(), len_, &f_, segment_);
        len_ = 0;
        return ok_;
    }

  private:
    Camera::Impl& im_;
    Conn& c_;
    Faults f_;
    size_t segment_;
    std::unique_ptr<uint8_t[]> buf_;
    size_t len_ = 0;
    bool ok_ = true;
};

bool Camera::Impl::start() {
    if (started_) return true;
    CameraConfig c = config();
    in_addr a{};
    if (inet_pton(AF_INET, c.address.c_str(), &a) != 1) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (c.receiveBufferBytes > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &c.receiveBufferBytes, sizeof c.receiveBufferBytes);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = a;
    sa.sin_port = htons(c.port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return false;
    }
    socklen_t sl = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        ::close(fd);
        return false;
    }
    {
        std::lock_guard<std::mutex> lk(mu_);
        port_ = ntohs(sa.sin_port);
        nextConnNumber_ = c.firstConnectionNumber;
    }
    listenFd_ = fd;
    stopping_ = false;
    started_ = true;
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void Camera::Impl::stop() {
    if (!started_) return;
    {
        std::lock_guard<std::mutex> lk(stopMu_);
        stopping_ = true;
        stopCv_.notify_all();
    }
    char x = 1;
    if (::write(wake_[1], &x, 1) < 0) {
        // The accept loop also polls with a time-out, so a lost wake-up only delays it.
    }
    acceptThread_.join();
    ::close(listenFd_);
    listenFd_ = -1;
    std::vector<ConnPtr> conns;
    {
        std::lock_guard<std::mutex> lk(mu_);
        for (auto& c : conns_) c->shutdownSocket();
        conns.swap(conns_);
    }
    for (auto& c : conns) {
        if (c->thread.joinable()) c->thread.join();
        std::lock_guard<std::mutex> lk(c->sendMu);
        if (c->fd >= 0) ::close(c->fd);
        c->fd = -1;
    }
    ::close(wake_[0]);
    ::close(wake_[1]);
    wake_[0] = wake_[1] = -1;
    started_ = false;
    notifyRecording();
}

void Camera::Impl::reapFinished() {
    std::vector<ConnPtr> finished;
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = std::partition(conns_.begin(), conns_.end(), [](const ConnPtr& c) { return !c->done; });
        finished.assign(it, conns_.end());
        conns_.erase(it, conns_.end());
    }
    for (auto& c : finished) {
        c->thread.join();
        std::lock_guard<std::mutex> lk(c->sendMu);
        if (c->fd >= 0) ::close(c->fd);
        c->fd = -1;
    }
}

void Camera::Impl::acceptLoop() {
    while (!stopping_) {
        pollfd pf[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int n = ::poll(pf, 2, 200);
        reapFinished();
        if (stopping_) break;
        if (n <= 0 || !(pf[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_shared<Conn>();
        c->fd = fd;
        std::lock_guard<std::mutex> lk(mu_);
        c->id = ++nextConnId_;
        conns_.push_back(c);
        c->thread = std::thread([this, c] { serve(c); });
    }
}

bool Camera::Impl::readExact(Conn& c, uint8_t* dst, size_t n) {
    while (n > 0) {
        size_t want = n;
        Faults f;
        const bool gated = c.channel == 0;
        if (gated && !readGate(c, want, f)) return false;
        ssize_t r = ::recv(c.fd, dst, want, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        c.bytesRead += static_cast<uint64_t>(r);
        if (gated) afterRead(c, static_cast<size_t>(r), f);
        dst += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Before every read of the command channel: waits while its reading is stopped or a throttle pause
// runs, and cuts the read to what may be taken. f receives the faults in force. False when stopping.
bool Camera::Impl::readGate(Conn& c, size_t& want, Faults& f) {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        const uint64_t generation = faultGeneration_.load();
        f = faults();
        if (generation != c.faultGeneration) {
            c.faultGeneration = generation;
            c.stopBegun = false;
            c.stopOver = false;
            c.chunkLeft = 0;
            c.pauseUntil = Clock::time_point{};
        }
        const uint64_t read = c.bytesRead;
        const bool limitAhead = f.stopReadingAfterBytes && read < *f.stopReadingAfterBytes;
        const bool stop = !c.stopOver && (f.stopReading || (f.stopReadingAfterBytes && !limitAhead));
        const Clock::time_point now = Clock::now();
        Clock::time_point until = Clock::time_point::max();
        if (stop) {
            if (!c.stopBegun) {
                c.stopBegun = true;
                c.stopSince = now;
            }
            if (f.stopReadingMs > 0) {
                until = c.stopSince + std::chrono::milliseconds(f.stopReadingMs);
                if (now >= until) {
                    c.stopOver = true;
                    continue;
                }
            }
        } else if (now < c.pauseUntil) {
            until = c.pauseUntil;
        } else {
            if (limitAhead && !c.stopOver)
                want = static_cast<size_t>(std::min<uint64_t>(want, *f.stopReadingAfterBytes - read));
            if (f.readChunkBytes > 0) {
                if (c.chunkLeft == 0) c.chunkLeft = f.readChunkBytes;
                want = std::min(want, c.chunkLeft);
            }
            return true;
        }
        std::unique_lock<std::mutex> lk(stopMu_);
        auto changed = [&] { return stopping_.load() || faultGeneration_.load() != generation; };
        if (until == Clock::time_point::max()) {
            stopCv_.wait(lk, changed);
        } else {
            stopCv_.wait_until(lk, until, changed);
        }
        if (stopping_) return false;
    }
}

void Camera::Impl::afterRead(Conn& c, size_t n, const Faults& f) {
    if (f.readPauseMs == 0 && f.readChunkBytes == 0) return;
    if (f.readChunkBytes > 0) {
        c.chunkLeft = c.chunkLeft > n ? c.chunkLeft - n : 0;
        if (c.chunkLeft > 0) return;
    }
    c.pauseUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(f.readPauseMs);
}

bool Camera::Impl::readPacket(Conn& c, Channel ch, Packet& p) {
    uint8_t h[8];
    if (!readExact(c, h, 8)) return false;
    p = Packet{};
    p.channel = ch;
    p.connection = c.id;
    p.length = getU32(h);
    p.type = getU32(h + 4);
    if (p.length < 8 || p.length > kMaxIncomingPacket) {
        // No way to find the next packet: keep the header for the record and drop the channel.
        p.raw.assign(h, h + 8);
        record(std::move(p));
        return false;
    }
    // Grow the buffer as the bytes arrive, so a length field that lies costs only what was really sent.
    p.raw.assign(h, h + 8);
    size_t have = 8;
    while (have < p.length) {
        size_t chunk = std::min<size_t>(p.length - have, 16u << 20);
        p.raw.resize(have + chunk);
        if (!readExact(c, p.raw.data() + have, chunk)) return false;
        have += chunk;
    }
    parseFields(p);
    return true;
}

uint64_t Camera::Impl::record(Packet p) {
    size_t limit;
    {
        std::lock_guard<std::mutex> lk(mu_);
        limit = cfg_.maxRecordedRaw;
    }
    if (p.raw.size() > limit) {
        p.raw.resize(limit);
        p.raw.shrink_to_fit();
    }
    std::lock_guard<std::mutex> lk(recMu_);
    uint64_t seq = nextSeq_++;
    if (p.type == kProbeResponse && p.channel == Channel::Event) ++probeResponses_;
    rec_.push_back(std::move(p));
    recSeq_.push_back(seq);
    recCv_.notify_all();
    return seq;
}

void Camera::Impl::completeDataOut(uint64_t seq, std::vector<uint8_t> payload) {
    std::lock_guard<std::mutex> lk(recMu_);
    for (size_t i = recSeq_.size(); i-- > 0;) {
        if (recSeq_[i] == seq) {
            rec_[i].dataOut = std::move(payload);
            rec_[i].dataOutComplete = true;
            break;
        }
        if (recSeq_[i] < seq) break;
    }
    recCv_.notify_all();
}

void Camera::Impl::serve(ConnPtr cp) {
    Conn& c = *cp;
    Packet first;
    if (readPacket(c, Channel::Command, first)) {
        bool silent = false;
        if (first.type == kInitCommandRequest) {
            c.channel = 0;
            {
                std::lock_guard<std::mutex> lk(mu_);
                ++commandConnections_;
            }
            ++c.packetsReceived;
            record(first);
            if (initCommand(c, first, silent)) commandLoop(c, silent);
        } else if (first.type == kInitEventRequest) {
            c.channel = 1;
            first.channel = Channel::Event;
            record(first);
            if (initEvent(c, first, silent)) eventLoop(c, silent);
        } else {
            record(first);
        }
    }
    if (c.channel == 0) {
        // A camera drops the event channel together with its command channel.
        std::lock_guard<std::mutex> lk(mu_);
        for (auto& o : conns_) {
            if (o.get() != &c && o->channel == 1 && o->connectionNumber == c.connectionNumber && !o->done)
                o->shutdownSocket();
        }
    }
    c.sessionOpen = false;
    c.eventUp = false;
    c.done = true;
    notifyRecording();
}

void Camera::Impl::adopt(Conn& c) {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& p : conns_) {
        if (p.get() != &c) continue;
        if (c.channel == 0) {
            lastCommand_ = p;
        } else {
            lastEvent_ = p;
        }
    }
}

bool Camera::Impl::initCommand(Conn& c, const Packet&, bool& silent) {
    CameraConfig cfg = config();
    // The newest channel is the one raw injection and the state getters talk about, whatever its reply.
    adopt(c);
    if (!sleepMs(cfg.pairingDelayMs)) return false;
    switch (cfg.initReply) {
        case InitReply::Ack: {
            uint32_t number;
            {
                std::lock_guard<std::mutex> lk(mu_);
                number = nextConnNumber_++;
                issued_.insert(number);
            }
            c.connectionNumber = number;
            Bytes ack = pkt::initCommandAck(number, cfg.responderGuid, cfg.responderName);
            return sendBytes(c, ack.data(), ack.size(), &cfg.faults, cfg.dataLayout.segmentSize);
        }
        case InitReply::Fail: {
            Bytes f = pkt::initFail(cfg.initFailReason);
            sendBytes(c, f.data(), f.size(), &cfg.faults, 0);
            return false;
        }
        case InitReply::Silent:
            silent = true;
            return true;
        case InitReply::Close:
            return false;
        case InitReply::Raw:
            return sendBytes(c, cfg.rawInitReply.data(), cfg.rawInitReply.size(), &cfg.faults,
                             cfg.dataLayout.segmentSize);
    }
    return false;
}

bool Camera::Impl::initEvent(Conn& c, const Packet& first, bool& silent) {
    CameraConfig cfg = config();
    adopt(c);
    switch (cfg.eventInitReply) {
        case InitReply::Ack: {
            bool known;
            {
                std::lock_guard<std::mutex> lk(mu_);
                known = issued_.count(first.connectionNumber) != 0;
            }
            if (cfg.checkEventConnectionNumber && !known) {
                Bytes f = pkt::initFail(cfg.eventInitFailReason);
                sendBytes(c, f.data(), f.size(), nullptr, 0);
                return false;
            }
            c.connectionNumber = first.connectionNumber;
            Bytes ack = pkt::initEventAck();
            c.eventUp = true;
            bool ok = sendBytes(c, ack.data(), ack.size(), nullptr, 0);
            notifyRecording();
            return ok;
        }
        case InitReply::Fail: {
            Bytes f = pkt::initFail(cfg.eventInitFailReason);
            sendBytes(c, f.data(), f.size(), nullptr, 0);
            return false;
        }
        case InitReply::Silent:
            silent = true;
            return true;
        case InitReply::Close:
            return false;
        case InitReply::Raw:
            c.connectionNumber = first.connectionNumber;
            c.eventUp = true;
            return sendBytes(c, cfg.rawEventInitReply.data(), cfg.rawEventInitReply.size(), nullptr, 0);
    }
    return false;
}

void Camera::Impl::commandLoop(Conn& c, bool silentMode) {
    DataOut out;
    Packet p;
    while (!stopping_ && readPacket(c, Channel::Command, p)) {
        ++c.packetsReceived;
        std::optional<uint32_t> silenceAfter = faults().silenceAfterPackets;
        bool silent = silentMode || (silenceAfter && c.packetsReceived > *silenceAfter);
        switch (p.type) {
            case kOperationRequest: {
                Request req;
                req.code = p.code;
                req.transactionId = p.transactionId;
                req.dataPhase = p.dataPhase;
                req.params = p.params;
                bool withData = p.dataPhase == 2;
                uint64_t seq = record(std::move(p));
                if (withData) {
                    out = DataOut{};
                    out.active = true;
                    out.seq = seq;
                    out.req = std::move(req);
                } else {
                    out.active = false;
                    answer(c, req, {}, silent);
                }
                break;
            }
            case kStartData:
                if (out.active && p.transactionId == out.req.transactionId) {
                    out.total = p.dataTotal;
                    // Reserve only what a sane phase needs; the total is the initiator's claim.
                    if (out.total <= (256ull << 20)) out.payload.reserve(static_cast<size_t>(out.total));
                }
                record(std::move(p));
                break;
            case kData:
            case kEndData: {
                bool end = p.type == kEndData;
                if (out.active && p.transactionId == out.req.transactionId && p.raw.size() >= 12)
                    out.payload.insert(out.payload.end(), p.raw.begin() + 12, p.raw.end());
                record(std::move(p));
                if (end && out.active) {
                    out.active = false;
                    std::vector<uint8_t> payload = std::move(out.payload);
                    Request req = std::move(out.req);
                    // The handler sees the payload first; then the recording gets it, so a test that
                    // waits for the request finds it complete before the answer goes out.
                    Answer a = resolve(c, req, payload);
                    completeDataOut(out.seq, std::move(payload));
                    applyState(c, req, a);
                    if (!silent) respond(c, req, a);
                }
                break;
            }
            default:
                record(std::move(p));
                break;
        }
    }
}

void Camera::Impl::eventLoop(Conn& c, bool silentMode) {
    Packet p;
    while (!stopping_ && readPacket(c, Channel::Event, p)) {
        uint32_t type = p.type;
        record(std::move(p));
        if (type == kProbeRequest && !silentMode && faults().answerProbes) {
            Bytes r = pkt::probeResponse();
            sendBytes(c, r.data(), r.size(), nullptr, 0);
        }
    }
}

Answer Camera::Impl::resolve(Conn& c, const Request& req, const std::vector<uint8_t>& dataOut) {
    Handler h;
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto q = queued_.find(req.code);
        if (q != queued_.end() && !q->second.empty()) {
            Answer a = std::move(q->second.front());
            q->second.pop_front();
            return a;
        }
        auto hi = handlers_.find(req.code);
        if (hi != handlers_.end()) {
            h = hi->second;
        } else {
            auto ai = answers_.find(req.code);
            if (ai != answers_.end()) return ai->second;
        }
    }
    if (h) return h(req, dataOut);
    return builtin(c, req);
}

Answer Camera::Impl::builtin(Conn& c, const Request& req) {
    CameraConfig cfg = config();
    switch (req.code) {
        case 0x1002:
        case 0x9210:
            if (cfg.sessionAlreadyOpen || c.sessionOpen) return Answer::code(kRespSessionAlreadyOpen);
            if (cfg.openSessionResponse != kRespOk) return Answer::code(cfg.openSessionResponse);
            if (req.param(0) == 0) return Answer::code(kRespInvalidParameter);
            return Answer::ok();
        case 0x1001:
            return Answer::withData(buildDeviceInfo(cfg));
        default:
            break;
    }
    if (cfg.requireSession && !c.sessionOpen) return Answer::code(kRespSessionNotOpen);
    switch (req.code) {
        case 0x9201:
            if (cfg.strictStartup && req.param(0) != c.startupPhase + 1)
                return Answer::code(kRespGeneralError);
            return Answer::ok();
        case 0x9202: {
            if (req.param(0) != 300) return Answer::code(kRespInvalidParameter);
            Bytes b;
            putU16(b, cfg.extendedInfoVersion);
            b.insert(b.end(), cfg.extendedInfoTail.begin(), cfg.extendedInfoTail.end());
            return Answer::withData(std::move(b));
        }
        case 0x9216: {
            Answer a;
            a.params = {cfg.vendorProtocolVersion};
            return a;
        }
        case 0x1008:
        case 0x1009:
        case 0x101B:
        case 0x923D: {
            std::optional<ObjectEntry> obj;
            {
                std::lock_guard<std::mutex> lk(mu_);
                auto it = objects_.find(req.param(0));
                if (it != objects_.end()) obj = it->second;
            }
            if (!obj) return Answer::code(kRespInvalidObjectHandle);
            const DataSource& src = obj->content;
            Answer a;
            if (req.code == 0x1008) {
                a.data = DataSource::bytes(
                    obj->objectInfo
                        ? *obj->objectInfo
                        : buildObjectInfo(obj->format,
                                          static_cast<uint32_t>(std::min<uint64_t>(src.size, 0xFFFFFFFFu)),
                                          obj->filename));
                return a;
            }
            if (req.code == 0x1009) {
                a.data = src;
                return a;
            }
            // Partial reads: 0x101B (handle, offset, bytes); 0x923D (handle, -, offset, bytes, -).
            uint64_t offset = req.code == 0x101B ? req.param(1) : req.param(2);
            uint64_t want = req.code == 0x101B ? req.param(2) : req.param(3);
            if (offset > src.size) return Answer::code(kRespInvalidParameter);
            uint64_t n = src.size - offset;
            if (want != 0 && want < n) n = want;
            DataSource slice;
            slice.size = n;
            auto fill = src.fill;
            slice.fill = [fill, offset](uint64_t o, uint8_t* d, size_t k) {
                if (fill) {
                    fill(offset + o, d, k);
                } else {
                    std::memset(d, 0, k);
                }
            };
            a.data = std::move(slice);
            if (req.code == 0x101B) {
                a.params = {static_cast<uint32_t>(n)};
            } else {
                a.params = {static_cast<uint32_t>(src.size), static_cast<uint32_t>(src.size >> 32)};
            }
            return a;
        }
        default:
            return Answer::ok();
    }
}

void Camera::Impl::applyState(Conn& c, const Request& req, const Answer& a) {
    if (a.responseCode != kRespOk || a.silent || a.raw) return;
    switch (req.code) {
        case 0x1002:
        case 0x9210:
            c.sessionOpen = true;
            c.startupPhase = 0;
            lastSessionId_ = req.param(0);
            break;
        case 0x1003:
            c.sessionOpen = false;
            break;
        case 0x9201:
            c.startupPhase = req.param(0);
            break;
        default:
            return;
    }
    notifyRecording();  // waiters on the session state
}

void Camera::Impl::answer(Conn& c, const Request& req, const std::vector<uint8_t>& dataOut, bool silent) {
    Answer a = resolve(c, req, dataOut);
    applyState(c, req, a);
    if (!silent) respond(c, req, a);
}

void Camera::Impl::respond(Conn& c, const Request& req, const Answer& a) {
    if (a.silent) return;
    CameraConfig cfg = config();
    const Faults& f = cfg.faults;
    if (!sleepMs(a.delayMs + f.responseDelayMs)) return;
    size_t segment = (a.layout ? *a.layout : cfg.dataLayout).segmentSize;
    Writer w(*this, c, f, segment);
    if (a.raw) {
        w.put(*a.raw);
    } else {
        uint32_t tid =
            a.transactionId.value_or(req.transactionId + static_cast<uint32_t>(f.transactionIdDelta));
        if (a.data || a.emptyDataPhase) {
            DataSource src = a.data ? *a.data : DataSource{};
            DataLayout layout = a.layout ? *a.layout : cfg.dataLayout;
            w.put(pkt::startData(tid, a.announcedTotal.value_or(src.size)));
            uint64_t endBytes = layout.endData ? std::min(layout.endDataBytes, src.size) : 0;
            uint64_t rest = src.size - endBytes;
            uint64_t k = std::max<uint64_t>(1, layout.dataPackets);
            k = std::max<uint64_t>(k, (rest + kMaxDataPayload - 1) / kMaxDataPayload);
            uint64_t off = 0;
            if (rest > 0) {
                for (uint64_t i = 0; i < k; ++i) {
                    uint64_t n = rest / k + (i < rest % k ? 1 : 0);
                    Bytes h = pkt::header(static_cast<uint32_t>(12 + n), kData);
                    putU32(h, tid);
                    w.put(h);
                    w.putSource(src, off, n);
                    off += n;
                }
            }
            if (layout.endData) {
                Bytes h = pkt::header(static_cast<uint32_t>(12 + endBytes), kEndData);
                putU32(h, tid);
                w.put(h);
                w.putSource(src, off, endBytes);
            }
        }
        w.put(pkt::operationResponse(a.responseCode, tid, a.params));
    }
    w.flush();
    if (a.closeAfter) {
        std::lock_guard<std::mutex> lk(c.sendMu);
        c.shutdownSocket();
    }
}

bool Camera::Impl::sendBytes(Conn& c, const uint8_t* p, size_t n, const Faults* f, size_t segment) {
    size_t piece = SIZE_MAX;
    if (segment > 0) piece = segment;
    if (f && f->dripBytes > 0) piece = std::min(piece, f->dripBytes);
    while (n > 0) {
        size_t k = std::min(n, piece);
        {
            std::lock_guard<std::mutex> lk(c.sendMu);
            if (c.fd < 0) return false;
            bool cut = false;
            if (f && f->disconnectAfterBytes) {
                uint64_t left =
                    *f->disconnectAfterBytes > c.bytesSent ? *f->disconnectAfterBytes - c.bytesSent : 0;
                if (k >= left) {
                    k = static_cast<size_t>(left);
                    cut = true;
                }
            }
            size_t sent = 0;
            while (sent < k) {
                ssize_t r = ::send(c.fd, p + sent, k - sent, MSG_NOSIGNAL);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) return false;
                sent += static_cast<size_t>(r);
            }
            c.bytesSent += k;
            if (cut) {
                c.shutdownSocket();
                return false;
            }
        }
        p += k;
        n -= k;
        if (n > 0 && f && f->dripBytes > 0 && f->dripIntervalMs > 0 && !sleepMs(f->dripIntervalMs))
            return false;
    }
    return true;
}

ConnPtr Camera::Impl::liveEvent() const {
    std::lock_guard<std::mutex> lk(mu_);
    ConnPtr c = lastEvent_.lock();
    return c && !c->done ? c : nullptr;
}

ConnPtr Camera::Impl::liveCommand() const {
    std::lock_guard<std::mutex> lk(mu_);
    ConnPtr c = lastCommand_.lock();
    return c && !c->done ? c : nullptr;
}

// ---------------------------------------------------------------------------------------------------

Camera::Camera(CameraConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}
Camera::~Camera() {
    stop();
}

bool Camera::start() {
    return impl_->start();
}
void Camera::stop() {
    impl_->stop();
}

uint16_t Camera::ptpipPort() const {
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->port_;
}

const std::string& Camera::address() const {
    return impl_->cfg_.address;
}

void Camera::setAnswer(uint16_t code, Answer answer) {
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->answers_[code] = std::move(answer);
}

void Camera::setHandler(uint16_t code, Handler handler) {
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->handlers_[code] = std::move(handler);
}

void Camera::pushAnswer(uint16_t code, Answer answer) {
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->queued_[code].push_back(std::move(answer));
}

void Camera::clearScript(uint16_t code) {
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->queued_.erase(code);
    impl_->handlers_.erase(code);
    impl_->answers_.erase(code);
}

void Camera::setObject(uint32_t handle, ObjectEntry entry) {
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->objects_[handle] = std::move(entry);
}

void Camera::removeObject(uint32_t handle) {
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->objects_.erase(handle);
}

void Camera::setFaults(const Faults& faults) {
    {
        std::lock_guard<std::mutex> lk(impl_->mu_);
        impl_->cfg_.faults = faults;
    }
    // Wakes a reader held back by the old faults.
    std::lock_guard<std::mutex> lk(impl_->stopMu_);
    ++impl_->faultGeneration_;
    impl_->stopCv_.notify_all();
}

Faults Camera::faults() const {
    return impl_->faults();
}

void Camera::setInitReply(InitReply reply, uint32_t reason) {
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->cfg_.initReply = reply;
    impl_->cfg_.initFailReason = reason;
}

void Camera::setEventInitReply(InitReply reply, uint32_t reason) {
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->cfg_.eventInitReply = reply;
    impl_->cfg_.eventInitFailReason = reason;
}

void Camera::setPairingDelay(uint32_t ms) {
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->cfg_.pairingDelayMs = ms;
}

void Camera::setSessionAlreadyOpen(bool on) {
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->cfg_.sessionAlreadyOpen = on;
}

bool Camera::sendEvent(uint16_t code, std::vector<uint32_t> params, uint32_t transactionId) {
    ConnPtr c = impl_->liveEvent();
    return c && c->eventUp && impl_->sendOn(c, pkt::event(code, transactionId, params));
}

bool Camera::sendProbeRequest() {
    ConnPtr c = impl_->liveEvent();
    return c && c->eventUp && impl_->sendOn(c, pkt::probeRequest());
}

bool Camera::sendRawEvent(const std::vector<uint8_t>& bytes) {
    return impl_->sendOn(impl_->liveEvent(), bytes);
}

bool Camera::sendRawCommand(const std::vector<uint8_t>& bytes) {
    return impl_->sendOn(impl_->liveCommand(), bytes);
}

void Camera::closeCommandChannel() {
    ConnPtr c = impl_->liveCommand();
    if (!c) return;
    std::lock_guard<std::mutex> lk(c->sendMu);
    c->shutdownSocket();
}

void Camera::closeEventChannel() {
    ConnPtr c = impl_->liveEvent();
    if (!c) return;
    std::lock_guard<std::mutex> lk(c->sendMu);
    c->shutdownSocket();
}

std::vector<Packet> Camera::received() const {
    std::lock_guard<std::mutex> lk(impl_->recMu_);
    return impl_->rec_;
}

std::vector<Packet> Camera::received(Channel channel) const {
    std::lock_guard<std::mutex> lk(impl_->recMu_);
    std::vector<Packet> out;
    for (const Packet& p : impl_->rec_)
        if (p.channel == channel) out.push_back(p);
    return out;
}

std::vector<Packet> Camera::requests() const {
    std::lock_guard<std::mutex> lk(impl_->recMu_);
    std::vector<Packet> out;
    for (const Packet& p : impl_->rec_)
        if (p.type == kOperationRequest) out.push_back(p);
    return out;
}

size_t Camera::receivedCount() const {
    std::lock_guard<std::mutex> lk(impl_->recMu_);
    return impl_->rec_.size();
}

void Camera::clearReceived() {
    std::lock_guard<std::mutex> lk(impl_->recMu_);
    impl_->rec_.clear();
    impl_->recSeq_.clear();
}

bool Camera::waitReceived(const std::function<bool(const std::vector<Packet>&)>& pred,
                          std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(impl_->recMu_);
    return impl_->recCv_.wait_for(lk, timeout, [&] { return pred(impl_->rec_); });
}

bool Camera::waitReceived(size_t count, std::chrono::milliseconds timeout) const {
    return waitReceived([count](const std::vector<Packet>& r) { return r.size() >= count; }, timeout);
}

bool Camera::waitRequest(uint16_t code, std::chrono::milliseconds timeout) const {
    return waitReceived(
        [code](const std::vector<Packet>& r) {
            return std::any_of(r.begin(), r.end(), [code](const Packet& p) {
                return p.type == kOperationRequest && p.code == code &&
                       (p.dataPhase != 2 || p.dataOutComplete);
            });
        },
        timeout);
}

bool Camera::waitState(const std::function<bool()>& cond, std::chrono::milliseconds timeout) const {
    return waitReceived([&](const std::vector<Packet>&) { return cond(); }, timeout);
}

uint32_t Camera::probeResponsesReceived() const {
    std::lock_guard<std::mutex> lk(impl_->recMu_);
    return impl_->probeResponses_;
}

uint64_t Camera::commandBytesRead() const {
    ConnPtr c;
    {
        std::lock_guard<std::mutex> lk(impl_->mu_);
        c = impl_->lastCommand_.lock();
    }
    return c ? c->bytesRead.load() : 0;
}

uint32_t Camera::commandConnections() const {
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->commandConnections_;
}

bool Camera::sessionOpen() const {
    ConnPtr c = impl_->liveCommand();
    return c && c->sessionOpen;
}

bool Camera::eventChannelUp() const {
    ConnPtr c = impl_->liveEvent();
    return c && c->eventUp;
}

uint32_t Camera::lastSessionId() const {
    return impl_->lastSessionId_;
}

}  // namespace emu
