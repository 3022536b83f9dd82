// libssh server side of the emulated camera. One thread accepts; one thread per session runs the key
// exchange, the log-in and then an event loop that carries every direct-tcpip channel.
#include "emulator/ssh_server.h"

#include "emulator/camera.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

namespace emu {
namespace {

// Packs three bytes into 24 bits and emits four characters of six bits each, with '=' for missing
// bytes. The single byte 0x4D gives v = 0x4D0000, indexes 19 and 16, and so "TQ==". Empty input
// gives an empty string.
std::string base64(const unsigned char* data, size_t len) {
    static const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < len; i += 3) {
        uint32_t v = uint32_t(data[i]) << 16;
        if (i + 1 < len) v |= uint32_t(data[i + 1]) << 8;
        if (i + 2 < len) v |= data[i + 2];
        out += kAlpha[(v >> 18) & 63];
        out += kAlpha[(v >> 12) & 63];
        out += i + 1 < len ? kAlpha[(v >> 6) & 63] : '=';
        out += i + 2 < len ? kAlpha[v & 63] : '=';
    }
    return out;
}

// Repeats until everything is out, because send() may take only part of the data. It sets *failed
// on error and never clears it, so the caller must start it at false.
void sendAllFd(int fd, const char* data, size_t len, bool* failed) {
    while (len > 0) {
        ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *failed = true;
            return;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

}  // namespace

// Ties one accepted channel to its TCP connection to the camera. libssh holds raw pointers to this
// object, as callback user data and as event user data, so it must stay at one address until both
// registrations are removed.
struct Forward {
    ssh_channel channel = nullptr;
    int fd = -1;
    bool inEvent = false;       // fd is watched by the session's event
    bool fdEof = false;         // the camera side has closed
    bool channelDone = false;   // the client sent EOF or close, or a send to the camera failed
    bool remoteClosed = false;  // the client closed the channel
    bool closeNow = false;      // the server closes this channel
    uint64_t sent = 0;          // bytes sent to the client
    ssh_channel_callbacks_struct callbacks{};
    struct SessionState* state = nullptr;
};

// Lives on the stack of run() and borrows its pointers. Only the session's own thread touches it,
// the libssh callbacks included, so it needs no lock.
struct SessionState {
    SshServer* server = nullptr;
    const SshServerConfig* config = nullptr;
    ssh_session session = nullptr;
    ssh_event event = nullptr;
    std::list<std::unique_ptr<Forward>> forwards;
    uint64_t sentTotal = 0;  // bytes all channels sent to the client
    bool reset = false;      // resetAfterBytes reached
};

// The mutex guards sessions and openFds. The atomics carry requests from other threads, which the
// session loops pick up between polls.
struct SshServer::Impl {
    ssh_bind bind = nullptr;
    ssh_key hostKey = nullptr;
    int listenFd = -1;
    std::atomic<bool> stopping{false};
    std::atomic<uint32_t> closeGeneration{0};
    std::atomic<bool> frozen{false};
    std::thread acceptThread;
    std::mutex mutex;
    std::list<std::thread> sessions;
    std::vector<int> openFds;  // raw connections, shut down at stop
};

struct SshSessionRunner {
    // Runs inside ssh_event_dopoll(). The send blocks, so a camera side that stops reading holds
    // up all channels of this session. Returning the full length, even after a failed send, tells
    // libssh the data is consumed.
    static int onChannelData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* user) {
        auto* fw = static_cast<Forward*>(user);
        bool failed = false;
        sendAllFd(fw->fd, static_cast<const char*>(data), len, &failed);
        if (failed) fw->channelDone = true;
        return static_cast<int>(len);
    }
    // Passes on a half close: the camera sees the end of input but can still send, and the forward
    // lives on until the camera side ends or the channel closes.
    static void onChannelEof(ssh_session, ssh_channel, void* user) {
        auto* fw = static_cast<Forward*>(user);
        if (fw->fd >= 0) ::shutdown(fw->fd, SHUT_WR);
        fw->channelDone = true;
    }
    // Only sets a flag, since libssh is still working with the channel here; the loop in run()
    // frees it after the poll returns.
    static void onChannelClose(ssh_session, ssh_channel, void* user) {
        static_cast<Forward*>(user)->remoteClosed = true;
    }

    // Moves one chunk from the camera to the client. It sets flags and leaves closing to run(),
    // because removing the descriptor or freeing the forward here would happen in the middle of
    // the event's own poll.
    static int onCameraReadable(socket_t fd, int revents, void* user) {
        auto* fw = static_cast<Forward*>(user);
        if (!(revents & (POLLIN | POLLHUP | POLLERR))) return 0;
        uint32_t window = ssh_channel_window_size(fw->channel);
        if (window == 0) return 0;  // paused below until the client opens its window
        char buf[65536];
        // Never reads more than the client's window allows, so the write below need not wait for
        // the window to grow.
        size_t want = std::min<size_t>(sizeof buf, window);
        const SshServerConfig& cfg = *fw->state->config;
        // Cuts the read so that the channel carries exactly the configured number of bytes. With a
        // limit of 100000 and 65536 already sent, at most 34464 are read, and closeNow is set once
        // they are written.
        if (cfg.closeChannelAfterBytes)
            want = std::min<uint64_t>(want, cfg.closeChannelAfterBytes - fw->sent);
        ssize_t n = ::recv(fd, buf, want, 0);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
            // An orderly end and a hard error are treated alike: the channel gets an EOF and is
            // closed.
            fw->fdEof = true;
            return 0;
        }
        // Linux does not keep quick-ack mode on for good, so it is requested again after each
        // read.
        if (cfg.quickAckForwards) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        }
        ssh_channel_write(fw->channel, buf, static_cast<uint32_t>(n));
        fw->sent += static_cast<uint64_t>(n);
        fw->state->sentTotal += static_cast<uint64_t>(n);
        // Counts the bytes of all channels in the session. The read is not cut to this limit, so
        // the total may pass it before the reset.
        if (cfg.resetAfterBytes && fw->state->sentTotal >= cfg.resetAfterBytes) fw->state->reset = true;
        if (cfg.closeChannelAfterBytes && fw->sent >= cfg.closeChannelAfterBytes) fw->closeNow = true;
        return 0;
    }

    // Handles requests to open a direct-tcpip channel once the client is logged in. Returning 0
    // tells libssh the message is dealt with, and 1 leaves it to libssh.
    static int onMessage(ssh_session, ssh_message msg, void* user) {
        auto* st = static_cast<SessionState*>(user);
        if (ssh_message_type(msg) != SSH_REQUEST_CHANNEL_OPEN ||
            ssh_message_subtype(msg) != SSH_CHANNEL_DIRECT_TCPIP)
            return 1;  // libssh answers with its default
        SshChannelRequest req;
        const char* host = ssh_message_channel_request_open_destination(msg);
        req.host = host ? host : "";
        req.port = static_cast<uint16_t>(ssh_message_channel_request_open_destination_port(msg));
        const SshServerConfig& cfg = *st->config;
        // Notes the outcome once per request, refused and ignored ones included. The lock is
        // needed because channelRequests() reads the list from other threads.
        auto record = [&](bool accepted) {
            req.accepted = accepted;
            std::lock_guard<std::mutex> lock(st->server->requestsMutex_);
            st->server->requests_.push_back(req);
        };
        if (cfg.ignoreChannelOpens) {
            record(false);
            return 0;  // handled: never answered
        }
        // The client must name the loopback host, as if the tunnel ended on the camera itself. The
        // connection then goes to cameraAddress: a request for localhost:8080 connects to
        // cameraAddress:8080.
        bool allowed = !cfg.refuseChannels && (req.host == "localhost" || req.host == "127.0.0.1");
        // A portAllowed function takes precedence over the cameraPorts list. With neither set, any
        // port passes.
        if (allowed && cfg.portAllowed) {
            allowed = cfg.portAllowed(req.port);
        } else if (allowed && !cfg.cameraPorts.empty()) {
            allowed = false;
            for (uint16_t p : cfg.cameraPorts) allowed = allowed || p == req.port;
        }
        int fd = -1;
        if (allowed) {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(req.port);
            sa.sin_addr.s_addr = cfg.cameraAddress;
            // Connects before answering, so that a closed camera port reaches the client as a
            // refused channel rather than as an open one that ends at once. The connect blocks the
            // session meanwhile.
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
                if (fd >= 0) ::close(fd);
                fd = -1;
                allowed = false;
            }
        }
        if (!allowed) {
            record(false);
            ssh_message_reply_default(msg);
            return 0;
        }
        // Sends small requests at once instead of letting the kernel gather them.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ssh_channel channel = ssh_message_channel_request_open_reply_accept(msg);
        if (!channel) {
            ::close(fd);
            record(false);
            return 0;
        }
        auto fw = std::make_unique<Forward>();
        fw->channel = channel;
        fw->fd = fd;
        fw->state = st;
        // The address stays valid when the unique_ptr moves into the list, because only the
        // pointer moves.
        fw->callbacks.userdata = fw.get();
        fw->callbacks.channel_data_function = onChannelData;
        fw->callbacks.channel_eof_function = onChannelEof;
        fw->callbacks.channel_close_function = onChannelClose;
        // Stores the structure's size, which libssh checks, so this must come before the callbacks
        // are registered.
        ssh_callbacks_init(&fw->callbacks);
        ssh_set_channel_callbacks(channel, &fw->callbacks);
        record(true);
        // Matched by a decrement at both places in run() where a forward is torn down.
        st->server->openChannels_++;
        st->forwards.push_back(std::move(fw));
        return 0;
    }

    // Keyboard-interactive (or password) log-in in blocking mode. True once the client is in.
    static bool login(SshServer& server, SshServer::Impl& impl, const SshServerConfig& cfg,
                      ssh_session session) {
        const bool passwordOnly = cfg.login == SshServerConfig::Login::PasswordOnly;
        // Offers the client only the one method this configuration accepts.
        ssh_set_auth_methods(session, passwordOnly ? SSH_AUTH_METHOD_PASSWORD : SSH_AUTH_METHOD_INTERACTIVE);
        std::string kbdintUser;  // an answer to the prompts carries no user name of its own
        for (;;) {
            ssh_message msg = ssh_message_get(session);
            // No message means the connection has ended, for example because stop() or
            // closeSessions() shut the socket down.
            if (!msg) return false;
            bool ok = false;
            // Counts messages, not attempts: a keyboard-interactive log-in takes at least two, the
            // request and the answer to its prompts.
            if (ssh_message_type(msg) == SSH_REQUEST_AUTH) server.logInRequests_++;
            if (ssh_message_type(msg) == SSH_REQUEST_AUTH && cfg.silentAtLogIn) {
                ssh_message_free(msg);
                holdSilent(impl, ssh_get_fd(session));
                return false;
            }
            if (ssh_message_type(msg) == SSH_REQUEST_AUTH) {
                const char* user = ssh_message_auth_user(msg);
                bool userOk = user && cfg.user == user;
                int sub = ssh_message_subtype(msg);
                if (sub == SSH_AUTH_METHOD_INTERACTIVE && !passwordOnly) {
                    // First half of the exchange: send the prompts, then wait for the answer as a
                    // separate message.
                    if (!ssh_message_auth_kbdint_is_response(msg)) {
                        kbdintUser = user ? user : "";
                        const char* prompts[] = {"Password: ", "One-time code: ", "PIN: "};
                        char echo[] = {0, 0, 0};
                        // OnePrompt keeps this value; the other prompt modes change it below.
                        unsigned count = 1;
                        if (cfg.login == SshServerConfig::Login::NoPrompts) count = 0;
                        if (cfg.login == SshServerConfig::Login::TwoPrompts) count = 2;
                        if (cfg.login == SshServerConfig::Login::ThreePrompts) count = 3;
                        ssh_message_auth_interactive_request(msg, "", "", count, prompts, echo);
                        ssh_message_free(msg);
                        continue;
                    }
                    // Anything but exactly one answer counts as no answer, which also keeps index
                    // 0 in range.
                    const char* answer = ssh_userauth_kbdint_getnanswers(session) == 1
                                             ? ssh_userauth_kbdint_getanswer(session, 0)
                                             : nullptr;
                    // Only OnePrompt can succeed here. The modes with no, two or three prompts
                    // fail whatever the client answers.
                    ok = kbdintUser == cfg.user && answer && cfg.login == SshServerConfig::Login::OnePrompt &&
                         cfg.password == answer;
                    if (!ok) server.loginFailures_++;
                } else if (sub == SSH_AUTH_METHOD_PASSWORD && passwordOnly) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
                    const char* pass = ssh_message_auth_password(msg);
#pragma GCC diagnostic pop
                    ok = userOk && pass && cfg.password == pass;
                    if (!ok) server.loginFailures_++;
                }
                if (ok) {
                    server.logins_++;
                    ssh_message_auth_reply_success(msg, 0);
                    ssh_message_free(msg);
                    return true;
                }
            }
            // Reached by messages that are not log-in requests, by methods not on offer and by
            // failed attempts. The client gets a refusal and may try again without limit.
            ssh_message_reply_default(msg);
            ssh_message_free(msg);
        }
    }

    // Call this before the descriptor is closed. The kernel may give the same number to the next
    // connection, and stop() or closeSessions() would then shut down the wrong socket.
    static void forget(SshServer::Impl& impl, int fd) {
        std::lock_guard<std::mutex> lock(impl.mutex);
        for (auto it = impl.openFds.begin(); it != impl.openFds.end(); ++it)
            if (*it == fd) {
                impl.openFds.erase(it);
                break;
            }
    }

    // Holds the connection and says nothing, until the client goes or the server stops; what the
    // client sends meanwhile is read and dropped.
    static void holdSilent(SshServer::Impl& impl, int fd) {
        char buf[4096];
        // The 50 ms poll bounds how long a stop goes unnoticed. A shutdown from closeSessions()
        // makes recv() return 0 and ends the wait too.
        while (!impl.stopping.load()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) break;
        }
    }

    // Serves one connection from start to end on its own thread and sees to it that fd is closed
    // on every path. index counts connections from 1.
    static void run(SshServer& server, SshServer::Impl& impl, int fd, uint32_t index) {
        SshServerConfig cfg = server.config_;
        // Later connections get a well-behaved server that keeps only the credentials and the
        // targets. With faultyConnections at 2, connections 1 and 2 show the configured faults and
        // the third does not; 0 applies the configuration to all connections.
        if (cfg.faultyConnections && index > cfg.faultyConnections) {
            SshServerConfig healthy;
            healthy.user = cfg.user;
            healthy.password = cfg.password;
            healthy.cameraAddress = cfg.cameraAddress;
            healthy.cameraPorts = cfg.cameraPorts;
            healthy.portAllowed = cfg.portAllowed;
            cfg = healthy;
        }
        if (cfg.dropInKeyExchange) {
            // The banner, the client's first packets, then the server is gone.
            static const char kBanner[] = "SSH-2.0-libssh_0.10.6\r\n";
            bool failed = false;
            // The length leaves out the terminating zero, which is not part of the banner line.
            sendAllFd(fd, kBanner, sizeof kBanner - 1, &failed);
            pollfd p{fd, POLLIN, 0};
            char buf[4096];
            if (!failed && ::poll(&p, 1, 2000) > 0) (void)::recv(fd, buf, sizeof buf, 0);
            forget(impl, fd);
            ::close(fd);
            return;
        }
        // Silent from the first byte: the client does not even get a banner.
        if (cfg.silent) {
            holdSilent(impl, fd);
            forget(impl, fd);
            ::close(fd);
            return;
        }
        ssh_session session = ssh_new();
        // From success on the session owns fd, and ssh_free() at the end closes it.
        if (!session || ssh_bind_accept_fd(impl.bind, session, fd) != SSH_OK) {
            if (session) ssh_free(session);
            forget(impl, fd);
            ::close(fd);
            return;
        }
        // Overrides, for this session alone, the algorithm lists set on the bind. It must come
        // before the key exchange, which negotiates from them.
        if (cfg.otherAlgorithms) {
            ssh_options_set(session, SSH_OPTIONS_KEY_EXCHANGE, "curve25519-sha256");
            ssh_options_set(session, SSH_OPTIONS_CIPHERS_C_S, "aes256-ctr");
            ssh_options_set(session, SSH_OPTIONS_CIPHERS_S_C, "aes256-ctr");
            ssh_options_set(session, SSH_OPTIONS_HMAC_C_S, "hmac-sha2-512");
            ssh_options_set(session, SSH_OPTIONS_HMAC_S_C, "hmac-sha2-512");
        }
        // Read before the key exchange, so that a closeSessions() during the log-in also ends this
        // session.
        const uint32_t generation = impl.closeGeneration.load();
        SessionState st;
        st.server = &server;
        st.config = &cfg;
        st.session = session;
        const bool in = ssh_handle_key_exchange(session) == SSH_OK && login(server, impl, cfg, session);
        if (in && cfg.silentAfterLogIn) holdSilent(impl, fd);
        if (in && !cfg.silentAfterLogIn) {
            // Set only after the log-in, because login() fetches its messages itself with
            // ssh_message_get().
            ssh_set_message_callback(session, onMessage, &st);
            st.event = ssh_event_new();
            ssh_event_add_session(st.event, session);
            while (!impl.stopping.load() && impl.closeGeneration.load() == generation && !st.reset) {
                // While frozen, nothing is read or written but the connection stays open. The loop
                // conditions are still checked, so stopping and closing work on a frozen session.
                if (impl.frozen.load()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    continue;
                }
                // Runs the channel, message and camera callbacks. The sweep below acts on the
                // flags they set, and the timeout bounds the delay before a stop is seen.
                if (ssh_event_dopoll(st.event, 50) == SSH_ERROR) break;
                if (!ssh_is_connected(session)) break;
                for (auto it = st.forwards.begin(); it != st.forwards.end();) {
                    Forward& fw = **it;
                    bool finished =
                        fw.closeNow || fw.remoteClosed || fw.fdEof || ssh_channel_is_closed(fw.channel);
                    // Tells the client that no more data follows before the channel closes, unless
                    // the client has closed it already.
                    if (finished && !fw.remoteClosed) ssh_channel_send_eof(fw.channel);
                    if (finished) {
                        // Unwatched before it is closed, so that the event never polls a closed or
                        // reused descriptor.
                        if (fw.inEvent) ssh_event_remove_fd(st.event, fw.fd);
                        ::close(fw.fd);
                        // libssh may keep the channel until the client's close: no callback may reach fw.
                        ssh_remove_channel_callbacks(fw.channel, &fw.callbacks);
                        ssh_channel_close(fw.channel);
                        ssh_channel_free(fw.channel);
                        server.openChannels_--;
                        it = st.forwards.erase(it);
                        continue;
                    }
                    // Watch the camera side only while the client can take data.
                    bool want = !fw.fdEof && ssh_channel_window_size(fw.channel) > 0;
                    // A readable descriptor left in the event with the window at zero would wake
                    // every poll at once while onCameraReadable() reads nothing. Unwatching it
                    // avoids that spin, and unread data holds the camera back through TCP.
                    if (want && !fw.inEvent) {
                        ssh_event_add_fd(st.event, fw.fd, POLLIN, onCameraReadable, &fw);
                        fw.inEvent = true;
                    } else if (!want && fw.inEvent) {
                        ssh_event_remove_fd(st.event, fw.fd);
                        fw.inEvent = false;
                    }
                    ++it;
                }
            }
            // Forwards still open when the loop ends. They are detached from the event and from
            // libssh before clear() destroys the objects those registrations point to.
            for (auto& fw : st.forwards) {
                if (fw->inEvent) ssh_event_remove_fd(st.event, fw->fd);
                ::close(fw->fd);
                ssh_remove_channel_callbacks(fw->channel, &fw->callbacks);
                ssh_channel_free(fw->channel);
                server.openChannels_--;
            }
            st.forwards.clear();
            ssh_event_remove_session(st.event, session);
            ssh_event_free(st.event);
        }
        // Comes before the calls below that close the descriptor.
        forget(impl, fd);
        if (st.reset) {
            // Closed with a zero linger: the client sees a reset, not an orderly end.
            linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        } else {
            ssh_disconnect(session);
        }
        // Closes the socket, which after the zero linger above sends the reset.
        ssh_free(session);
    }
};

