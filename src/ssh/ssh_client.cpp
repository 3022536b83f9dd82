// SshClient's session: connect with the restricted algorithms, host-key hash, log-in, disconnect.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "ssh/ssh_client.h"
#include "ssh/ssh_client_core.h"

namespace ts::ssh {
namespace {

constexpr uint32_t E = logcat::kSshFailure;
constexpr uint32_t T = logcat::kSshProgress;
constexpr uint32_t D = logcat::kSshDetail;

// One instance for the whole process, built on first use. sshTiming() hands it out by reference,
// so a changed value reaches every client the next time it reads the timing, and resetSshTiming()
// puts all the defaults back at once.
SshTiming& timingStorage() {
    static SshTiming timing;
    return timing;
}

// type is libssh2's method number, given to session_method_pref before the handshake and to
// session_methods after it. prefs is a comma-separated list with the preferred algorithm first;
// name serves the log alone.
struct AlgorithmStep {
    int type;
    const char* name;
    const char* prefs;
};
// The only algorithms the session offers.
constexpr AlgorithmStep kAlgorithms[] = {
    {0, "KEX", "ecdh-sha2-nistp256"},         {1, "HOSTKEY", "ecdsa-sha2-nistp256"},
    {2, "CRYPT_CS", "aes128-ctr,aes128-cbc"}, {3, "CRYPT_SC", "aes128-ctr,aes128-cbc"},
    {4, "MAC_CS", "hmac-sha2-256"},           {5, "MAC_SC", "hmac-sha2-256"},
};
// Indexed by method type minus 6, so the order must stay that of types 6 to 9. These are logged
// after the handshake but not restricted.
constexpr const char* kShownOnly[] = {"COMP_CS", "COMP_SC", "LANG_CS", "LANG_SC"};

// Compares whole entries between commas, so "aes128" does not match "aes128-ctr". For
// "aes128-ctr,aes128-cbc" the first pass compares from 0 up to the comma at 10 and the second from
// 11 up to the end at 21; start then becomes 22, past the size, and the loop ends. An empty name
// matches only an empty entry, and the lists in kAlgorithms have none.
bool listHas(const char* list, const char* name) {
    std::string all(list);
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t comma = all.find(',', start);
        if (comma == std::string::npos) comma = all.size();
        if (all.compare(start, comma - start, name) == 0) return true;
        start = comma + 1;
    }
    return false;
}

const char* orEmpty(const char* s) {
    return s ? s : "";
}

// Answers a keyboard-interactive request that has exactly one prompt with the stored password. The
// library releases the copy through the session's free function, which wipes it first.
void kbdintResponse(const char*, int, const char*, int, int numPrompts, const KbdintPrompt*,
                    KbdintResponse* responses, void** abstract) {
    // A request with no prompt or several is left unanswered, so the password goes only to a
    // single prompt. The abstract is the Core that Connect stored in the session; without it there
    // is no password to give.
    if (numPrompts != 1 || !abstract || !*abstract || !responses) return;
    auto* core = static_cast<SshClient::Core*>(*abstract);
    std::size_t len = core->password.size();
    // The copy must come from the allocator that pairs with the session's free function, because
    // the library frees it. The extra byte holds the terminator and is not counted in the length
    // reported below.
    char* copy = static_cast<char*>(sessionAllocSecret(len + 1));
    if (!copy) {
        // The callback returns nothing, so this flag is how Authenticate learns that the answer
        // was lost. It then reports kSshOutOfMemory, which the transport keeps apart from a
        // refused password.
        core->answerLost = true;
        return;
    }
    std::memcpy(copy, core->password.data(), len);
    copy[len] = '\0';
    responses[0].text = copy;
    responses[0].length = static_cast<unsigned>(len);
}

}  // namespace

SshTiming& sshTiming() {
    return timingStorage();
}
void resetSshTiming() {
    timingStorage() = SshTiming{};
}

const char* userAuthTypeName(uint32_t type) {
    switch (type) {
        case kUserAuthNone:
            return "NONE";
        case kUserAuthPassword:
            return "PASSWORD";
        case kUserAuthKeyboardInteractive:
            return "KEYBOARD_INTERACTIVE";
        default:
            return "UnknownType";
    }
}

uint32_t resolveIPv4(const char* host) {
    uint32_t addr = 0;
    if (!host) return 0xFFFFFFFFu;
    if (plat::parseIPv4(host, &addr)) return addr;
    if (plat::resolveIPv4(host, &addr)) return addr;
    return 0xFFFFFFFFu;
}

