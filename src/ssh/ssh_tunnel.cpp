// SshClient's port-forwarding tunnel: local listeners, one direct-tcpip channel per accepted socket,
// and one thread that copies both ways with select().
#include <cerrno>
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

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Channel release

int SshClient::Core::CloseChannel(SocketChannel& record) {
    if (record.closed) return 0;
    if (!record.channel) {
        record.closed = true;
        return 0;
    }
    lib.channel_send_eof(record.channel);
    int result = 0;
    for (int attempt = 1; attempt <= kCloseAttempts; ++attempt) {
        int r = lib.channel_close(record.channel);
        if (r == 0) {
            result = 0;
            break;
        }
        if (r == kLibEagain) {
            LogWrite(logger(), D, "<CloseChannel>: libssh2_channel_close() RETRY AGAIN");
            result = 1;
            if (attempt == kCloseAttempts) {
                LogWrite(logger(), E, "<CloseChannel>: libssh2_channel_close() FAILED[RETRY MAX COUNT(%d)]",
                         kCloseAttempts);
                break;
            }
            plat::sleepMs(sshTiming().channelRetrySleepMs);
            continue;
        }
        LogWrite(logger(), E, "<CloseChannel>: libssh2_channel_close() ERROR[%d]", r);
        result = 2;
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
    if (record.socket != plat::kInvalidSocket) {
        plat::closeSocket(record.socket);
        record.socket = plat::kInvalidSocket;
    }
    int r = CloseChannel(record);
    if (r == 2) {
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
            if (record->socket != plat::kInvalidSocket) {
                plat::closeSocket(record->socket);
                record->socket = plat::kInvalidSocket;
            }
            if (CloseChannel(*record) == 2)
                FreeChannelImmediately(*record);
            else
                FreeChannelSafety(*record, false);
            record->channel = nullptr;
        }
        list->clear();
    }
    if (session) lib.session_set_blocking(session, 1);
    ts::XpSingleLock guard(&lock);
    for (auto& listen : listens) plat::closeSocket(listen->socket);
    listens.clear();
}

// ---------------------------------------------------------------------------------------------------
// Listeners and the thread

