// SshClient's port-forwarding tunnel: local listeners, one direct-tcpip channel per accepted socket,
// and one thread that copies both ways with select().
#include <cstring>

#include "platform/platform.h"
#include "ssh/ssh_client.h"
#include "ssh/ssh_client_core.h"

namespace ts::ssh {
namespace {

// Forwards local TCP connections through one SSH session. StartTunnel opens the listeners and
// starts a thread on the shared Core; that thread loops over select, accepts sockets, copies local
// bytes into their channels and copies channel bytes back. A pair that ends leaves the active
// list, and goes to the unused list if its channel cannot be released at once, where later passes
// retry it. The lock guards the listener list, which ChangeDstPort may edit while the thread runs;
// the active and unused lists belong to the thread until StopTunnel has joined it. The session
// stays non-blocking during the loop except while a channel is being opened.
constexpr uint32_t E = logcat::kSshFailure;
constexpr uint32_t T = logcat::kSshProgress;
constexpr uint32_t D = logcat::kSshDetail;

// The tunnel thread's one buffer, for both directions: each pass takes at most this much from a local
// socket or a channel, so one busy forward cannot hold the others back for long. The library file's
// extra read (libssh2_channel_read_ex_for_cbm) is always called with this size.
constexpr std::size_t kBufferSize = 16384;
constexpr int kBacklog = 10;
constexpr std::size_t kMaxWatched = 64;
constexpr std::size_t kPeekSize = 8;
constexpr int kCloseAttempts = 10;
constexpr int kFreeAttempts = 100;
// Compared with a record's own waitEofCount, which adds up over separate calls, whereas
// kFreeAttempts limits the tries within a single call.
constexpr uint32_t kWaitEofGiveUp = 100;
constexpr uint32_t kSendTimeoutMs = 1000;

const char* orEmpty(const char* s) {
    return s ? s : "";
}

// One run of the tunnel thread: waits on every socket, then accepts new local connections, uploads what
// the local sockets have, and reads what the SSH channels have. Used by the tunnel thread only.
//
// Nothing waits on one peer: a channel whose window is closed keeps the rest of its upload and its local
// socket is not read meanwhile; a local reader that is slow keeps the rest of its download and its
// channel is not read meanwhile. When the library holds part of a packet that the SSH socket did not
// take (channel data, a read's window adjust, a keep-alive), only the call that made it may go on: the
// library refuses any other send until that packet is out, and a write refused so would lose its bytes.
// The loop then waits for the socket in short slices and tries that call alone.
class TunnelLoop {
  public:
    explicit TunnelLoop(SshClient::Core& core);
    void run();  // until stop is asked or an accept fails

  private:
    // Watches the listeners, the SSH socket and the local sockets; false when the round has nothing to do.
    bool waitRound();
    uint32_t waitMs() const;
    bool acceptPass();  // false: an accept failed and the thread ends
    bool uploadPass();  // true when a local socket was read
    // Writes the record's bytes (from data, or its kept upload when data is null) to its channel; what
    // the channel does not take is kept.
    void writeToChannel(SocketChannel& rec, const char* data, std::ptrdiff_t total);
    bool finishHeldPacket();  // true once the library's partly sent packet is gone
    bool libraryHoldsPacket() const;
    void hold(SocketChannel* rec, bool byRead);
    void readPass();
    // Reads one channel for up to readRounds sends; true when the record was removed (it then points
    // after it).
    bool readChannel(ChannelList::iterator& it, std::size_t index);
    // Sends to the local socket; what it does not take is kept. False when the socket failed.
    bool sendToLocal(SocketChannel& rec, const char* data, std::ptrdiff_t len);
    bool flushDownload(SocketChannel& rec);  // false when the socket failed
    bool localDataWaiting() const;
    void keepAlive();
    void dropEverything();  // the session is dead: every forwarded socket closes
    uint8_t ready(plat::Socket s) const;
    void watch(plat::Socket s, uint8_t want);

