// What the PTP/IP transport needs of an SSH tunnel to the camera. The transport holds this interface
// only, so its tests can put a tunnel of their own in its place and need no SSH library.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ts {
struct LogTarget;
}

namespace ts::ssh {

// Results of the SSH operations. A failure of the SSH library itself passes through as its own
// (negative) code.
enum SshResult : int32_t {
    kSshOk = 0,
    kSshFailed = -1,                // refused, or failed outside the library
    kSshNoFingerprint = -10,        // no expected fingerprint to compare with
    kSshNoHostKeyHash = -11,        // the session gave no host-key hash
    kSshHashNotEncoded = -12,       // the hash did not fit its Base64 text
    kSshFingerprintMismatch = -13,  // the server's host key is not the one expected
    kSshOutOfMemory = -6,           // LIBSSH2_ERROR_ALLOC, also for the client's own answer to the log-in
};

struct SshTunnelSettings {
    const LogTarget* logger = nullptr;
    std::string host;
    std::string user;
    std::string password;
    std::string fingerprint;
    uint16_t ports[4] = {0, 0, 0, 0};  // SSH server, then the camera-side ports of the three forwards
    const std::atomic<bool>* cancel = nullptr;
};

class SshTunnel {
  public:
    virtual ~SshTunnel() = default;
    virtual int32_t startSsh() = 0;
    virtual int32_t serverAuthSsh() = 0;
    virtual int32_t userAuthSsh(uint32_t type) = 0;
    // portsOut gets the local ends in entries 1-3; countOut 4.
    virtual int32_t startPortForwarding(uint16_t base, uint16_t portsOut[4], uint32_t* countOut) = 0;
    virtual void stopSsh() = 0;
    virtual int32_t changePortForwarding(uint16_t localPort, uint16_t dstPort) = 0;
};

using SshTunnelFactory = std::function<std::unique_ptr<SshTunnel>(SshTunnelSettings&&)>;

// The real tunnel over the SSH facade; null when it cannot be made.
std::unique_ptr<SshTunnel> makeSshTunnel(SshTunnelSettings&& settings);

}  // namespace ts::ssh