void wipeText(std::string& text) {
    // The whole buffer: bytes past the size (a shorter value assigned later, a move) are still there.
    volatile char* p = text.data();
    // The writes go through a volatile pointer, since the compiler could otherwise drop them as
    // stores to a buffer that is not read again.
    for (std::size_t i = 0; i < text.capacity(); ++i) p[i] = 0;
    text.clear();
}

// ---------------------------------------------------------------------------------------------------

SshClient::Core::Core(const LogTarget* logger) {
    if (logger) AssignLogTarget(log, LogDeviceIdOf(*logger), LogMaskOf(*logger));
    // The first path that binds wins. When none does, the object is still built, and Connect then
    // fails on its bound() check.
    for (const std::string& path : sshLibraryPaths()) {
        lib.bind(path);
        if (lib.bound()) break;
    }
}

// The module goes last, because closing the session still calls into the library.
SshClient::Core::~Core() {
    releaseTunnelLists();
    closeSession();
    lib.release();
}

bool SshClient::Core::stopFlag() {
    std::lock_guard<std::mutex> guard(mutex);
    return stopRequested;
}

// One pause between two tries of a library call that answered kLibEagain. True means only "try
// again": the result of the readiness wait is ignored, since the next library call finds out for
// itself. False means cancelled or out of time, and the caller leaves its loop with kLibEagain
// still in its result, which counts as a failure.
bool SshClient::Core::waitTurn(uint64_t deadline, const char* op) {
    if (cancelled()) {
        LogWrite(logger(), E, "<%s>: FAILED[cancelled.]", op);
        return false;
    }
    uint64_t now = plat::monotonicMs();
    if (now >= deadline) {
        LogWrite(logger(), E, "<%s>: FAILED[time-out.]", op);
        return false;
    }
    // The wait is cut to the time that remains: with a slice of 100 ms and 30 ms left it asks for
    // 30. The check above guarantees now < deadline, so the unsigned subtraction cannot wrap. A
    // cancel set during the wait is seen at the next call, about one slice later at most.
    uint64_t slice = std::min<uint64_t>(sshTiming().readinessSliceMs, deadline - now);
    plat::waitReadable(socket.get(), static_cast<uint32_t>(slice));
    return true;
}

// Undoes whatever part of Connect was reached, in reverse: session, socket, library. Each part is
// tested and then reset, so a second call, such as the destructor's after Disconnect, finds
// nothing left to do.
void SshClient::Core::closeSession() {
    // An empty user also means "not logged in" to Authenticate, so clearing it lets the same
    // client connect and log in again.
    wipeText(user);
    wipeText(password);
    if (session) {
        // Best effort and never blocking: a server that stopped reading must not hold the disconnect.
        lib.session_set_blocking(session, 0);
        // Only a session whose key exchange completed: after one cut short (out of memory in the
        // library) the library's disconnect reads methods it never set and crashes.
        if (handshaken)
            lib.session_disconnect_ex(session, kDisconnectByApplication, "Client disconnection normally", "");
        handshaken = false;
        if (lib.session_free(session) == kLibEagain) {
            // A channel still waits for the server: end the connection under it, then free.
            plat::shutdownSocket(socket.get());
            // At most 100 further tries with a 1 ms sleep between them, so the loop ends whatever
            // the library answers.
            for (int i = 0; i < 100 && lib.session_free(session) == kLibEagain; ++i) plat::sleepMs(1);
        }
        session = nullptr;
    }
    // Closed only after the session is gone, because the disconnect message and the freeing of
    // channels still use the socket.
    socket.reset();
    // Balances the init() in Connect, once for each that succeeded. Both run under libraryLock()
    // because they change state that belongs to the whole library, not to one session.
    if (libraryInitialised) {
        ts::XpSingleLock guard(&libraryLock());
        lib.exit();
        libraryInitialised = false;
    }
}

// Must run between session creation and the handshake, since the key exchange is negotiated from
// these lists.
int32_t SshClient::Core::SetAlgorithmsCore(int type, const char* list) {
    int r = lib.session_method_pref(session, type, list);
    if (r < 0)
        LogWrite(logger(), E,
                 "<SetAlgorithmsCore>: FAILED[libssh2_session_method_pref.] TYPE[%d] NewALGS[%s]", type,
                 list);
    return r;
}

// Stops at the first list the library refuses and returns its code; Connect then gives up before
// any handshake.
int32_t SshClient::Core::SetAlgorithmsOnlyNeeded() {
    for (const AlgorithmStep& step : kAlgorithms) {
        int32_t r = SetAlgorithmsCore(step.type, step.prefs);
        if (r != 0) {
            LogWrite(logger(), E, "<SetAlgorithmsOnlyNeeded>: FAILED[%s.] ALG[%s] result[%d]", step.name,
                     step.prefs, r);
            return r;
        }
    }
    LogWrite(logger(), T, "<SetAlgorithmsOnlyNeeded>: SUCCEEDED");
    return 0;
}

