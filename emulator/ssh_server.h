// The emulated camera's SSH server (libssh's server side): an ecdsa-sha2-nistp256 host key made at
// start, only the algorithms the adaptor's session asks for, keyboard-interactive log-in with one
// password prompt, and direct-tcpip channels to the camera's own ports ("localhost" is the camera).
// Faults on demand: a server that never speaks, drops the handshake, goes silent at or after the
// log-in, offers other algorithms, or resets the connection; no, two or three prompts, password log-in
// only, refused or unanswered channel opens, channels or sessions closed by the server.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace emu {

struct SshServerConfig {
    std::string user = "admin";
    std::string password = "camera-pass";
    enum class Login { OnePrompt, NoPrompts, TwoPrompts, ThreePrompts, PasswordOnly };
    Login login = Login::OnePrompt;
    uint32_t cameraAddress = 0x0100007F;        // where "localhost" leads (network byte order)
    std::vector<uint16_t> cameraPorts;          // ports a channel may reach; empty: any
    std::function<bool(uint16_t)> portAllowed;  // when set, decides in place of cameraPorts
    bool silent = false;                        // accept TCP, then never send a byte
    bool silentAtLogIn = false;                 // the key exchange, then no answer to the log-in
    bool silentAfterLogIn = false;              // the log-in, then nothing more (channels included)
    bool dropInKeyExchange = false;             // the banner, then the connection closes mid-handshake
    bool otherAlgorithms = false;  // key exchange, ciphers and MACs that the client does not offer
    uint64_t resetAfterBytes = 0;  // reset the TCP connection once channels carried this many (0: never)
    // The faults above (and the log-in variant) hold for this many connections, the later ones get a
    // healthy server; 0: for all.
    uint32_t faultyConnections = 0;
    bool refuseChannels = false;          // every channel open is refused
    bool ignoreChannelOpens = false;      // channel opens are never answered
    uint64_t closeChannelAfterBytes = 0;  // the server closes a channel after sending this many (0: never)
    // Acknowledge what the camera's ports send on each forward at once (quick ACK again after every
    // read), as a server must for a responder that keeps Nagle on; left off, the kernel delays those ACKs
    // and each later packet of such a responder waits for one.
    bool quickAckForwards = false;
};

struct SshChannelRequest {
    std::string host;
    uint16_t port = 0;
    bool accepted = false;
};

class SshServer {
  public:
    explicit SshServer(SshServerConfig config = {});
    ~SshServer();
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    // Listens on addr:port (network byte order address; port 0 picks one). False on failure.
    bool start(uint32_t addr = 0x0100007F, uint16_t port = 0);
    void stop();
    uint16_t port() const { return port_; }

    // SHA-256 of the host key in standard Base64 (44 characters with its "=").
    std::string fingerprint() const { return fingerprint_; }

    // Ends every session now (the server side disconnects).
    void closeSessions();
    // While frozen every session holds its connection and neither reads nor answers, as a camera that
    // hangs or a link that drops everything without a reset.
    void freezeSessions(bool frozen);

    // What happened so far.
    uint32_t connections() const { return connections_.load(); }
    uint32_t logInRequests() const { return logInRequests_.load(); }
    uint32_t logins() const { return logins_.load(); }
    uint32_t loginFailures() const { return loginFailures_.load(); }
    std::vector<SshChannelRequest> channelRequests() const;
    uint32_t openChannels() const { return openChannels_.load(); }

    struct Impl;

  private:
    SshServerConfig config_;
    std::unique_ptr<Impl> impl_;
    uint16_t port_ = 0;
    std::string fingerprint_;
    std::atomic<uint32_t> connections_{0};
    std::atomic<uint32_t> logInRequests_{0};
    std::atomic<uint32_t> logins_{0};
    std::atomic<uint32_t> loginFailures_{0};
    std::atomic<uint32_t> openChannels_{0};
    mutable std::mutex requestsMutex_;
    std::vector<SshChannelRequest> requests_;

    friend struct SshSessionRunner;
};

class Camera;

// The SSH server as one of the camera's side servers ("ssh"): it listens on the camera's address and
// forwards to the camera's PTP/IP, description and live-view ports.
std::unique_ptr<class SideServer> makeSshSideServer(SshServerConfig config, uint16_t port = 0);
// The running server behind a camera's "ssh" side server, or null.
SshServer* sshServerOf(const Camera& camera);

}  // namespace emu