SshServer::SshServer(SshServerConfig config) : config_(std::move(config)), impl_(std::make_unique<Impl>()) {}

SshServer::~SshServer() {
    stop();
}

// Makes a fresh host key, sets up the libssh bind and starts listening. addr is in network byte
// order, port in host order; port 0 lets the kernel choose one.
bool SshServer::start(uint32_t addr, uint16_t port) {
    Impl& im = *impl_;
    if (ssh_pki_generate(SSH_KEYTYPE_ECDSA_P256, 256, &im.hostKey) != SSH_OK) return false;
    ssh_key pub = nullptr;
    unsigned char* hash = nullptr;
    size_t hlen = 0;
    if (ssh_pki_export_privkey_to_pubkey(im.hostKey, &pub) != SSH_OK ||
        ssh_get_publickey_hash(pub, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) != 0) {
        ssh_key_free(pub);
        return false;
    }
    // A SHA-256 hash has 32 bytes, so this is 44 characters ending in one '='.
    fingerprint_ = base64(hash, hlen);
    ssh_clean_pubkey_hash(&hash);
    ssh_key_free(pub);

    im.bind = ssh_bind_new();
    bool noConfig = false;
    // Keeps libssh from reading the host's server configuration files, so the options set here
    // alone decide.
    ssh_bind_options_set(im.bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &noConfig);
    // libssh takes ownership of the imported key, so it gets a copy and stop() can free hostKey
    // itself.
    ssh_bind_options_set(im.bind, SSH_BIND_OPTIONS_IMPORT_KEY, ssh_key_dup(im.hostKey));
    ssh_bind_options_set(im.bind, SSH_BIND_OPTIONS_KEY_EXCHANGE, "ecdh-sha2-nistp256");
    ssh_bind_options_set(im.bind, SSH_BIND_OPTIONS_HOSTKEY_ALGORITHMS, "ecdsa-sha2-nistp256");
    ssh_bind_options_set(im.bind, SSH_BIND_OPTIONS_CIPHERS_C_S, "aes128-ctr,aes128-cbc");
    ssh_bind_options_set(im.bind, SSH_BIND_OPTIONS_CIPHERS_S_C, "aes128-ctr,aes128-cbc");
    ssh_bind_options_set(im.bind, SSH_BIND_OPTIONS_HMAC_C_S, "hmac-sha2-256");
    ssh_bind_options_set(im.bind, SSH_BIND_OPTIONS_HMAC_S_C, "hmac-sha2-256");

    im.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(im.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addr;
    if (::bind(im.listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(im.listenFd, 16) != 0) {
        ::close(im.listenFd);
        im.listenFd = -1;
        return false;
    }
    socklen_t sl = sizeof sa;
    ::getsockname(im.listenFd, reinterpret_cast<sockaddr*>(&sa), &sl);
    // Read back from the socket, so that it holds the real port when 0 was asked for.
    port_ = ntohs(sa.sin_port);
    im.acceptThread = std::thread([this] {
        Impl& i = *impl_;
        while (!i.stopping.load()) {
            // The timeout lets the thread see the stopping flag when no client connects.
            pollfd p{i.listenFd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(i.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Incremented first, so the first connection has index 1, as run() expects.
            const uint32_t index = ++connections_;
            std::lock_guard<std::mutex> lock(i.mutex);
            // Listed before its thread starts. The new thread's forget() waits for the mutex, so
            // it cannot look for the entry before it is there.
            i.openFds.push_back(fd);
            i.sessions.emplace_back([this, fd, index] { SshSessionRunner::run(*this, *impl_, fd, index); });
        }
    });
    return true;
}

// Works once: stopping is never cleared. The accept thread is joined first, so no session can be
// added while the existing ones are shut down and joined.
void SshServer::stop() {
    Impl& im = *impl_;
    if (im.stopping.exchange(true)) return;
    if (im.acceptThread.joinable()) im.acceptThread.join();
    {
        // Unblocks sessions still in the key exchange or the log-in.
        std::lock_guard<std::mutex> lock(im.mutex);
        for (int fd : im.openFds) ::shutdown(fd, SHUT_RDWR);
    }
    std::list<std::thread> sessions;
    {
        std::lock_guard<std::mutex> lock(im.mutex);
        // The threads are moved out and joined without the lock. Ending sessions take the same
        // mutex in forget(), so joining them while holding it would deadlock.
        sessions.swap(im.sessions);
    }
    for (auto& t : sessions) t.join();
    if (im.listenFd >= 0) ::close(im.listenFd);
    im.listenFd = -1;
    // Freed only after the joins, because session threads use the bind to accept their connection.
    if (im.bind) ssh_bind_free(im.bind);
    im.bind = nullptr;
    if (im.hostKey) ssh_key_free(im.hostKey);
    im.hostKey = nullptr;
}

void SshServer::freezeSessions(bool frozen) {
    impl_->frozen = frozen;
}

// Ends current sessions while the listener goes on accepting. The new generation stops the event
// loops, and the shutdown wakes sessions blocked in the key exchange, the log-in or a silent hold.
void SshServer::closeSessions() {
    impl_->closeGeneration++;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (int fd : impl_->openFds) ::shutdown(fd, SHUT_RDWR);
}

std::vector<SshChannelRequest> SshServer::channelRequests() const {
    std::lock_guard<std::mutex> lock(requestsMutex_);
    return requests_;
}

}  // namespace emu

namespace emu {
namespace {

// Adapts SshServer to the camera's side-server interface. The server is built in start(), since
// its target address and allowed ports come from the camera.
class SshSideServer final : public SideServer {
  public:
    SshSideServer(SshServerConfig config, uint16_t port) : config_(std::move(config)), port_(port) {}
    const char* name() const override { return "ssh"; }
    bool start(Camera& camera) override {
        in_addr a{};
        if (::inet_pton(AF_INET, camera.address().c_str(), &a) != 1) return false;
        SshServerConfig cfg = config_;
        cfg.cameraAddress = a.s_addr;
        Camera* cam = &camera;
        // Asks the camera for its ports at each channel open, so a port that changes later is
        // followed. The captured pointer requires the camera to outlive the server. Port 0 is
        // refused first, so it cannot match a port reported as 0.
        cfg.portAllowed = [cam](uint16_t p) {
            return p != 0 && (p == cam->ptpipPort() || p == cam->serverPort("description") ||
                              p == cam->serverPort("liveview"));
        };
        server_ = std::make_unique<SshServer>(std::move(cfg));
        if (!server_->start(a.s_addr, port_)) {
            // Dropped on failure, so that port() reports 0 and server() returns null.
            server_.reset();
            return false;
        }
        return true;
    }
    void stop() override {
        // The object is kept after stopping, so its counters and recorded requests can still be
        // read.
        if (server_) server_->stop();
    }
    uint16_t port() const override { return server_ ? server_->port() : 0; }
    SshServer* server() const { return server_.get(); }

  private:
    SshServerConfig config_;
    uint16_t port_;
    std::unique_ptr<SshServer> server_;
};

}  // namespace

std::unique_ptr<SideServer> makeSshSideServer(SshServerConfig config, uint16_t port) {
    return std::make_unique<SshSideServer>(std::move(config), port);
}

// Null when the camera has no side server of this type under "ssh", or when that server has not
// been started. The camera keeps ownership.
SshServer* sshServerOf(const Camera& camera) {
    auto* side = dynamic_cast<SshSideServer*>(camera.server("ssh"));
    return side ? side->server() : nullptr;
}

}  // namespace emu