// Logs what the handshake settled on, so it is of use only after it. A name outside the offered
// list goes to the failure category but does not change Connect's result. A method the library
// reports as null becomes an empty string and is logged the same way.
void SshClient::Core::CheckCurrentAlgorithms() {
    for (const AlgorithmStep& step : kAlgorithms) {
        const char* name = orEmpty(lib.session_methods(session, step.type));
        if (listHas(step.prefs, name))
            LogWrite(logger(), D, "<CheckCurrentAlgorithms>: %s: %s", step.name, name);
        else
            LogWrite(logger(), E, "<CheckCurrentAlgorithms>: %s: %s[Target(%s)]", step.name, name,
                     step.prefs);
    }
    for (int type = 6; type <= 9; ++type)
        LogWrite(logger(), D, "<CheckCurrentAlgorithms>: %s: %s", kShownOnly[type - 6],
                 orEmpty(lib.session_methods(session, type)));
}

// ---------------------------------------------------------------------------------------------------

SshClient::SshClient(const LogTarget* logger) : core_(std::make_shared<Core>(logger)) {}

// Disconnect still needs both members, so it runs before they are released.
SshClient::~SshClient() {
    Disconnect();
    thread_.reset();
    core_.reset();  // frees the module unless a thread that outlived StopTunnel still holds it
}

// The pointer is kept, not the value: the flag must outlive its use here. This side only reads it;
// clearing it is left to the owner, as openSshPath does when a step was cancelled.
void SshClient::setCancelFlag(const std::atomic<bool>* cancel) {
    core_->cancel = cancel;
}

bool SshClient::libraryBound() const {
    return core_->lib.bound();
}
// True from the moment the session object exists, so it tells nothing about the log-in.
bool SshClient::connected() const {
    return core_->session != nullptr;
}
bool SshClient::tunnelStarted() const {
    return core_->tunnelStarted;
}
bool SshClient::tunnelThreadRunning() const {
    return thread_ && thread_->running();
}
std::size_t SshClient::listenCount() const {
    ts::XpSingleLock guard(&core_->lock);
    return core_->listens.size();
}

