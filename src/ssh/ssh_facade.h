// The SSH facade: one settings record per camera connection and the plain operations the transport and
// the fingerprint export use. The record owns at most one SshClient.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "ssh/ssh_client.h"

namespace ts::ssh {

// Local ends of the three forwards, before the base is added.
constexpr uint32_t kForwardLocalPorts[3] = {54321, 51001, 58081};

struct SshContext {
    std::string host;
    std::string user;
    std::string password;              // wiped once userAuthSsh has used it, and at destruction
    std::string fingerprint;           // expected Base64 text; empty when unknown
    uint32_t ports[4] = {0, 0, 0, 0};  // 0: SSH server; 1-3: camera-side ports of the forwards
    const LogTarget* logger = nullptr;
    std::unique_ptr<SshClient> client;
    const std::atomic<bool>* cancel = nullptr;  // the connection's cancel flag, handed to the client

    // The password is copied, never moved: the caller wipes its own.
    SshContext(const LogTarget* log, std::string host, std::string user, const std::string& password,
               std::string fingerprint, const uint16_t* portList, uint32_t count);
    SshContext(const LogTarget* log, uint16_t port);  // fingerprint only: user "admin"
    ~SshContext();
    SshContext(const SshContext&) = delete;
    SshContext& operator=(const SshContext&) = delete;
};

int32_t startSsh(SshContext& ctx);
int32_t serverAuthSsh(SshContext& ctx);
int32_t userAuthSsh(SshContext& ctx, uint32_t type);
int32_t startPortForwarding(SshContext& ctx, uint16_t base, uint16_t portsOut[4], uint32_t* countOut);
void stopSsh(SshContext& ctx);
int32_t changePortForwarding(SshContext& ctx, uint16_t localPort, uint16_t dstPort);
// Reads the host key of host:ports[0] with a client of its own; empty text and length 0 on failure.
std::string getFingerprint(SshContext& ctx, const char* host, uint32_t* length);
// Standard Base64 without a terminator. length: capacity in, text length out.
int32_t base64Encode(const uint8_t* input, uint32_t inputLength, char* output, uint32_t* length);

}  // namespace ts::ssh