std::unique_ptr<ListenSocket> SshClient::Core::PrepareTunnelPort(const TunnelPortInfo& info) {
    LogWrite(logger(), D, "<PrepareTunnelPort>: srcHost[%s]srcPort[%u]dstHost[%s]dstPort[%u]",
             info.srcHost.c_str(), info.srcPort, info.dstHost.c_str(), info.dstPort);
    std::unique_ptr<ListenSocket> record;
    do {
        plat::Socket s = plat::tcpSocket();
        if (s == plat::kInvalidSocket) {
            LogWrite(logger(), E, "<PrepareTunnelPort>: FAILED[create socket.]");
            break;
        }
        uint32_t addr = resolveIPv4(info.srcHost.c_str());
        if (addr == 0xFFFFFFFFu) {
            LogWrite(logger(), E, "<PrepareTunnelPort>: FAILED[srcHost not resolved.] [%s]",
                     info.srcHost.c_str());
            plat::closeSocket(s);
            break;
        }
        if (!plat::bindTo(s, addr, static_cast<uint16_t>(info.srcPort))) {
            LogWrite(logger(), E, "<PrepareTunnelPort>: FAILED[bind.] [%s:%u]", info.srcHost.c_str(),
                     info.srcPort);
            plat::closeSocket(s);
            break;
        }
        if (!plat::listenOn(s, kBacklog)) {
            LogWrite(logger(), E, "<PrepareTunnelPort>: FAILED[listen.] [%s:%u]", info.srcHost.c_str(),
                     info.srcPort);
            plat::closeSocket(s);
            break;
        }
        record = std::make_unique<ListenSocket>(
            ListenSocket{s, info.srcHost, info.srcPort, info.dstHost, info.dstPort});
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
    static_assert(kBufferSize <= 65536);
    std::vector<char> bufferStore(kBufferSize, 0);
    char* buffer = bufferStore.data();
    bool retryRead = false;
    std::vector<plat::Socket> watched;
    std::vector<LibChannel*> readThisPass;
    bool readyFlags[kMaxWatched];
    watched.reserve(kMaxWatched);
    const bool traceOn = LogEnabled(logger(), T);

    auto isReady = [&](plat::Socket s) {
        for (std::size_t i = 0; i < watched.size(); ++i)
            if (watched[i] == s) return readyFlags[i];
        return false;
    };
    auto watch = [&](plat::Socket s) {
        if (s == plat::kInvalidSocket || watched.size() >= kMaxWatched) return;
        for (plat::Socket w : watched)
            if (w == s) return;
        watched.push_back(s);
    };

    for (;;) {
        if (stopFlag()) {
            LogWrite(logger(), T, "<RunTunnelCore>: leave");
            return;
        }
        watched.clear();
        {
            ts::XpSingleLock guard(&lock);
            for (auto& listen : listens) watch(listen->socket);
        }
        if (!active.empty()) watch(socket);
        for (auto& record : active) watch(record->socket);
        for (std::size_t i = 0; i < kMaxWatched; ++i) readyFlags[i] = false;

        int n = plat::waitAnyReadable(watched.data(), watched.size(), readyFlags,
                                      retryRead ? 0 : sshTiming().selectMs);
        if (n == 0 && !retryRead) continue;
        if (n < 0) {
            LogWrite(logger(), E, "<RunTunnelCore>: [ForwardSocket] FAILED[select]");
            continue;
        }

        // Accept pass.
        {
            ts::XpSingleLock guard(&lock);
            for (auto& listen : listens) {
                if (!isReady(listen->socket)) continue;
                LogWrite(logger(), T, "<RunTunnelCore>: [ListenSocket](%d)(Port:%u) accept in",
                         static_cast<int>(listen->socket), listen->srcPort);
                plat::Socket accepted = plat::acceptFrom(listen->socket);
                if (accepted == plat::kInvalidSocket) {
                    LogWrite(logger(), E, "<RunTunnelCore>: FAILED[accept.][ListenSocket](%d)(Port:%u)",
                             static_cast<int>(listen->socket), listen->srcPort);
                    return;
                }
                if (!plat::setNoDelay(accepted, true))
                    LogWrite(logger(), E,
                             "<RunTunnelCore>: [ForwardSocket](%d) FAILED[setsockopt(TCP_NODELAY).]",
                             static_cast<int>(accepted));
                if (!plat::setSendTimeout(accepted, kSendTimeoutMs))
                    LogWrite(logger(), E,
                             "<RunTunnelCore>: [ForwardSocket](%d) FAILED[setsockopt(SO_SNDTIMEO).]",
                             static_cast<int>(accepted));
                LibChannel* channel = CreateChannel(*listen);
                LogWrite(logger(), T, "<RunTunnelCore>: [ForwardSocket](%d) add. count->[%zu]",
                         static_cast<int>(accepted), active.size() + 1);
                auto record = std::make_unique<SocketChannel>();
                record->socket = accepted;
                record->channel = channel;
                active.push_back(std::move(record));
            }
        }

        // Upload pass: local to SSH.
        bool localReady = false;
        for (auto it = active.begin(); it != active.end();) {
            SocketChannel& rec = **it;
            if (!isReady(rec.socket)) {
                ++it;
                continue;
            }
            localReady = true;
            const int soc = static_cast<int>(rec.socket);
            LogWrite(logger(), T, "<RunTunnelCore>: [ForwardSocket](%d) receive in.", soc);
            plat::IoResult got = plat::recvBytes(rec.socket, buffer, kBufferSize);
            if (got.n < 0) {
                LogWrite(logger(), E,
                         "<RunTunnelCore>: [ForwardSocket](%d) len[%lld] errono(%d) FAILED[recv.]", soc,
                         got.n, errno);
                it = TryToRemoveSocketChannel(it);
                continue;
            }
            if (got.n == 0) {
                LogWrite(logger(), T, "<RunTunnelCore>: [ForwardSocket](%d) recv. client disconnected.", soc);
                it = TryToRemoveSocketChannel(it);
                continue;
            }
            // The length only: the bytes may carry secrets.
            LogWrite(logger(), T, "<RunTunnelCore>: [ForwardSocket](%d) receive. len[%lld]", soc, got.n);
            const std::ptrdiff_t total = static_cast<std::ptrdiff_t>(got.n);
            std::ptrdiff_t offset = 0;
            int counter = 0;
            while (offset < total) {
                if (traceOn)
                    LogWrite(logger(), T,
                             "<RunTunnelCore>: [Channel](Soc:%d) libssh2_channel_write in. "
                             "offset[%td]size[%td]counter[%d]",
                             soc, offset, total - offset, counter);
                if (!rec.channel) {
                    // A channel that could not be opened: the data is dropped, the read pass removes it.
                    LogWrite(logger(), E,
                             "<RunTunnelCore>: [Channel](Soc:%d) FAILED[libssh2_channel_write] size[%d]", soc,
                             -1);
                    break;
                }
                std::ptrdiff_t w = lib.channel_write_ex(rec.channel, 0, buffer + offset,
                                                        static_cast<std::size_t>(total - offset));
                if (w == kLibEagain) {
                    if (traceOn)
                        LogWrite(logger(), T,
                                 "<RunTunnelCore>: [Channel](Soc:%d) libssh2_channel_write. RETRY AGAIN",
                                 soc);
                    continue;
                }
                if (w < 0) {
                    LogWrite(logger(), E,
                             "<RunTunnelCore>: [Channel](Soc:%d) FAILED[libssh2_channel_write] size[%td]",
                             soc, w);
                    break;
                }
                if (traceOn)
                    LogWrite(logger(), T,
                             "<RunTunnelCore>: [Channel](Soc:%d) libssh2_channel_write. written[%td]", soc,
                             w);
                offset += w;
                counter += 1;
            }
            ++it;
        }

        const bool sshReady = isReady(socket);
        if (!sshReady && !localReady) {
            if (!retryRead) {
                TryToRemoveUnusedSocketChannel();
                continue;
            }
            LogWrite(logger(), T, "<RunTunnelCore>: Retry Channel Read.");
        }

        // Read pass: SSH to local.
        retryRead = false;
        readThisPass.clear();
        std::size_t index = 0;
        for (auto it = active.begin(); it != active.end();) {
            SocketChannel& rec = **it;
            const int soc = static_cast<int>(rec.socket);
            int rounds = 0;
            bool removed = false;
            std::vector<LibChannel*> snapshot = readThisPass;
            for (;;) {
                if (!rec.channel) {
                    LogWrite(
                        logger(), E,
                        "<RunTunnelCore>: [Channel](Soc:%d) FAILED[libssh2_channel_read] len[%d] errno[%d]",
                        soc, -1, 0);
                    it = TryToRemoveSocketChannel(it);
                    removed = true;
                    break;
                }
                std::ptrdiff_t got = lib.channel_read_ex_for_cbm(rec.channel, 0, buffer, kBufferSize,
                                                                 snapshot.empty() ? nullptr : snapshot.data(),
                                                                 static_cast<long long>(snapshot.size()));
                if (got == kLibEagain) break;
                if (got == kLibEagainOtherChannelReceived) {
                    if (index >= 1) {
                        LogWrite(logger(), T,
                                 "<RunTunnelCore>: [Channel](Soc:%d) libssh2_channel_read "
                                 "len[LIBSSH2_ERROR_EAGAIN_OTHER_CHANNEL_RECEIVED]",
                                 soc);
                        retryRead = true;
                    }
                    break;
                }
                if (got < 0) {
                    LogWrite(
                        logger(), E,
                        "<RunTunnelCore>: [Channel](Soc:%d) FAILED[libssh2_channel_read] len[%td] errno[%d]",
                        soc, got, errno);
                    it = TryToRemoveSocketChannel(it);
                    removed = true;
                    break;
                }
                if (got == 0) {
                    LogWrite(logger(), T,
                             "<RunTunnelCore>: [Channel](Soc:%d) libssh2_channel_read. len[0] server "
                             "disconnected.",
                             soc);
                    if (lib.channel_eof(rec.channel) != 0) {
                        LogWrite(
                            logger(), T,
                            "<RunTunnelCore>: [Channel](Soc:%d) libssh2_channel_eof. server disconnected.",
                            soc);
                        it = TryToRemoveSocketChannel(it);
                        removed = true;
                    }
                    break;
                }
                // The length only: the bytes may carry secrets.
                LogWrite(logger(), T, "<RunTunnelCore>: [Channel](Soc:%d) libssh2_channel_read. len[%td]",
                         soc, got);
                std::ptrdiff_t offset = 0;
                int counter = 0;
                while (offset < got) {
                    if (traceOn)
                        LogWrite(
                            logger(), T,
                            "<RunTunnelCore>: [ForwardSocket](%d) send in. offset[%td]size[%td]counter[%d]",
                            soc, offset, got - offset, counter);
                    plat::IoResult sent =
                        plat::sendBytes(rec.socket, buffer + offset, static_cast<std::size_t>(got - offset));
                    if (sent.n <= 0) {
                        LogWrite(logger(), E, "<RunTunnelCore>: [ForwardSocket](%d) FAILED[send.] errno[%d]",
                                 soc, errno);
                        it = TryToRemoveSocketChannel(it);
                        removed = true;
                        break;
                    }
                    offset += static_cast<std::ptrdiff_t>(sent.n);
                    counter += 1;
                }
                if (removed || stopFlag()) break;
                bool localWaiting = false;
                for (auto& other : active) {
                    char peek[kPeekSize];
                    // Non-blocking for this peek only; one call where the system allows it.
                    plat::IoResult p = plat::peekNow(other->socket, peek, sizeof peek);
                    if (p.n > 0) {
                        localWaiting = true;
                        break;
                    }
                }
                if (localWaiting) {
                    retryRead = true;
                    break;
                }
                if (++rounds >= kReadRounds) break;
            }
            if (rounds >= kReadRounds) retryRead = true;
            if (stopFlag()) break;
            if (!removed) {
                readThisPass.push_back(rec.channel);
                ++it;
            }
            index += 1;
        }
        TryToRemoveUnusedSocketChannel();
    }
}

// ---------------------------------------------------------------------------------------------------
// Client operations

int32_t SshClient::StartTunnel(const std::vector<TunnelPortInfo>& list) {
    Core& c = *core_;
    LogWrite(c.logger(), T, "<StartTunnel>: enter");
    if (!c.session) {
        LogWrite(c.logger(), E, "<StartTunnel>: FAILED[not connected.]");
        return -1;
    }
    if (c.tunnelStarted) {
        LogWrite(c.logger(), E, "<StartTunnel>: FAILED[already started tunneling.]");
        return -1;
    }
    if (list.empty()) {
        LogWrite(c.logger(), E, "<StartTunnel>: FAILED[port infos is empty.]");
        return -1;
    }
    std::vector<ListenSocket*> prepared;
    for (const TunnelPortInfo& info : list) {
        std::unique_ptr<ListenSocket> record = c.PrepareTunnelPort(info);
        if (!record) {
            LogWrite(c.logger(), E, "<StartTunnel>: FAILED[PrepareTunnelPort.]");
            // No stray listener may keep forwarding to the camera: the ones this call made go at once.
            ts::XpSingleLock guard(&c.lock);
            for (ListenSocket* earlier : prepared) {
                plat::closeSocket(earlier->socket);
                for (auto it = c.listens.begin(); it != c.listens.end(); ++it)
                    if (it->get() == earlier) {
                        c.listens.erase(it);
                        break;
                    }
            }
            LogWrite(c.logger(), T, "<StartTunnel>: leave. result[%d]", -1);
            return -1;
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
        LogWrite(c.logger(), T, "<StartTunnel>: leave. result[%d]", -1);
        return -1;
    }
    thread_ = std::move(thread);
    LogWrite(c.logger(), T, "<StartTunnel>: SUCCEEDED");
    LogWrite(c.logger(), T, "<StartTunnel>: leave. result[%d]", 0);
    return 0;
}

int32_t SshClient::StopTunnel() {
    Core& c = *core_;
    LogWrite(c.logger(), T, "<StopTunnel>: enter");
    if (!c.tunnelStarted) {
        LogWrite(c.logger(), T, "<StopTunnel>: leave");
        return 0;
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
        return 0;
    }
    c.releaseTunnelLists();
    {
        std::lock_guard<std::mutex> guard(c.mutex);
        c.stopRequested = false;
    }
    c.tunnelStarted = false;
    LogWrite(c.logger(), T, "<StopTunnel>: leave");
    return 0;
}

int32_t SshClient::ChangeDstPort(uint32_t srcPort, uint32_t dstPort) {
    Core& c = *core_;
    ts::XpSingleLock guard(&c.lock);
    for (auto& listen : c.listens) {
        if (listen->srcPort == srcPort) {
            listen->dstPort = dstPort;
            return 0;
        }
    }
    return -1;
}

}  // namespace ts::ssh