    SshClient::Core& c_;
    std::vector<char> buffer_;
    const bool traceOn_;
    bool retryRead_ = false;
    bool readPending_ = false;  // the read pass has work that no socket shows (kept bytes, a window)
    bool tookData_ = false;     // the last read pass took data from a channel
    bool dead_ = false;         // no sign of the camera for too long: no channel is opened any more
    // The call that owns the library's partly sent packet.
    enum class Holder { None, Write, Read, KeepAlive };
    Holder holder_ = Holder::None;
    SocketChannel* held_ = nullptr;  // the channel of a write or read holder
    uint64_t lastHeard_ = 0;
    uint64_t keepAliveDueMs_ = 0;  // when the library sends its next keep-alive, as it last said
    std::vector<plat::Socket> watched_;
    uint8_t want_[kMaxWatched] = {};
    uint8_t readyFlags_[kMaxWatched] = {};
    std::vector<LibChannel*> readThisPass_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Channel release

CloseResult SshClient::Core::CloseChannel(SocketChannel& record) {
    if (record.closed) return CloseResult::Closed;
    if (!record.channel) {
        record.closed = true;
        return CloseResult::Closed;
    }
    // An EOF that the socket did not take whole must be finished by this same call, from this same place
    // (its bytes live in the library's frame), before the close or anything else can be sent.
    for (int attempt = 1;; ++attempt) {
        if (lib.channel_send_eof(record.channel) != kLibEagain || attempt == kFreeAttempts) break;
        waitToSend(sshTiming().channelRetrySleepMs);
    }
    CloseResult result = CloseResult::Closed;
    for (int attempt = 1; attempt <= kCloseAttempts; ++attempt) {
        int r = lib.channel_close(record.channel);
        if (r == 0) {
            result = CloseResult::Closed;
            break;
        }
        if (r == kLibEagain) {
            LogWrite(logger(), D, "<CloseChannel>: libssh2_channel_close() RETRY AGAIN");
            result = CloseResult::Retrying;
            if (attempt == kCloseAttempts) {
                LogWrite(logger(), E, "<CloseChannel>: libssh2_channel_close() FAILED[RETRY MAX COUNT(%d)]",
                         kCloseAttempts);
                break;
            }
            waitToSend(sshTiming().channelRetrySleepMs);
            continue;
        }
        LogWrite(logger(), E, "<CloseChannel>: libssh2_channel_close() ERROR[%d]", r);
        result = CloseResult::Failed;
        break;
    }
    record.closed = true;
    return result;
}

void SshClient::Core::waitToSend(uint32_t ms) {
    const plat::Socket s = socket.get();
    if (session && s != plat::kInvalidSocket && (lib.session_block_directions(session) & kBlockOutbound)) {
        plat::waitWritable(s, ms);
        return;
    }
    plat::sleepMs(ms);
}

bool SshClient::Core::FreeChannelSafety(SocketChannel& record, bool immediate) {
    if (!record.channel) return true;
    const int limit = immediate ? 1 : kFreeAttempts;
    bool seen = false;
    for (int attempt = 1; attempt <= limit; ++attempt) {
        record.waitEofCount += 1;
        int r = lib.channel_wait_eof(record.channel);
        if (r == 0) {
            LogWrite(logger(), D, "<FreeChannelSafety>: Response EOF. count[%u]", record.waitEofCount);
            seen = true;
            break;
        }
        if (r == kLibEagain) {
            if (record.waitEofCount >= kWaitEofGiveUp) {
                LogWrite(logger(), E,
                         "<FreeChannelSafety>: libssh2_channel_wait_eof(). give up on retrying. total wait "
                         "count[%u] ",
                         record.waitEofCount);
                seen = true;
                break;
            }
            LogWrite(logger(), D, "<FreeChannelSafety>: libssh2_channel_wait_eof(). RETRY AGAIN. count[%u]",
                     record.waitEofCount);
            if (attempt == limit) {
                LogWrite(
                    logger(), E,
                    "<FreeChannelSafety>: libssh2_channel_wait_eof(). FAILED[RETRY MAX COUNT(%d)]. count[%u]",
                    limit, record.waitEofCount);
                break;
            }
            if (!immediate) plat::sleepMs(sshTiming().channelRetrySleepMs);
            continue;
        }
        LogWrite(logger(), E, "<FreeChannelSafety>: libssh2_channel_wait_eof(). ERROR[%d] count[%u]", r,
                 record.waitEofCount);
        seen = true;
        break;
    }
    if (!immediate || seen) {
        lib.channel_wait_closed(record.channel);
        lib.channel_free(record.channel);
        record.channel = nullptr;
        return true;
    }
    return false;
}

void SshClient::Core::FreeChannelImmediately(SocketChannel& record) {
    if (!record.channel) return;
    LogWrite(logger(), D, "<FreeChannelImmediately>: ");
    lib.channel_free(record.channel);
    record.channel = nullptr;
}

bool SshClient::Core::ReleaseSocketChannel(SocketChannel& record) {
    record.socket.reset();
    if (CloseChannel(record) == CloseResult::Failed) {
        FreeChannelImmediately(record);
        return true;
    }
    return FreeChannelSafety(record, true);
}

ChannelList::iterator SshClient::Core::TryToRemoveSocketChannel(ChannelList::iterator position) {
    // Ownership is taken out before the erase, which would otherwise destroy the record while its
    // channel is still open. References to the record held by the caller must not be used after
    // this call, since it may be deleted on return.
    std::unique_ptr<SocketChannel> record = std::move(*position);
    ChannelList::iterator next = active.erase(position);
    if (!ReleaseSocketChannel(*record)) {
        LogWrite(logger(), T, "<TryToRemoveSocketChannel>: try to remove unused list.");
        // Goes to the other list, so the iterator returned into active is not affected.
        unused.push_back(std::move(record));
    }
    return next;  // a released record is deleted here (its socket is already closed)
}

// Gives each waiting record one more attempt without sleeping. A channel whose EOF stays pending
// fails once on removal and 98 more times here, and the next attempt brings its count to 100 and
// frees it.
void SshClient::Core::TryToRemoveUnusedSocketChannel() {
    if (unused.empty()) return;
    std::size_t before = unused.size();
    for (auto it = unused.begin(); it != unused.end();) {
        if (ReleaseSocketChannel(**it))
            it = unused.erase(it);
        else
            ++it;
    }
    LogWrite(logger(), T, "<TryToRemoveUnusedSocketChannel>: try to remove unused list. [%zu->%zu]", before,
             unused.size());
}

void SshClient::Core::releaseTunnelLists() {
    // Bounded attempts need a session that answers EAGAIN rather than one that waits for the server.
    if (session && (!unused.empty() || !active.empty())) lib.session_set_blocking(session, 0);
    for (ChannelList* list : {&unused, &active}) {
        for (auto& record : *list) {
            record->socket.reset();
            if (CloseChannel(*record) == CloseResult::Failed)
                FreeChannelImmediately(*record);
            else
                FreeChannelSafety(*record, false);
            record->channel = nullptr;
        }
        list->clear();
    }
    if (session) lib.session_set_blocking(session, 1);
    ts::XpSingleLock guard(&lock);
    listens.clear();
}

// ---------------------------------------------------------------------------------------------------
// Listeners and the thread

std::unique_ptr<ListenSocket> SshClient::Core::PrepareTunnelPort(const TunnelPortInfo& info) {
    LogWrite(logger(), D, "<PrepareTunnelPort>: srcHost[%s]srcPort[%u]dstHost[%s]dstPort[%u]",
             info.srcHost.c_str(), info.srcPort, info.dstHost.c_str(), info.dstPort);
    std::unique_ptr<ListenSocket> record;
    do {
        plat::SocketHandle s(plat::tcpSocket());
        if (!s.valid()) {
            LogWrite(logger(), E, "<PrepareTunnelPort>: FAILED[create socket.]");
            break;
        }
        uint32_t addr = resolveIPv4(info.srcHost.c_str());
        if (addr == 0xFFFFFFFFu) {
            LogWrite(logger(), E, "<PrepareTunnelPort>: FAILED[srcHost not resolved.] [%s]",
                     info.srcHost.c_str());
            break;
        }
        if (!plat::bindTo(s.get(), addr, static_cast<uint16_t>(info.srcPort))) {
            LogWrite(logger(), E, "<PrepareTunnelPort>: FAILED[bind.] [%s:%u]", info.srcHost.c_str(),
                     info.srcPort);
            break;
        }
        if (!plat::listenOn(s.get(), kBacklog)) {
            LogWrite(logger(), E, "<PrepareTunnelPort>: FAILED[listen.] [%s:%u]", info.srcHost.c_str(),
                     info.srcPort);
            break;
        }
        record = std::make_unique<ListenSocket>(
            ListenSocket{std::move(s), info.srcHost, info.srcPort, info.dstHost, info.dstPort, 0});
        record->boundPort = plat::localPort(record->socket.get());
        LogWrite(logger(), D, "<PrepareTunnelPort>: SUCCEEDED");
    } while (false);
    LogWrite(logger(), D, "<PrepareTunnelPort>: leave");
    return record;
}

LibChannel* SshClient::Core::CreateChannel(const ListenSocket& listen) {
    LogWrite(logger(), T, "<CreateChannel>: libssh2_session_set_blocking Blocking.");
    lib.session_set_blocking(session, 1);
    LogWrite(logger(), T, "<CreateChannel>: libssh2_channel_direct_tcpip_ex in");
    // The library's own wait inside the open sends keep-alives: one it leaves half sent no call of ours
    // can finish, and one due while the open's packet is half sent is refused and fails the open. None
    // during the open, which gives up after the keep-alive interval instead, as that wait did.
    lib.keepalive_config(session, 1, 0);
    lib.session_set_timeout(session, static_cast<long>(sshTiming().keepAliveSeconds) * 1000);
    LibChannel* channel =
        lib.channel_direct_tcpip_ex(session, listen.dstHost.c_str(), static_cast<int>(listen.dstPort),
                                    listen.srcHost.c_str(), static_cast<int>(listen.srcPort));
    lib.session_set_timeout(session, 0);
    lib.keepalive_config(session, 1, sshTiming().keepAliveSeconds);
    if (channel) {
        LogWrite(logger(), T, "<CreateChannel>: libssh2_session_set_blocking NON blocking.");
    } else {
        char* message = nullptr;
        lib.session_last_error(session, &message, nullptr, 0);
        LogWrite(logger(), E,
                 "<CreateChannel>: FAILED[libssh2_channel_direct_tcpip_ex.][(%s)] from[%s:%u] to[%s:%u]",
                 orEmpty(message), listen.srcHost.c_str(), listen.srcPort, listen.dstHost.c_str(),
                 listen.dstPort);
    }
    lib.session_set_blocking(session, 0);
    return channel;
}

// Thread body: switches the session to non-blocking for the loop and back to blocking on the way
// out, whichever way the loop ended.
void SshClient::Core::RunTunnel() {
    LogWrite(logger(), T, "<RunTunnel>: enter");
    if (session) {
        LogWrite(logger(), T, "<RunTunnel>: libssh2_session_set_blocking NON Blocking.");
        lib.session_set_blocking(session, 0);
    }
    RunTunnelCore();
    if (session) {
        LogWrite(logger(), T, "<RunTunnel>: libssh2_session_set_blocking Blocking.");
        lib.session_set_blocking(session, 1);
    }
    LogWrite(logger(), T, "<RunTunnel>: leave");
}

void SshClient::Core::RunTunnelCore() {
    LogWrite(logger(), T, "<RunTunnelCore>: enter");
    TunnelLoop(*this).run();
}

// ---------------------------------------------------------------------------------------------------
// The tunnel thread's loop: one wait on every socket, then the accept, upload and read passes.

TunnelLoop::TunnelLoop(SshClient::Core& core)
    : c_(core), buffer_(kBufferSize, 0), traceOn_(LogEnabled(core.logger(), T)) {
    static_assert(kBufferSize <= 65536);
    watched_.reserve(kMaxWatched);
    lastHeard_ = plat::monotonicMs();
}

void TunnelLoop::run() {
    for (;;) {
        if (c_.stopFlag()) {
            LogWrite(c_.logger(), T, "<RunTunnelCore>: leave");
            return;
        }
        const bool work = waitRound();
        keepAlive();
        if (!work) continue;
        if (holder_ != Holder::None && !finishHeldPacket()) continue;
        if (!acceptPass()) return;
        const bool localReady = uploadPass();
        if (holder_ != Holder::None) continue;
        if (!(ready(c_.socket.get()) & plat::kWaitRead) && !localReady && !readPending_) {
            if (!retryRead_) {
                c_.TryToRemoveUnusedSocketChannel();
                continue;
            }
            LogWrite(c_.logger(), T, "<RunTunnelCore>: Retry Channel Read.");
        }
        readPass();
        // The camera's server may hold a frame's last segment until this side acknowledges the one
        // before it, and the kernel leaves quick-ACK mode after a few segments.
        if (tookData_ && sshTiming().quickAckRearm) plat::rearmQuickAck(c_.socket.get());
        c_.TryToRemoveUnusedSocketChannel();
    }
}

uint8_t TunnelLoop::ready(plat::Socket s) const {
    for (std::size_t i = 0; i < watched_.size(); ++i)
        if (watched_[i] == s) return readyFlags_[i];
    return 0;
}

void TunnelLoop::watch(plat::Socket s, uint8_t want) {
    if (s == plat::kInvalidSocket || want == 0 || watched_.size() >= kMaxWatched) return;
    for (std::size_t i = 0; i < watched_.size(); ++i)
        if (watched_[i] == s) {
            want_[i] |= want;
            return;
        }
    want_[watched_.size()] = want;
    watched_.push_back(s);
}

uint32_t TunnelLoop::waitMs() const {
    if (retryRead_) return 0;
    if (holder_ != Holder::None) return sshTiming().uploadSliceMs;
    for (auto& record : c_.active)
        if (record->uploadPending()) return sshTiming().uploadSliceMs;
    return sshTiming().selectMs;
}

bool TunnelLoop::waitRound() {
    watched_.clear();
    const plat::Socket ssh = c_.socket.get();
    bool windowWait = false;
    if (holder_ == Holder::KeepAlive) {
        // Nothing can go on before the keep-alive's next interval, which finishes its packet.
        plat::sleepMs(sshTiming().uploadSliceMs);
        return true;
    }
    if (holder_ != Holder::None) {
        // Only the SSH socket matters until the library's packet is out, in the directions it asks for.
        const int dirs = c_.lib.session_block_directions(c_.session);
        watch(ssh, static_cast<uint8_t>(((dirs & kBlockInbound) ? plat::kWaitRead : 0) |
                                        ((dirs & kBlockOutbound) ? plat::kWaitWrite : 0)));
    } else {
        {
            ts::XpSingleLock guard(&c_.lock);
            for (auto& listen : c_.listens) watch(listen->socket.get(), plat::kWaitRead);
        }
        if (!c_.active.empty() && !dead_) watch(ssh, plat::kWaitRead);
        for (auto& record : c_.active) {
            windowWait = windowWait || record->uploadPending();
            watch(record->socket.get(),
                  static_cast<uint8_t>((record->uploadPending() ? 0 : plat::kWaitRead) |
                                       (record->downloadPending() ? plat::kWaitWrite : 0)));
        }
    }
    int n = plat::waitSockets(watched_.data(), want_, readyFlags_, watched_.size(), waitMs());
    if (n < 0) {
        LogWrite(c_.logger(), E, "<RunTunnelCore>: [ForwardSocket] FAILED[select]");
        return false;
    }
    if (ready(ssh) & plat::kWaitRead) lastHeard_ = plat::monotonicMs();
    readPending_ = windowWait;
    for (auto& record : c_.active)
        if (record->downloadPending() && (ready(record->socket.get()) & plat::kWaitWrite))
            readPending_ = true;
    return n > 0 || retryRead_ || holder_ != Holder::None || windowWait;
}

void TunnelLoop::keepAlive() {
    if (dead_ || !c_.session) return;
    const uint64_t now = plat::monotonicMs();
    if (c_.active.empty()) {
        lastHeard_ = now;  // no channel reads the socket: its silence says nothing
        return;
    }
    if (now - lastHeard_ >= sshTiming().silenceMs) {
        LogWrite(c_.logger(), E, "<RunTunnelCore>: FAILED[keepalive.] nothing heard for [%llu] ms",
                 static_cast<unsigned long long>(now - lastHeard_));
        dead_ = true;
        dropEverything();
        return;
    }
    // Any other send would be refused while the library holds part of a packet. A keep-alive's own
    // packet is finished by this same call (its bytes live in the library's frame, so it must be called
    // from here each time), which sends again only once the interval is up.
    if (holder_ != Holder::None && holder_ != Holder::KeepAlive) return;
    // A keep-alive goes out only when the socket takes more, so that it is rarely left half sent.
    if (now >= keepAliveDueMs_ && plat::waitWritable(c_.socket.get(), 0) <= 0) return;
    int next = 0;
    c_.lib.keepalive_send(c_.session, &next);
    keepAliveDueMs_ = now + (next > 0 ? static_cast<uint64_t>(next) * 1000 : 100);
    holder_ = libraryHoldsPacket() ? Holder::KeepAlive : Holder::None;
}

bool TunnelLoop::libraryHoldsPacket() const {
    return (c_.lib.session_block_directions(c_.session) & kBlockOutbound) != 0;
}

void TunnelLoop::hold(SocketChannel* rec, bool byRead) {
    holder_ = byRead ? Holder::Read : Holder::Write;
    held_ = rec;
}

void TunnelLoop::dropEverything() {
    // The local ends first, so that everyone behind them learns at once; the channels go after.
    for (auto& record : c_.active) record->socket.reset();
    holder_ = Holder::None;
    held_ = nullptr;
    for (auto it = c_.active.begin(); it != c_.active.end();) it = c_.TryToRemoveSocketChannel(it);
}

bool TunnelLoop::acceptPass() {
    ts::XpSingleLock guard(&c_.lock);
    for (auto& listen : c_.listens) {
        const plat::Socket ls = listen->socket.get();
        if (!(ready(ls) & plat::kWaitRead)) continue;
        LogWrite(c_.logger(), T, "<RunTunnelCore>: [ListenSocket](%d)(Port:%u) accept in",
                 static_cast<int>(ls), listen->srcPort);
        plat::SocketHandle accepted(plat::acceptFrom(ls));
        if (!accepted.valid()) {
            LogWrite(c_.logger(), E, "<RunTunnelCore>: FAILED[accept.][ListenSocket](%d)(Port:%u)",
                     static_cast<int>(ls), listen->srcPort);
            return false;
        }
        const int soc = static_cast<int>(accepted.get());
        if (dead_) {
            // A channel open would wait for a server that no longer answers.
            LogWrite(c_.logger(), E, "<RunTunnelCore>: [ForwardSocket](%d) FAILED[session lost.]", soc);
            continue;
        }
        if (sshTiming().localNoDelay && !plat::setNoDelay(accepted.get(), true))
            LogWrite(c_.logger(), E, "<RunTunnelCore>: [ForwardSocket](%d) FAILED[setsockopt(TCP_NODELAY).]",
                     soc);
        if (!plat::setSendTimeout(accepted.get(), kSendTimeoutMs))
            LogWrite(c_.logger(), E, "<RunTunnelCore>: [ForwardSocket](%d) FAILED[setsockopt(SO_SNDTIMEO).]",
                     soc);
        // A local reader that is slow keeps its bytes here instead of holding the thread.
        plat::setNonBlocking(accepted.get(), true);
        LibChannel* channel = c_.CreateChannel(*listen);
        LogWrite(c_.logger(), T, "<RunTunnelCore>: [ForwardSocket](%d) add. count->[%zu]", soc,
                 c_.active.size() + 1);
        auto record = std::make_unique<SocketChannel>();
        record->socket = std::move(accepted);
        record->channel = channel;
        c_.active.push_back(std::move(record));
    }
    return true;
}

bool TunnelLoop::uploadPass() {
    bool localReady = false;
    for (auto it = c_.active.begin(); it != c_.active.end() && holder_ == Holder::None;) {
        SocketChannel& rec = **it;
        if (rec.uploadPending()) {
            writeToChannel(rec, nullptr, 0);
            ++it;
            continue;
        }
        if (!(ready(rec.socket.get()) & plat::kWaitRead)) {
            ++it;
            continue;
        }
        localReady = true;
        const int soc = static_cast<int>(rec.socket.get());
        LogWrite(c_.logger(), T, "<RunTunnelCore>: [ForwardSocket](%d) receive in.", soc);
        plat::IoResult got = plat::recvBytes(rec.socket.get(), buffer_.data(), kBufferSize);
        if (got.n < 0 && got.err == plat::NetError::WouldBlock) {
            ++it;  // woken without data after all
            continue;
        }
        if (got.n < 0) {
            LogWrite(c_.logger(), E,
                     "<RunTunnelCore>: [ForwardSocket](%d) len[%lld] errono(%d) FAILED[recv.]", soc, got.n,
                     plat::lastSocketError());
            it = c_.TryToRemoveSocketChannel(it);
            continue;
        }
        if (got.n == 0) {
            LogWrite(c_.logger(), T, "<RunTunnelCore>: [ForwardSocket](%d) recv. client disconnected.", soc);
            it = c_.TryToRemoveSocketChannel(it);
            continue;
        }
        // The length only: the bytes may carry secrets.
        LogWrite(c_.logger(), T, "<RunTunnelCore>: [ForwardSocket](%d) receive. len[%lld]", soc, got.n);
        writeToChannel(rec, buffer_.data(), static_cast<std::ptrdiff_t>(got.n));
        ++it;
    }
    return localReady;
}

void TunnelLoop::writeToChannel(SocketChannel& rec, const char* data, std::ptrdiff_t total) {
    const int soc = static_cast<int>(rec.socket.get());
    const bool kept = data == nullptr;  // the bytes are the record's kept upload
    if (kept) {
        data = rec.upload.data() + rec.uploadDone;
        total = static_cast<std::ptrdiff_t>(rec.upload.size() - rec.uploadDone);
    }
    std::ptrdiff_t offset = 0;
    int counter = 0;
    while (offset < total) {
        if (traceOn_)
            LogWrite(c_.logger(), T,
                     "<RunTunnelCore>: [Channel](Soc:%d) libssh2_channel_write in. "
                     "offset[%td]size[%td]counter[%d]",
                     soc, offset, total - offset, counter);
        if (!rec.channel) {
            // A channel that could not be opened: the data is dropped, the read pass removes it.
            LogWrite(c_.logger(), E,
                     "<RunTunnelCore>: [Channel](Soc:%d) FAILED[libssh2_channel_write] size[%d]", soc, -1);
            break;
        }
        std::ptrdiff_t w =
            c_.lib.channel_write_ex(rec.channel, 0, data + offset, static_cast<std::size_t>(total - offset));
        // Refused because the library holds another call's packet: nothing of these bytes went out.
        if (w == kLibEagain || w == 0 || w == kLibBadUse) {
            if (traceOn_)
                LogWrite(c_.logger(), T,
                         "<RunTunnelCore>: [Channel](Soc:%d) libssh2_channel_write. RETRY AGAIN", soc);
            // Kept for a later round; the loop waits for the SSH socket meanwhile instead of writing again.
            if (kept) {
                rec.uploadDone += static_cast<std::size_t>(offset);
            } else {
                rec.upload.assign(data + offset, data + total);
                rec.uploadDone = 0;
            }
            if (w != kLibBadUse && libraryHoldsPacket()) hold(&rec, false);
            return;
        }
        if (w < 0) {
            LogWrite(c_.logger(), E,
                     "<RunTunnelCore>: [Channel](Soc:%d) FAILED[libssh2_channel_write] size[%td]", soc, w);
            break;
        }
        if (traceOn_)
            LogWrite(c_.logger(), T, "<RunTunnelCore>: [Channel](Soc:%d) libssh2_channel_write. written[%td]",
                     soc, w);
        offset += w;
        counter += 1;
        lastHeard_ = plat::monotonicMs();  // the camera's window let it through
    }
    rec.upload.clear();
    rec.uploadDone = 0;
}

bool TunnelLoop::finishHeldPacket() {
    const Holder holder = holder_;
    SocketChannel* rec = held_;
    if (holder == Holder::KeepAlive) return false;  // keepAlive() finishes it
    holder_ = Holder::None;
    held_ = nullptr;
    if (holder == Holder::Write) {
        writeToChannel(*rec, nullptr, 0);
    } else {
        for (auto it = c_.active.begin(); it != c_.active.end(); ++it) {
            if (it->get() != rec) continue;
            readThisPass_.clear();
            readChannel(it, 0);
            break;
        }
    }
    return holder_ == Holder::None;
}

void TunnelLoop::readPass() {
    retryRead_ = false;
    tookData_ = false;
    readThisPass_.clear();
    std::size_t index = 0;
    for (auto it = c_.active.begin(); it != c_.active.end();) {
        SocketChannel& rec = **it;
        bool removed = false;
        bool read = false;
        if (rec.downloadPending() && !flushDownload(rec)) {
            it = c_.TryToRemoveSocketChannel(it);
            removed = true;
        } else if (!rec.downloadPending()) {
            removed = readChannel(it, index);
            read = true;
        }
        if (c_.stopFlag() || holder_ != Holder::None) break;
        if (!removed) {
            // Only channels read in this pass: one left unread for its slow reader must not call for more.
            if (read) readThisPass_.push_back((*it)->channel);
            ++it;
        }
        index += 1;
    }
}

bool TunnelLoop::readChannel(ChannelList::iterator& it, std::size_t index) {
    SocketChannel& rec = **it;
    const int soc = static_cast<int>(rec.socket.get());
    // The channels read before this one in the pass: the library tells when one of them got data meanwhile.
    std::vector<LibChannel*>& earlier = readThisPass_;
    for (int rounds = 0;;) {
        if (!rec.channel) {
            LogWrite(c_.logger(), E,
                     "<RunTunnelCore>: [Channel](Soc:%d) FAILED[libssh2_channel_read] len[%d] errno[%d]", soc,
                     -1, 0);
            it = c_.TryToRemoveSocketChannel(it);
            return true;
        }
        std::ptrdiff_t got = c_.lib.channel_read_ex_for_cbm(rec.channel, 0, buffer_.data(), kBufferSize,
                                                            earlier.empty() ? nullptr : earlier.data(),
                                                            static_cast<long long>(earlier.size()));
        // The read's window adjust may be what the socket did not take whole.
        if ((got == kLibEagain || got == kLibEagainOtherChannelReceived) && libraryHoldsPacket()) {
            hold(&rec, true);
            return false;
        }
        if (got == kLibEagain) return false;
        if (got == kLibEagainOtherChannelReceived) {
            if (index >= 1) {
                LogWrite(c_.logger(), T,
                         "<RunTunnelCore>: [Channel](Soc:%d) libssh2_channel_read "
                         "len[LIBSSH2_ERROR_EAGAIN_OTHER_CHANNEL_RECEIVED]",
                         soc);
                retryRead_ = true;
            }
            return false;
        }
        if (got < 0) {
            LogWrite(c_.logger(), E,
                     "<RunTunnelCore>: [Channel](Soc:%d) FAILED[libssh2_channel_read] len[%td] errno[%d]",
                     soc, got, plat::lastSocketError());
            it = c_.TryToRemoveSocketChannel(it);
            return true;
        }
        if (got == 0) {
            LogWrite(c_.logger(), T,
                     "<RunTunnelCore>: [Channel](Soc:%d) libssh2_channel_read. len[0] server disconnected.",
                     soc);
            if (c_.lib.channel_eof(rec.channel) == 0) return false;
            LogWrite(c_.logger(), T,
                     "<RunTunnelCore>: [Channel](Soc:%d) libssh2_channel_eof. server disconnected.", soc);
            it = c_.TryToRemoveSocketChannel(it);
            return true;
        }
        tookData_ = true;
        lastHeard_ = plat::monotonicMs();
        // The length only: the bytes may carry secrets.
        LogWrite(c_.logger(), T, "<RunTunnelCore>: [Channel](Soc:%d) libssh2_channel_read. len[%td]", soc,
                 got);
        if (!sendToLocal(rec, buffer_.data(), got)) {
            it = c_.TryToRemoveSocketChannel(it);
            return true;
        }
        if (rec.downloadPending()) return false;  // its reader is slow: the others go on
        if (c_.stopFlag()) return false;
        if (localDataWaiting() || ++rounds >= sshTiming().readRounds) {
            retryRead_ = true;
            return false;
        }
    }
}

bool TunnelLoop::sendToLocal(SocketChannel& rec, const char* data, std::ptrdiff_t len) {
    const int soc = static_cast<int>(rec.socket.get());
    std::ptrdiff_t offset = 0;
    int counter = 0;
    while (offset < len) {
        if (traceOn_)
            LogWrite(c_.logger(), T,
                     "<RunTunnelCore>: [ForwardSocket](%d) send in. offset[%td]size[%td]counter[%d]", soc,
                     offset, len - offset, counter);
        plat::IoResult sent =
            plat::sendBytes(rec.socket.get(), data + offset, static_cast<std::size_t>(len - offset));
        if (sent.n < 0 && (sent.err == plat::NetError::WouldBlock || sent.err == plat::NetError::TimedOut)) {
            // The local reader is full: the rest waits here, and this channel is not read until it is gone.
            if (data != rec.download.data() + rec.downloadDone) {
                rec.download.assign(data + offset, data + len);
                rec.downloadDone = 0;
            } else {
                rec.downloadDone += static_cast<std::size_t>(offset);
            }
            return true;
        }
        if (sent.n <= 0) {
            LogWrite(c_.logger(), E, "<RunTunnelCore>: [ForwardSocket](%d) FAILED[send.] errno[%d]", soc,
                     plat::lastSocketError());
            return false;
        }
        offset += static_cast<std::ptrdiff_t>(sent.n);
        counter += 1;
    }
    if (data == rec.download.data() + rec.downloadDone) {
        rec.download.clear();
        rec.downloadDone = 0;
    }
    return true;
}

bool TunnelLoop::flushDownload(SocketChannel& rec) {
    return sendToLocal(rec, rec.download.data() + rec.downloadDone,
                       static_cast<std::ptrdiff_t>(rec.download.size() - rec.downloadDone));
}

bool TunnelLoop::localDataWaiting() const {
    for (auto& other : c_.active) {
        if (other->uploadPending()) continue;  // not read until its channel takes what it holds
        char peek[kPeekSize];
        // Non-blocking for this peek only; one call where the system allows it.
        if (plat::peekNow(other->socket.get(), peek, sizeof peek).n > 0) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------
// Client operations

int32_t SshClient::StartTunnel(const std::vector<TunnelPortInfo>& list) {
    Core& c = *core_;
    LogWrite(c.logger(), T, "<StartTunnel>: enter");
    if (!c.session) {
        LogWrite(c.logger(), E, "<StartTunnel>: FAILED[not connected.]");
        return kSshFailed;
    }
    if (c.tunnelStarted) {
        LogWrite(c.logger(), E, "<StartTunnel>: FAILED[already started tunneling.]");
        return kSshFailed;
    }
    if (list.empty()) {
        LogWrite(c.logger(), E, "<StartTunnel>: FAILED[port infos is empty.]");
        return kSshFailed;
    }
    std::vector<ListenSocket*> prepared;
    for (const TunnelPortInfo& info : list) {
        std::unique_ptr<ListenSocket> record = c.PrepareTunnelPort(info);
        if (!record) {
            LogWrite(c.logger(), E, "<StartTunnel>: FAILED[PrepareTunnelPort.]");
            // No stray listener may keep forwarding to the camera: the ones this call made go at once.
            ts::XpSingleLock guard(&c.lock);
            for (ListenSocket* earlier : prepared) {
                for (auto it = c.listens.begin(); it != c.listens.end(); ++it)
                    if (it->get() == earlier) {
                        c.listens.erase(it);
                        break;
                    }
            }
            LogWrite(c.logger(), T, "<StartTunnel>: leave. result[%d]", kSshFailed);
            return kSshFailed;
        }
        prepared.push_back(record.get());
        ts::XpSingleLock guard(&c.lock);
        c.listens.push_back(std::move(record));
    }
    c.tunnelStarted = true;
    auto thread = std::make_unique<plat::Thread>();
    std::shared_ptr<Core> shared = core_;
    if (!thread->start([shared]() { shared->RunTunnel(); })) {
        c.tunnelStarted = false;
        LogWrite(c.logger(), T, "<StartTunnel>: leave. result[%d]", kSshFailed);
        return kSshFailed;
    }
    thread_ = std::move(thread);
    LogWrite(c.logger(), T, "<StartTunnel>: SUCCEEDED");
    LogWrite(c.logger(), T, "<StartTunnel>: leave. result[%d]", kSshOk);
    return kSshOk;
}

int32_t SshClient::StopTunnel() {
    Core& c = *core_;
    LogWrite(c.logger(), T, "<StopTunnel>: enter");
    if (!c.tunnelStarted) {
        LogWrite(c.logger(), T, "<StopTunnel>: leave");
        return kSshOk;
    }
    LogWrite(c.logger(), T, "<StopTunnel>: quit tunnel thread.");
    {
        std::lock_guard<std::mutex> guard(c.mutex);
        c.stopRequested = true;
    }
    bool ended = true;
    if (thread_) {
        const SshTiming& t = sshTiming();
        const uint64_t start = plat::monotonicMs();
        ended = false;
        for (;;) {
            if (thread_->join(t.stopSliceMs)) {
                ended = true;
                break;
            }
            if (plat::monotonicMs() - start >= t.stopWaitMs) break;
        }
        thread_.reset();
    }
    if (!ended) {
        // The thread still runs and may use the lists, the session, the SSH socket, the module and the
        // lock: they stay with it, and it frees them when it ends. This client starts afresh.
        LogWrite(c.logger(), E, "<StopTunnel>: tunnel thread still running; its resources stay with it.");
        LogTarget log = c.log;
        const std::atomic<bool>* cancel = c.cancel;
        core_ = std::make_shared<Core>(&log);
        core_->cancel = cancel;
        LogWrite(core_->logger(), T, "<StopTunnel>: leave");
        return kSshOk;
    }
    c.releaseTunnelLists();
    {
        std::lock_guard<std::mutex> guard(c.mutex);
        c.stopRequested = false;
    }
    c.tunnelStarted = false;
    LogWrite(c.logger(), T, "<StopTunnel>: leave");
    return kSshOk;
}

std::vector<uint16_t> SshClient::boundPorts() const {
    ts::XpSingleLock guard(&core_->lock);
    std::vector<uint16_t> ports;
    for (auto& listen : core_->listens) ports.push_back(listen->boundPort);
    return ports;
}

int32_t SshClient::ChangeDstPort(uint32_t srcPort, uint32_t dstPort) {
    Core& c = *core_;
    ts::XpSingleLock guard(&c.lock);
    for (auto& listen : c.listens) {
        // The caller holds the port as bound, 16 bits.
        if (listen->boundPort == srcPort) {
            listen->dstPort = dstPort;
            return kSshOk;
        }
    }
    return kSshFailed;
}

}  // namespace ts::ssh
