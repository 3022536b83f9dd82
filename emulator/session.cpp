// Sessions and framing: one accept thread; one thread per accepted TCP connection, which learns from the
// first packet whether it is a command or an event channel; packets read under the reading faults; the
// Init handshakes, sessions and vendor start-up; each request answered through the scripts or the
// camera's own behaviour, and the answer written as data phase and response.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <cerrno>

#include "emulator/camera_impl.h"
#include "facts/property_table.h"

namespace emu {

namespace {

// Longest packet the camera accepts from the initiator: room for a very large data-out phase, but a
// length field of 0xFFFFFFFF or so is treated as a broken stream.
constexpr uint32_t kMaxIncomingPacket = 0x7FFFFFFFu;
// The u32 length field also counts 12 bytes before the payload (8 of header, 4 of transaction id),
// so a larger payload would overflow it.
constexpr uint64_t kMaxDataPayload = 0xFFFFFFFFull - 12;

// Fills the typed fields from p.raw. A packet too short for its type is not refused: the fields it
// cannot supply keep their defaults. Parameters are taken as whole u32 values, so an operation
// request of 26 bytes has two (26 - 18 = 8) and one of 28 bytes also has two, the odd bytes being
// ignored.
void parseFields(Packet& p) {
    const uint8_t* r = p.raw.data();
    size_t len = p.raw.size();
    switch (p.type) {
        case kInitCommandRequest:
            if (len >= 28) {
                p.guid.assign(r + 8, r + 24);
                // The last four bytes are the version, so the name stops before them even without
                // a terminator. With len 34 the units at 24, 26 and 28 are looked at and the
                // version is read at 30.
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

// Joins the threads of connections that have set done, then closes their sockets. The list is
// split under mu_, but the joins come after its release, so waiting for a thread does not hold up
// others that need mu_.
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
        // sendBytes checks fd under the same lock, so it sees either an open socket or -1, not a
        // descriptor number the system may already have given to something else.
        std::lock_guard<std::mutex> lk(c->sendMu);
        if (c->fd >= 0) ::close(c->fd);
        c->fd = -1;
    }
}

void Camera::Impl::acceptLoop() {
    while (!stopping_) {
        pollfd pf[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // The 200 ms limit makes the loop come round to reap finished connections even when no one
        // connects; a readable wake_[0] ends the wait sooner.
        int n = ::poll(pf, 2, 200);
        reapFinished();
        if (stopping_) break;
        if (n <= 0 || !(pf[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        // With naglePerPacket the option stays off, so the system's own Nagle algorithm acts on
        // the separate sends that respond makes for each packet.
        if (!config().naglePerPacket) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The kernel's receive time of every read, so arrivals do not wait for this thread to run.
        ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        auto c = std::make_shared<Conn>();
        c->fd = fd;
        // Held until the thread is stored in c->thread. reapFinished needs mu_ to look at the
        // list, so it cannot find a connection that is done but has no thread to join yet.
        std::lock_guard<std::mutex> lk(mu_);
        c->id = ++nextConnId_;
        conns_.push_back(c);
        // The thread's own copy of the pointer keeps the connection alive while serve uses it.
        c->thread = std::thread([this, c] { serve(c); });
    }
}

namespace {

// The receive timestamp of a read (the machine's real-time clock) moved onto the steady clock; now when
// the read carries none.
std::chrono::steady_clock::time_point arrivalOf(msghdr& msg) {
    const auto steadyNow = std::chrono::steady_clock::now();
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec ts;
        // Copied out because the control data need not be aligned for a timespec.
        std::memcpy(&ts, CMSG_DATA(cm), sizeof ts);
        timespec real;
        clock_gettime(CLOCK_REALTIME, &real);
        // The nanosecond part may be negative and is made up by the seconds: received at 10 s +
        // 999999000 ns and read at 11 s + 2000 ns gives 1000000000 - 999997000 = 3000 ns ago.
        const int64_t agoNs = (int64_t{real.tv_sec} - ts.tv_sec) * 1000000000 + (real.tv_nsec - ts.tv_nsec);
        // The real-time clock can be set back between receipt and this call; an arrival in the
        // future is avoided by taking now.
        if (agoNs < 0) return steadyNow;
        return steadyNow - std::chrono::nanoseconds(agoNs);
    }
    return steadyNow;
}

}  // namespace

// Fills dst with n bytes over as many reads as it takes; false means the peer closed, the read
// failed or the gate gave up. On a gated channel each partial read passes readGate again, so a
// stop or a pause can fall in the middle of a packet.
bool Camera::Impl::readExact(Conn& c, uint8_t* dst, size_t n) {
    while (n > 0) {
        size_t want = n;
        Faults f;
        const bool gated = c.channel == 0;
        if (gated && !readGate(c, want, f)) return false;
        iovec io{dst, want};
        // The buffer is read as cmsghdr records, so it needs their alignment, which a plain char
        // array does not have.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr msg{};
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t r = ::recvmsg(c.fd, &msg, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        // Overwritten by each read, so the caller must copy it before reading on, as readPacket
        // does after the header.
        c.lastArrival = arrivalOf(msg);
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
        // Read before the faults: if they change in between, the wait below finds the generation
        // different and ends at once.
        const uint64_t generation = faultGeneration_.load();
        f = faults();
        // New faults start from a clean state: a stop that has already run out can begin again,
        // and a pause or a partly used chunk from the old settings is forgotten.
        if (generation != c.faultGeneration) {
            c.faultGeneration = generation;
            c.stopBegun = false;
            c.stopOver = false;
            c.chunkLeft = 0;
            c.pauseUntil = Clock::time_point{};
        }
        const uint64_t read = c.bytesRead;
        // True while there are still bytes to take before the stop. With a limit of 100, 92 bytes
        // read and 20 wanted, the read is cut to 8; the next call finds 100 read and stops.
        const bool limitAhead = f.stopReadingAfterBytes && read < *f.stopReadingAfterBytes;
        const bool stop = !c.stopOver && (f.stopReading || (f.stopReadingAfterBytes && !limitAhead));
        const Clock::time_point now = Clock::now();
        Clock::time_point until = Clock::time_point::max();
        if (stop) {
            if (!c.stopBegun) {
                c.stopBegun = true;
                c.stopSince = now;
            }
            // The time runs from stopSince, set once when the stop begins, so waking early does
            // not lengthen it. With 0 there is no end time, and the stop lasts until the faults
            // change or the emulator stops.
            if (f.stopReadingMs > 0) {
                until = c.stopSince + std::chrono::milliseconds(f.stopReadingMs);
                if (now >= until) {
                    c.stopOver = true;
                    // Goes round again with stopOver set, so a throttle pause still in force is
                    // respected before reading resumes.
                    continue;
                }
            }
        } else if (now < c.pauseUntil) {
            until = c.pauseUntil;
        } else {
            if (limitAhead && !c.stopOver)
                want = static_cast<size_t>(std::min<uint64_t>(want, *f.stopReadingAfterBytes - read));
            if (f.readChunkBytes > 0) {
                // Zero means the last chunk was used up, or none was begun, so a new one starts
                // here.
                if (c.chunkLeft == 0) c.chunkLeft = f.readChunkBytes;
                want = std::min(want, c.chunkLeft);
            }
            return true;
        }
        std::unique_lock<std::mutex> lk(stopMu_);
        // A change of generation ends the wait as well as stopping does; the loop then judges the
        // new faults from the start.
        auto changed = [&] { return stopping_.load() || faultGeneration_.load() != generation; };
        if (until == Clock::time_point::max()) {
            stopCv_.wait(lk, changed);
        } else {
            stopCv_.wait_until(lk, until, changed);
        }
        if (stopping_) return false;
    }
}

// Charges the bytes just read to the chunk and starts the pause when it is used up. With chunks of
// 1000 bytes, a header read of 8 leaves 992 and no pause follows; the pause comes when 0 is left.
// Without a chunk size, a pause follows each read.
void Camera::Impl::afterRead(Conn& c, size_t n, const Faults& f) {
    if (f.readPauseMs == 0 && f.readChunkBytes == 0) return;
    if (f.readChunkBytes > 0) {
        c.chunkLeft = c.chunkLeft > n ? c.chunkLeft - n : 0;
        if (c.chunkLeft > 0) return;
    }
    c.pauseUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(f.readPauseMs);
}

// Reads and parses one packet; false means the channel must end. A complete packet is left for the
// caller to record, whereas one with an impossible length is recorded here, since the caller does
// not get to handle it.
bool Camera::Impl::readPacket(Conn& c, Channel ch, Packet& p) {
    uint8_t h[8];
    if (!readExact(c, h, 8)) return false;
    // Kept now because reading the body overwrites lastArrival. commandLoop reports this as the
    // arrival time of a release.
    c.packetStart = c.lastArrival;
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
        // Steps of at most 16 MiB: a 20 MiB packet grows by 16 MiB and then by the remaining 4 MiB
        // less the 8 header bytes already held.
        size_t chunk = std::min<size_t>(p.length - have, 16u << 20);
        p.raw.resize(have + chunk);
        if (!readExact(c, p.raw.data() + have, chunk)) return false;
        have += chunk;
    }
    parseFields(p);
    return true;
}

// Thread body of one connection, from its first packet to done. The first packet is read as a
// command packet because its channel is not known yet; an event Init corrects that before it is
// recorded. Any other first packet is recorded and ends the connection.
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
            // The Init request counts as packet 1 for silenceAfterPackets: a value of 3 leaves two
            // more packets answered, and silence starts with the fourth.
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
            // The connection number, copied from the event Init by initEvent, is what ties an
            // event channel to this command channel.
            if (o.get() != &c && o->channel == 1 && o->connectionNumber == c.connectionNumber && !o->done)
                o->shutdownSocket();
        }
    }
    // The state flags are cleared before the notification, so a waiter woken by it sees the
    // channel as closed. Setting done allows reapFinished to join this thread, so no lengthy work
    // belongs after it.
    c.sessionOpen = false;
    c.eventUp = false;
    c.done = true;
    notifyRecording();
}

// Looks up the shared pointer that owns c, because the weak pointers to the newest channels cannot
// be made from a plain reference.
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

// Returns whether the command loop should run. With silent set the loop does run, but it reads and
// records without responding; false ends the connection.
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
                // The number is registered before the ack goes out, so an event channel opened
                // right after the ack already finds it in issued_.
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
            // The scripted bytes stand in for the ack, and the loop follows if they were sent. No
            // connection number is issued on this path.
            return sendBytes(c, cfg.rawInitReply.data(), cfg.rawInitReply.size(), &cfg.faults,
                             cfg.dataLayout.segmentSize);
    }
    return false;
}

// Counterpart of initCommand for the event channel. Its replies are sent without faults, so drips
// and forced disconnects do not touch this handshake.
bool Camera::Impl::initEvent(Conn& c, const Packet& first, bool& silent) {
    CameraConfig cfg = config();
    adopt(c);
    switch (cfg.eventInitReply) {
        case InitReply::Ack: {
            bool known;
            {
                std::lock_guard<std::mutex> lk(mu_);
                // Checks that some command handshake has issued this number; an unknown one is
                // refused only if the configuration asks for the check.
                known = issued_.count(first.connectionNumber) != 0;
            }
            if (cfg.checkEventConnectionNumber && !known) {
                Bytes f = pkt::initFail(cfg.eventInitFailReason);
                sendBytes(c, f.data(), f.size(), nullptr, 0);
                return false;
            }
            c.connectionNumber = first.connectionNumber;
            Bytes ack = pkt::initEventAck();
            // Set before the ack is sent, so an initiator that reacts to the ack at once finds the
            // channel already marked as up.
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

// Handles packets one at a time. A request without a data phase is answered immediately; one with
// data phase 2 is parked in out until its EndData arrives, with StartData and Data filling it in
// between.
void Camera::Impl::commandLoop(Conn& c, bool silentMode) {
    DataOut out;
    Packet p;
    while (!stopping_ && readPacket(c, Channel::Command, p)) {
        const auto arrived = c.packetStart;
        ++c.packetsReceived;
        std::optional<uint32_t> silenceAfter = faults().silenceAfterPackets;
        // Silence drops only the response: the request is still resolved, its state applied and
        // its events sent.
        bool silent = silentMode || (silenceAfter && c.packetsReceived > *silenceAfter);
        switch (p.type) {
            case kOperationRequest: {
                Request req;
                req.code = p.code;
                req.transactionId = p.transactionId;
                req.dataPhase = p.dataPhase;
                req.params = p.params;
                // Noted before the request is recorded, so whoever waits for the request finds its
                // release time already stored. For 0x9207 this is the arrival of the request, not
                // of its data.
                if ((req.code == 0x9207 && !req.params.empty() && req.params[0] == tsprop::kReleaseControl) ||
                    req.code == 0x100E)
                    noteRelease(arrived);
                bool withData = p.dataPhase == 2;
                // p is moved away here, so the request fields and withData have to be taken from
                // it first.
                uint64_t seq = record(std::move(p));
                if (withData) {
                    out = DataOut{};
                    out.active = true;
                    out.seq = seq;
                    out.req = std::move(req);
                } else {
                    // A new request abandons an unfinished data phase; packets still arriving for
                    // the old one are recorded but have no effect.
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
                // The payload follows 8 header bytes and 4 of transaction id. The size test keeps
                // a shorter packet from forming a range that starts beyond its end.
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
                    // State changes before the response is written, so an initiator that has seen
                    // the response to an opened session finds the session open. Events follow the
                    // response.
                    applyState(c, req, a);
                    if (!silent) respond(c, req, a);
                    sendEvents(a.events);
                }
                break;
            }
            default:
                record(std::move(p));
                break;
        }
    }
}

// Picks the answer by precedence: the next queued one, then a handler, then a fixed answer, then
// the built-in behaviour. Queued answers are used once: with two queued for a code, the third
// request falls through to the rest.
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
    // Called on a copy after mu_ is released, so a handler may use camera methods that take mu_,
    // such as setPropertyValue.
    if (h) return h(req, dataOut);
    return builtin(c, req, dataOut);
}

// Each group returns nullopt for codes that are not its own, and the next one is asked. Session
// and description requests come before the session check because they must work without a session.
// A code no group claims gets a plain Ok.
Answer Camera::Impl::builtin(Conn& c, const Request& req, const std::vector<uint8_t>& dataOut) {
    CameraConfig cfg = config();
    if (std::optional<Answer> a = sessionAnswer(c, req, cfg)) return *a;
    if (std::optional<Answer> a = beforeSessionAnswer(req, cfg)) return *a;
    if (cfg.requireSession && !c.sessionOpen) return Answer::code(kRespSessionNotOpen);
    if (std::optional<Answer> a = objectAnswer(req)) return *a;
    if (std::optional<Answer> a = storageAnswer(req)) return *a;
    if (std::optional<Answer> a = propertyAnswer(req, dataOut)) return *a;
    if (std::optional<Answer> a = vendorAnswer(req)) return *a;
    return Answer::ok();
}

// The description file: the connect sequence reads it before it opens the session.
std::optional<Answer> Camera::Impl::beforeSessionAnswer(const Request& req, const CameraConfig& cfg) {
    if (req.code != 0x923A) return std::nullopt;
    std::string doc;
    if (req.param(0) == 1) {
        doc = cfg.description.ddXml();
    } else if (req.param(0) == 2) {
        doc = cfg.description.imagingXml();
    } else {
        return Answer::code(kRespInvalidParameter);
    }
    return Answer::withData(std::vector<uint8_t>(doc.begin(), doc.end()));
}

// The vendor reads that carry lists the camera keeps none of: an empty list (u32 count 0), so every read
// it offers has its data phase.
std::optional<Answer> Camera::Impl::vendorAnswer(const Request& req) {
    switch (req.code) {
        case 0x920E:
        case 0x9213:
        case 0x9215:
        case 0x9217:
        case 0x921D:
        case 0x921F:
        case 0x9223:
        case 0x922F:
        case 0x9231:
        case 0x9233:
        case 0x9237:
        case 0x9238:
        case 0x9239:
        case 0x923B:
        case 0x9241:
        case 0x9244:
        case 0x9247:
        case 0x9248:
            return Answer::withData({0, 0, 0, 0});
        default:
            return std::nullopt;
    }
}

// Session opening, DeviceInfo and the vendor start-up steps.
std::optional<Answer> Camera::Impl::sessionAnswer(Conn& c, const Request& req, const CameraConfig& cfg) {
    // Opening is only judged here; applyState sets the flag once the answer is final, so a
    // scripted Ok opens a session too. A session already open is reported ahead of the configured
    // response, and that ahead of a zero session id.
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
    // Leaves the refusal to builtin, which answers that no session is open.
    if (cfg.requireSession && !c.sessionOpen) return std::nullopt;
    switch (req.code) {
        case 0x9201:
            // Phases must be asked for in order, starting from 0 at session opening: after phase 1
            // was accepted, asking for 3 fails and 2 is still the next one due.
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
        default:
            return std::nullopt;
    }
}

// Lets an answer change the session only if it is an ordinary Ok. A scripted error, silence or raw
// bytes leave the state as it was, since the initiator has not been told of success.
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

// The path for requests without a data-out phase; it keeps the same order of state, response and
// events as the EndData case in commandLoop.
void Camera::Impl::answer(Conn& c, const Request& req, const std::vector<uint8_t>& dataOut, bool silent) {
    Answer a = resolve(c, req, dataOut);
    applyState(c, req, a);
    if (!silent) respond(c, req, a);
    sendEvents(a.events);
}

// Writes one answer as StartData, Data packets, EndData and response, or as raw bytes in place of
// them all. Everything passes through one Writer, so segment size and faults apply across packet
// borders.
void Camera::Impl::respond(Conn& c, const Request& req, const Answer& a) {
    if (a.silent) return;
    CameraConfig cfg = config();
    const Faults& f = cfg.faults;
    if (!sleepMs(a.delayMs + f.responseDelayMs)) return;
    size_t segment = (a.layout ? *a.layout : cfg.dataLayout).segmentSize;
    Writer w(*this, c, f, segment);
    // The end of one packet: its own send when the camera writes packet by packet.
    auto packetDone = [&] {
        if (cfg.naglePerPacket) w.flush();
    };
    if (a.raw) {
        w.put(*a.raw);
    } else {
        // An id set in the answer wins and the delta is then not applied. The addition is unsigned
        // and wraps, so a delta of -1 turns request 5 into 5 + 0xFFFFFFFF = 4.
        uint32_t tid =
            a.transactionId.value_or(req.transactionId + static_cast<uint32_t>(f.transactionIdDelta));
        if (a.data || a.emptyDataPhase) {
            DataSource src = a.data ? *a.data : DataSource{};
            DataLayout layout = a.layout ? *a.layout : cfg.dataLayout;
            // The announced total may differ from the bytes that follow; the packets below are cut
            // by the real size.
            w.put(pkt::startData(tid, a.announcedTotal.value_or(src.size)));
            packetDone();
            // EndData takes up to endDataBytes from the tail and the Data packets share the rest.
            // For 1003 bytes with endDataBytes 100 and 4 packets, 903 are left: 226, 226, 226 and
            // 225, the first rest % k packets carrying one more. Without EndData the Data packets
            // carry everything.
            uint64_t endBytes = layout.endData ? std::min(layout.endDataBytes, src.size) : 0;
            uint64_t rest = src.size - endBytes;
            uint64_t k = std::max<uint64_t>(1, layout.dataPackets);
            // Rounds up to as many packets as the u32 length field demands: 5 GiB needs at least
            // 2, even if the layout asks for 1.
            k = std::max<uint64_t>(k, (rest + kMaxDataPayload - 1) / kMaxDataPayload);
            uint64_t off = 0;
            if (rest > 0) {
                for (uint64_t i = 0; i < k; ++i) {
                    uint64_t n = rest / k + (i < rest % k ? 1 : 0);
                    Bytes h = pkt::header(static_cast<uint32_t>(12 + n), kData);
                    putU32(h, tid);
                    w.put(h);
                    w.putSource(src, off, n);
                    packetDone();
                    off += n;
                }
            }
            if (layout.endData) {
                Bytes h = pkt::header(static_cast<uint32_t>(12 + endBytes), kEndData);
                putU32(h, tid);
                w.put(h);
                w.putSource(src, off, endBytes);
                packetDone();
            }
        }
        w.put(pkt::operationResponse(a.responseCode, tid, a.params));
    }
    // What the Writer still holds must go out before closeAfter shuts the socket down.
    w.flush();
    if (a.closeAfter) {
        std::lock_guard<std::mutex> lk(c.sendMu);
        c.shutdownSocket();
    }
}

// Sends in pieces of the smaller of segment and drip size: 1460 and 500 give 500, and 0 for either
// sets no limit. False means the connection is gone, was cut on purpose or the drip wait was given
// up.
bool Camera::Impl::sendBytes(Conn& c, const uint8_t* p, size_t n, const Faults* f, size_t segment) {
    size_t piece = SIZE_MAX;
    if (segment > 0) piece = segment;
    if (f && f->dripBytes > 0) piece = std::min(piece, f->dripBytes);
    while (n > 0) {
        size_t k = std::min(n, piece);
        {
            // Taken anew for each piece, so the lock is free during a drip pause and
            // commandBytesSent can follow the progress.
            std::lock_guard<std::mutex> lk(c.sendMu);
            if (c.fd < 0) return false;
            bool cut = false;
            if (f && f->disconnectAfterBytes) {
                uint64_t left =
                    *f->disconnectAfterBytes > c.bytesSent ? *f->disconnectAfterBytes - c.bytesSent : 0;
                // The limit covers the whole connection, not this call. With a limit of 100, 90
                // sent and a piece of 50, 10 more go out before the shutdown. A piece that ends
                // exactly on the limit is cut too.
                if (k >= left) {
                    k = static_cast<size_t>(left);
                    cut = true;
                }
            }
            size_t sent = 0;
            while (sent < k) {
                // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise
                // SIGPIPE, which by default ends the process; this way it is an ordinary error.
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

// Returns null both when the newest command connection no longer exists and when its thread has
// finished but has not been reaped yet.
ConnPtr Camera::Impl::liveCommand() const {
    std::lock_guard<std::mutex> lk(mu_);
    ConnPtr c = lastCommand_.lock();
    return c && !c->done ? c : nullptr;
}

bool Camera::sendRawCommand(const std::vector<uint8_t>& bytes) {
    return impl_->sendOn(impl_->liveCommand(), bytes);
}

void Camera::closeCommandChannel() {
    ConnPtr c = impl_->liveCommand();
    if (!c) return;
    // Only shuts the socket down; the descriptor is closed by reapFinished, which takes the same
    // lock, so it cannot be closed during this call.
    std::lock_guard<std::mutex> lk(c->sendMu);
    c->shutdownSocket();
}

}  // namespace emu