// Each failing step sets result and breaks out of the do block to the single Disconnect below,
// which takes down only what was set up. The two checks before the block return directly, so a
// second Connect is refused without harming the session in use. The result is 0, kSshFailed or the
// library's own code.
int32_t SshClient::Connect(const char* host, int port) {
    Core& c = *core_;
    LogWrite(c.logger(), T, "<Connect>: enter");
    if (!c.lib.bound()) {
        LogWrite(c.logger(), E, "<Connect>: FAILED[SSH library not loaded.]");
        return kSshFailed;
    }
    if (c.session) {
        LogWrite(c.logger(), E, "<Connect>: FAILED[already connected.]");
        return kSshFailed;
    }
    const SshTiming& t = sshTiming();
    // One deadline for the whole call: time spent on the name lookup and the TCP connect is no
    // longer there for the handshake.
    const uint64_t deadline = plat::monotonicMs() + t.sessionDeadlineMs;
    LogWrite(c.logger(), D, "<Connect>: server[%s]port[%d]", orEmpty(host), port);
    int32_t result = kSshOk;
    do {
        int r;
        {
            ts::XpSingleLock guard(&libraryLock());
            r = c.lib.init(0);
        }
        if (r != 0) {
            LogWrite(c.logger(), E, "<Connect>: FAILED[initialize libssh2.] result[%d]", r);
            result = r;
            break;
        }
        // Set only after init() succeeded, so that closeSession does not call exit() for an init
        // that failed.
        c.libraryInitialised = true;
        c.socket.reset(plat::tcpSocket());
        if (!c.socket.valid()) {
            LogWrite(c.logger(), E, "<Connect>: FAILED[create socket.]");
            result = kSshFailed;
            break;
        }
        uint32_t addr = resolveIPv4(host);
        if (addr == 0xFFFFFFFFu) {
            LogWrite(c.logger(), E, "<Connect>: FAILED[serverHost not resolved.] [%s]", orEmpty(host));
            result = kSshFailed;
            break;
        }
        // Bounded, and inside the deadline of the whole connect.
        plat::NetError ce = plat::connectBounded(c.socket.get(), addr, static_cast<uint16_t>(port),
                                                 std::min(t.tcpConnectMs, t.sessionDeadlineMs),
                                                 t.tcpConnectSliceMs, c.cancel);
        if (ce != plat::NetError::None) {
            LogWrite(c.logger(), E, "<Connect>: FAILED[connect.] result[%d]", kSshFailed);
            result = kSshFailed;
            break;
        }
        // Every segment acknowledged at once: the camera's server may hold a frame's last short segment
        // (Nagle) until the one before is acknowledged. A failure costs only time.
        if (!plat::setQuickAck(c.socket.get()))
            LogWrite(c.logger(), E, "<Connect>: FAILED[SIO_TCP_SET_ACK_FREQUENCY.] result[%d]",
                     plat::lastSocketError());
        // The session gets its own allocation functions, and sessionFree is what later releases
        // the answer made in kbdintResponse. The abstract starts as null and is pointed at this
        // Core right afterwards, which is how that callback finds the password.
        c.session = c.lib.session_init_ex(sessionAlloc, sessionFree, sessionRealloc, nullptr);
        if (!c.session) {
            LogWrite(c.logger(), E, "<Connect>: FAILED[initialize ssh session.]");
            result = kSshFailed;
            break;
        }
        *c.lib.session_abstract(c.session) = &c;
        r = c.SetAlgorithmsOnlyNeeded();
        if (r != 0) {
            LogWrite(c.logger(), E, "<Connect>: FAILED[set algorithms priority.] result[%d]", r);
            result = r;
            break;
        }
        // A server that accepts TCP and then says nothing must not hold the caller: the handshake runs
        // non-blocking against the deadline and the cancel flag, then the session is blocking again.
        c.lib.session_set_blocking(c.session, 0);
        // The same call is repeated until it stops answering kLibEagain. When waitTurn gives up, r
        // still holds kLibEagain, so the check below handles a time-out, a cancel and a library
        // error alike.
        while ((r = c.lib.session_handshake(c.session, plat::nativeSocket(c.socket.get()))) == kLibEagain)
            if (!c.waitTurn(deadline, "Connect")) break;
        if (r != 0) {
            LogWrite(c.logger(), E, "<Connect>: FAILED[handshake.] result[%d]", r);
            result = r;
            break;
        }
        // From here on closeSession may send the library's disconnect message.
        c.handshaken = true;
        c.lib.session_set_blocking(c.session, 1);
        // A reply is asked for, so that a camera that went away is noticed by the tunnel's silence.
        c.lib.keepalive_config(c.session, 1, t.keepAliveSeconds);
        c.CheckCurrentAlgorithms();
        LogWrite(c.logger(), T, "<Connect>: SUCCEEDED");
    } while (false);
    if (result != 0) Disconnect();
    LogWrite(c.logger(), T, "<Connect>: leave. result[%d]", result);
    return result;
}

// Returns the 32 raw bytes of the host key's SHA-256 hash, not text. They belong to the session:
// copy them if they are needed after Disconnect, and do not free them. On failure the result is
// null and the length 0.
const uint8_t* SshClient::GetFingerprint(uint32_t* length) {
    Core& c = *core_;
    if (length) *length = 0;
    LogWrite(c.logger(), T, "<GetFingerprint>: enter");
    if (!c.session) {
        LogWrite(c.logger(), E, "<GetFingerprint>: FAILED[not connected.]");
        return nullptr;
    }
    const char* p = c.lib.hostkey_hash(c.session, kHostkeyHashSha256);
    if (p) {
        if (length) *length = 32;
    } else {
        LogWrite(c.logger(), E, "<GetFingerprint>: FAILED[get hotkey hash. (%d)]", kHostkeyHashSha256);
    }
    LogWrite(c.logger(), T, "<GetFingerprint>: leave.");
    return reinterpret_cast<const uint8_t*>(p);
}

