// SshClient's port-forwarding tunnel: local listeners, one direct-tcpip channel per accepted socket,
// and one thread that copies both ways with select().
#include <cstring>

#include "platform/platform.h"
#include "ssh/ssh_client.h"
#include "ssh/ssh_client_core.h"

namespace ts::ssh {
namespace {

constexpr uint32_t E = logcat::kSshFailure;
constexpr uint32_t T = logcat::kSshProgress;
constexpr uint32_t D = logcat::kSshDetail;

constexpr std::size_t kBufferSize = 16384;
constexpr int kBacklog = 10;
constexpr std::size_t kMaxWatched = 64;
constexpr int kReadRounds = 10;
constexpr std::size_t kPeekSize = 8;
constexpr int kCloseAttempts = 10;
constexpr int kFreeAttempts = 100;
constexpr uint32_t kWaitEofGiveUp = 100;
constexpr uint32_t kSendTimeoutMs = 1000;

const char* orEmpty(const char* s) {
    return s ? s : "";
}

// One run of the tunnel thread: waits on every socket, then accepts new local connections, uploads what
// the local sockets have, and reads what the SSH channels have. Used by the tunnel thread only.
class TunnelLoop {
  public:
    explicit TunnelLoop(SshClient::Core& core);
    void run();  // until stop is asked or an accept fails

  private:
    // Watches the listeners, the SSH socket and the local sockets; false when the round has nothing to do.
    bool waitRound();
    bool acceptPass();  // false: an accept failed and the thread ends
    bool uploadPass();  // true when a local socket was ready
    void writeToChannel(SocketChannel& rec, std::ptrdiff_t total);
    void readPass();
    // Reads one channel for up to kReadRounds sends; true when the record was removed (it then points
    // after it).
    bool readChannel(ChannelList::iterator& it, std::size_t index);
    bool sendToLocal(SocketChannel& rec, std::ptrdiff_t got);
    bool localDataWaiting() const;
    bool ready(plat::Socket s) const;
    void watch(plat::Socket s);

    SshClient::Core& c_;
    std::vector<char> buffer_;
    const bool traceOn_;
    bool retryRead_ = false;
    std::vector<plat::Socket> watched_;
    bool readyFlags_[kMaxWatched] = {};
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
    lib.channel_send_eof(record.channel);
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
            plat::sleepMs(sshTiming().channelRetrySleepMs);
            continue;
        }
        LogWrite(logger(), E, "<CloseChannel>: libssh2_channel_close() ERROR[%d]", r);
        result = CloseResult::Failed;
        break;
    }
    record.closed = true;
    return result;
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
    std::unique_ptr<SocketChannel> record = std::move(*position);
    ChannelList::iterator next = active.erase(position);
    if (!ReleaseSocketChannel(*record)) {
        LogWrite(logger(), T, "<TryToRemoveSocketChannel>: try to remove unused list.");
        unused.push_back(std::move(record));
    }
    return next;  // a released record is deleted here (its socket is already closed)
}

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
            ListenSocket{std::move(s), info.srcHost, info.srcPort, info.dstHost, info.dstPort});
        LogWrite(logger(), D, "<PrepareTunnelPort>: SUCCEEDED");
    } while (false);
    LogWrite(logger(), D, "<PrepareTunnelPort>: leave");
    return record;
}

LibChannel* SshClient::Core::CreateChannel(const ListenSocket& listen) {
    LogWrite(logger(), T, "<CreateChannel>: libssh2_session_set_blocking Blocking.");
    lib.session_set_blocking(session, 1);
    LogWrite(logger(), T, "<CreateChannel>: libssh2_channel_direct_tcpip_ex in");
    LibChannel* channel =
        lib.channel_direct_tcpip_ex(session, listen.dstHost.c_str(), static_cast<int>(listen.dstPort),
                                    listen.srcHost.c_str(), static_cast<int>(listen.srcPort));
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
}

void TunnelLoop::run() {
    for (;;) {
        if (c_.stopFlag()) {
            LogWrite(c_.logger(), T, "<RunTunnelCore>: leave");
            return;
        }
        if (!waitRound()) continue;
        if (!acceptPass()) return;
        const bool localReady = uploadPass();
        if (!ready(c_.socket.get()) && !localReady) {
            if (!retryRead_) {
                c_.TryToRemoveUnusedSocketChannel();
                continue;
            }
            LogWrite(c_.logger(), T, "<RunTunnelCore>: Retry Channel Read.");
        }
        readPass();
        c_.TryToRemoveUnusedSocketChannel();
    }
}

bool TunnelLoop::ready(plat::Socket s) const {
    for (std::size_t i = 0; i < watched_.size(); ++i)
        if (watched_[i] == s) return readyFlags_[i];
    return false;
}

void TunnelLoop::watch(plat::Socket s) {
    if (s == plat::kInvalidSocket || watched_.size() >= kMaxWatched) return;
    for (plat::Socket w : watched_)
        if (w == s) return;
    watched_.push_back(s);
}

bool TunnelLoop::waitRound() {
    watched_.clear();
    {
        ts::XpSingleLock guard(&c_.lock);
        for (auto& listen : c_.listens) watch(listen->socket.get());
    }
    if (!c_.active.empty()) watch(c_.socket.get());
    for (auto& record : c_.active) watch(record->socket.get());
    for (bool& flag : readyFlags_) flag = false;

    int n = plat::waitAnyReadable(watched_.data(), watched_.size(), readyFlags_,
                                  retryRead_ ? 0 : sshTiming().selectMs);
    if (n == 0 && !retryRead_) return false;
    if (n < 0) {
        LogWrite(c_.logger(), E, "<RunTunnelCore>: [ForwardSocket] FAILED[select]");
        return false;
    }
    return true;
}

