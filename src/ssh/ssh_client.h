// SshClient: one TCP connection to a camera's SSH server, one libssh2 session over it, the server's
// host-key hash, the log-in of one user, and the port-forwarding tunnel (one thread per client) that
// carries PTP/IP and live view through the session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/log.h"
#include "ssh/tunnel.h"

namespace plat {
class Thread;
}

namespace ts::ssh {

enum UserAuthType : uint32_t {
    kUserAuthNone = 0,
    kUserAuthPassword = 1,
    kUserAuthKeyboardInteractive = 2,
};
const char* userAuthTypeName(uint32_t type);

// One forward of StartTunnel's list.
struct TunnelPortInfo {
    std::string srcHost;
    uint32_t srcPort = 0;  // low 16 bits are used
    std::string dstHost;   // resolved by the SSH server
    uint32_t dstPort = 0;
};

// Every wait of the SSH layer. Unit tests shorten them through sshTiming(); the exports never do.
struct SshTiming {
    uint32_t tcpConnectMs = 5000;        // the TCP connect to the SSH server
    uint32_t tcpConnectSliceMs = 100;    // cancel is looked at between these slices
    uint32_t sessionDeadlineMs = 20000;  // Connect in all: TCP connect and handshake
    uint32_t loginDeadlineMs = 10000;    // Authenticate in all (so at most 30 s before a tunnel)
    uint32_t readinessSliceMs = 50;      // one readiness wait of the non-blocking handshake and log-in
    uint32_t selectMs = 1000;            // the tunnel thread's select
    uint32_t stopSliceMs = 33;           // StopTunnel's wait slice
    uint32_t stopWaitMs = 12000;         // StopTunnel's longest wait for the thread
    uint32_t channelRetrySleepMs = 10;   // pause between channel close and EOF-wait attempts
    uint32_t uploadSliceMs = 10;         // one wait of the tunnel while the camera takes no more upload
    uint32_t keepAliveSeconds = 2;       // keep-alive interval, a reply asked for each
    uint32_t silenceMs = 6000;           // nothing heard on the SSH socket this long: the session is dead
    bool quickAckRearm = true;           // quick ACK again on the SSH socket after each read pass with data
    bool localNoDelay = true;            // Nagle's algorithm off on the accepted local sockets
    int readRounds = 10;                 // reads of one channel in one pass at most
};
SshTiming& sshTiming();
void resetSshTiming();

class SshClient {
  public:
    // The logger is copied: a tunnel thread that outlives its connection still logs safely.
    explicit SshClient(const LogTarget* logger);
    ~SshClient();
    SshClient(const SshClient&) = delete;
    SshClient& operator=(const SshClient&) = delete;

    // The connection's cancel flag (may be null), looked at during the connect, handshake and log-in.
    void setCancelFlag(const std::atomic<bool>* cancel);

    int32_t Connect(const char* host, int port);
    const uint8_t* GetFingerprint(uint32_t* length);
    int32_t Authenticate(const char* user, const char* password, uint32_t type);
    void Disconnect();

    int32_t StartTunnel(const std::vector<TunnelPortInfo>& list);
    int32_t StopTunnel();
    int32_t ChangeDstPort(uint32_t srcPort, uint32_t dstPort);
    // The local ports the listeners really have, in StartTunnel's order.
    std::vector<uint16_t> boundPorts() const;

    // For tests.
    bool libraryBound() const;
    bool connected() const;
    bool tunnelStarted() const;
    bool tunnelThreadRunning() const;
    std::size_t listenCount() const;

    struct Core;  // everything the tunnel thread may touch; shared with it

  private:
    std::shared_ptr<Core> core_;
    std::unique_ptr<plat::Thread> thread_;
};

// Texts for tests and the facade.
uint32_t resolveIPv4(const char* host);  // network byte order; 0xFFFFFFFF when it does not resolve

}  // namespace ts::ssh