int32_t SshClient::Authenticate(const char* user, const char* password, uint32_t type) {
    Core& c = *core_;
    LogWrite(c.logger(), T, "<Authenticate>: enter");
    if (!c.session) {
        LogWrite(c.logger(), E, "<Authenticate>: FAILED[not connected.]");
        return kSshFailed;
    }
    // user is filled only by a successful log-in, so a refused attempt can be repeated on the same
    // session while a second log-in after a good one is turned away.
    if (!c.user.empty()) {
        LogWrite(c.logger(), E, "<Authenticate>: FAILED[already authenticated.]");
        return kSshFailed;
    }
    const char* u = orEmpty(user);
    const unsigned ulen = static_cast<unsigned>(std::strlen(u));
    LogWrite(c.logger(), D, "<Authenticate>: user[%s]pass[%s]userAuthType[%s]", u, "***",
             userAuthTypeName(type));
    // Shared by the query for methods and the log-in itself: what the first uses up is missing
    // from the second.
    const uint64_t deadline = plat::monotonicMs() + sshTiming().loginDeadlineMs;
    int32_t result = kSshOk;
    c.lib.session_set_blocking(c.session, 0);
    char* methods = nullptr;
    bool waited = true;
    // A null list alone does not say why it is null, so the library's last error decides whether
    // to ask again. waited keeps whether the loop was ended by the deadline or a cancel, which is
    // tested before anything is read from methods.
    while (!(methods = c.lib.userauth_list(c.session, u, ulen)) &&
           c.lib.session_last_error(c.session, nullptr, nullptr, 0) == kLibEagain)
        if (!(waited = c.waitTurn(deadline, "Authenticate"))) break;
    LogWrite(c.logger(), D, "<Authenticate>: Authentication methods: %s", orEmpty(methods));
    // Cleared for each attempt, so that an answer lost earlier does not turn a real refusal into
    // out of memory.
    c.answerLost = false;
    if (!waited) {
        result = kSshFailed;
    } else if (!methods && c.lib.session_last_error(c.session, nullptr, nullptr, 0) == kSshOutOfMemory) {
        result = kSshOutOfMemory;  // no verdict of the server's: the library ran out of memory
    } else if (type == kUserAuthPassword) {
        if (!methods || !std::strstr(methods, "password")) {
            LogWrite(c.logger(), E, "<Authenticate>: FAILED[Not Supported password authentication.]");
            result = kSshFailed;
        } else {
            // The call is repeated after each kLibEagain and must see the same bytes every time,
            // so one copy lives across the loop and is wiped right after it.
            std::string pass(orEmpty(password));
            int r;
            while ((r = c.lib.userauth_password_ex(c.session, u, ulen, pass.data(),
                                                   static_cast<unsigned>(pass.size()), nullptr)) ==
                   kLibEagain)
                if (!c.waitTurn(deadline, "Authenticate")) break;
            wipeText(pass);
            if (r != 0)
                LogWrite(c.logger(), E, "<Authenticate>: FAILED[authentication by password.] result[%d]", r);
            result = r;
        }
    } else if (type == kUserAuthKeyboardInteractive) {
        if (!methods || !std::strstr(methods, "keyboard-interactive")) {
            LogWrite(c.logger(), E,
                     "<Authenticate>: FAILED[Not Supported keyboard-interactive authentication.]");
            result = kSshFailed;
        } else {
            // Kept in the Core because the callback receives no argument of ours but the abstract.
            // It must stay until the loop ends, as the server's prompt may arrive in any of the
            // repeated calls.
            c.password.assign(orEmpty(password));
            int r;
            while ((r = c.lib.userauth_keyboard_interactive_ex(c.session, u, ulen, kbdintResponse)) ==
                   kLibEagain)
                if (!c.waitTurn(deadline, "Authenticate")) break;
            // Out of memory for our answer (which the server then refuses) or in the library, which
            // returns an authentication failure but keeps its own error.
            if (r != 0 &&
                (c.answerLost || c.lib.session_last_error(c.session, nullptr, nullptr, 0) == kSshOutOfMemory))
                r = kSshOutOfMemory;
            if (r != 0)
                LogWrite(c.logger(), E,
                         "<Authenticate>: FAILED[authentication by keyboard-interactive.] result[%d]", r);
            result = r;
        }
    }
    // The answer has been given (or refused): no copy of the password stays with us.
    wipeText(c.password);
    // Each branch above runs down to here, so the session is blocking again after a failed log-in
    // too.
    c.lib.session_set_blocking(c.session, 1);
    if (result == 0) {
        LogWrite(c.logger(), T, "<Authenticate>: SUCCEEDED");
        c.user.assign(u);
    } else {
        LogWrite(c.logger(), E, "<Authenticate>: FAILED[authentication.] result[%d]", result);
        wipeText(c.user);
    }
    LogWrite(c.logger(), T, "<Authenticate>: leave. result[%d]", result);
    return result;
}

// The tunnel is stopped before the session it runs on is closed. Repeated calls are harmless,
// which Connect's failure path and the destructor rely on; without a bound library there is no
// session to close.
void SshClient::Disconnect() {
    LogWrite(core_->logger(), T, "<Disconnect>: enter");
    StopTunnel();
    Core& c = *core_;
    if (c.lib.bound()) c.closeSession();
    LogWrite(c.logger(), T, "<Disconnect>: leave");
}

}  // namespace ts::ssh