bool TunnelLoop::acceptPass() {
    ts::XpSingleLock guard(&c_.lock);
    for (auto& listen : c_.listens) {
        const plat::Socket ls = listen->socket.get();
        if (!ready(ls)) continue;
        LogWrite(c_.logger(), T, "<RunTunnelCore>: [ListenSocket](%d)(Port:%u) accept in",
                 static_cast<int>(ls), listen->srcPort);
        plat::SocketHandle accepted(plat::acceptFrom(ls));
        if (!accepted.valid()) {
            LogWrite(c_.logger(), E, "<RunTunnelCore>: FAILED[accept.][ListenSocket](%d)(Port:%u)",
                     static_cast<int>(ls), listen->srcPort);
            return false;
        }
        const int soc = static_cast<int>(accepted.get());
        if (!plat::setNoDelay(accepted.get(), true))
            LogWrite(c_.logger(), E, "<RunTunnelCore>: [ForwardSocket](%d) FAILED[setsockopt(TCP_NODELAY).]",
                     soc);
        if (!plat::setSendTimeout(accepted.get(), kSendTimeoutMs))
            LogWrite(c_.logger(), E, "<RunTunnelCore>: [ForwardSocket](%d) FAILED[setsockopt(SO_SNDTIMEO).]",
                     soc);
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
    for (auto it = c_.active.begin(); it != c_.active.end();) {
        SocketChannel& rec = **it;
        if (!ready(rec.socket.get())) {
            ++it;
            continue;
        }
        localReady = true;
        const int soc = static_cast<int>(rec.socket.get());
        LogWrite(c_.logger(), T, "<RunTunnelCore>: [ForwardSocket](%d) receive in.", soc);
        plat::IoResult got = plat::recvBytes(rec.socket.get(), buffer_.data(), kBufferSize);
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
        writeToChannel(rec, static_cast<std::ptrdiff_t>(got.n));
        ++it;
    }
    return localReady;
}

void TunnelLoop::writeToChannel(SocketChannel& rec, std::ptrdiff_t total) {
    const int soc = static_cast<int>(rec.socket.get());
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
            return;
        }
        std::ptrdiff_t w = c_.lib.channel_write_ex(rec.channel, 0, buffer_.data() + offset,
                                                   static_cast<std::size_t>(total - offset));
        if (w == kLibEagain) {
            if (traceOn_)
                LogWrite(c_.logger(), T,
                         "<RunTunnelCore>: [Channel](Soc:%d) libssh2_channel_write. RETRY AGAIN", soc);
            continue;
        }
        if (w < 0) {
            LogWrite(c_.logger(), E,
                     "<RunTunnelCore>: [Channel](Soc:%d) FAILED[libssh2_channel_write] size[%td]", soc, w);
            return;
        }
        if (traceOn_)
            LogWrite(c_.logger(), T, "<RunTunnelCore>: [Channel](Soc:%d) libssh2_channel_write. written[%td]",
                     soc, w);
        offset += w;
        counter += 1;
    }
}

void TunnelLoop::readPass() {
    retryRead_ = false;
    readThisPass_.clear();
    std::size_t index = 0;
    for (auto it = c_.active.begin(); it != c_.active.end();) {
        const bool removed = readChannel(it, index);
        if (c_.stopFlag()) break;
        if (!removed) {
            readThisPass_.push_back((*it)->channel);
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
        // The length only: the bytes may carry secrets.
        LogWrite(c_.logger(), T, "<RunTunnelCore>: [Channel](Soc:%d) libssh2_channel_read. len[%td]", soc,
                 got);
        if (!sendToLocal(rec, got)) {
            it = c_.TryToRemoveSocketChannel(it);
            return true;
        }
        if (c_.stopFlag()) return false;
        if (localDataWaiting() || ++rounds >= kReadRounds) {
            retryRead_ = true;
            return false;
        }
    }
}

bool TunnelLoop::sendToLocal(SocketChannel& rec, std::ptrdiff_t got) {
    const int soc = static_cast<int>(rec.socket.get());
    std::ptrdiff_t offset = 0;
    int counter = 0;
    while (offset < got) {
        if (traceOn_)
            LogWrite(c_.logger(), T,
                     "<RunTunnelCore>: [ForwardSocket](%d) send in. offset[%td]size[%td]counter[%d]", soc,
                     offset, got - offset, counter);
        plat::IoResult sent = plat::sendBytes(rec.socket.get(), buffer_.data() + offset,
                                              static_cast<std::size_t>(got - offset));
        if (sent.n <= 0) {
            LogWrite(c_.logger(), E, "<RunTunnelCore>: [ForwardSocket](%d) FAILED[send.] errno[%d]", soc,
                     plat::lastSocketError());
            return false;
        }
        offset += static_cast<std::ptrdiff_t>(sent.n);
        counter += 1;
    }
    return true;
}

bool TunnelLoop::localDataWaiting() const {
    for (auto& other : c_.active) {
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

int32_t SshClient::ChangeDstPort(uint32_t srcPort, uint32_t dstPort) {
    Core& c = *core_;
    ts::XpSingleLock guard(&c.lock);
    for (auto& listen : c.listens) {
        if (listen->srcPort == srcPort) {
            listen->dstPort = dstPort;
            return kSshOk;
        }
    }
    return kSshFailed;
}

}  // namespace ts::ssh
