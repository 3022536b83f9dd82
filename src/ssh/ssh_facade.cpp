#include "ssh/ssh_facade.h"

#include <cstring>
#include <new>
#include <vector>

#include "ssh/ssh_client_core.h"
#include "ssh/tunnel.h"
#include "support/log.h"

namespace ts::ssh {
namespace {

constexpr uint32_t kFacadeLog = logcat::kSshFailure;
// Room for the Base64 text of up to 96 bytes (96 / 3 * 4 = 128), and above the 64 that
// base64Encode demands.
constexpr uint32_t kEncodeCapacity = 128;

int32_t encodeHash(const uint8_t* hash, uint32_t len, std::string* text) {
    char buffer[kEncodeCapacity] = {};
    uint32_t length = kEncodeCapacity;
    int32_t r = base64Encode(hash, len, buffer, &length);
    // The encoder writes no terminator, so the text is taken by its length.
    if (r == 0) text->assign(buffer, length);
    return r;
}

}  // namespace

SshContext::SshContext(const LogTarget* log, std::string h, std::string u, const std::string& p,
                       std::string f, const uint16_t* portList, uint32_t count)
    : host(std::move(h)), user(std::move(u)), password(p), fingerprint(std::move(f)), logger(log) {
    for (uint32_t i = 0; i < count && i < 4; ++i) ports[i] = portList ? portList[i] : 0;
}

SshContext::SshContext(const LogTarget* log, uint16_t port) : user("admin"), logger(log) {
    ports[0] = port;
}

SshContext::~SshContext() {
    client.reset();
    // Catches the password of a context that never reached userAuthSsh.
    wipeText(password);
}

int32_t startSsh(SshContext& ctx) {
    if (ctx.client) return kSshFailed;
    ctx.client.reset(new (std::nothrow) SshClient(ctx.logger));
    if (!ctx.client) {
        LogWrite(ctx.logger, kFacadeLog, "<startSsh> createInstance.");
        return kSshFailed;
    }
    ctx.client->setCancelFlag(ctx.cancel);
    int32_t r = ctx.client->Connect(ctx.host.c_str(), static_cast<int>(ctx.ports[0]));
    if (r != 0) LogWrite(ctx.logger, kFacadeLog, "<startSsh> connect.");
    return r;
}

int32_t serverAuthSsh(SshContext& ctx) {
    if (!ctx.client) return kSshFailed;
    if (ctx.fingerprint.empty()) return kSshNoFingerprint;
    uint32_t length = 0;
    const uint8_t* hash = ctx.client->GetFingerprint(&length);
    if (length == 0 || !hash) return kSshNoHostKeyHash;
    std::string text;
    if (encodeHash(hash, length, &text) != 0) return kSshHashNotEncoded;
    return text == ctx.fingerprint ? kSshOk : kSshFingerprintMismatch;
}

int32_t userAuthSsh(SshContext& ctx, uint32_t type) {
    if (!ctx.client) return kSshFailed;
    int32_t r = ctx.client->Authenticate(ctx.user.c_str(), ctx.password.c_str(), type);
    wipeText(ctx.password);  // used once; the client keeps no copy either
    if (r != 0) LogWrite(ctx.logger, kFacadeLog, "<userAuthSsh> authenticate.");
    return r;
}

int32_t startPortForwarding(SshContext& ctx, uint16_t base, uint16_t portsOut[4], uint32_t* countOut) {
    if (!ctx.client) return kSshFailed;
    std::vector<TunnelPortInfo> list;
    for (int i = 0; i < 3; ++i)
        list.push_back(
            TunnelPortInfo{"localhost", kForwardLocalPorts[i] + base, "localhost", ctx.ports[i + 1]});
    int32_t r = ctx.client->StartTunnel(list);
    if (r != 0) {
        LogWrite(ctx.logger, kFacadeLog, "<startPortForwarding> StartTunnel.");
        return r;
    }
    // The ports as bound: a base that runs past 65535 wraps, and a port that wraps to 0 is the system's pick.
    const std::vector<uint16_t> bound = ctx.client->boundPorts();
    for (int i = 0; i < 3; ++i)
        portsOut[i + 1] = i < static_cast<int>(bound.size())
                              ? bound[static_cast<std::size_t>(i)]
                              : static_cast<uint16_t>(kForwardLocalPorts[i] + base);
    *countOut = 4;
    return kSshOk;
}

void stopSsh(SshContext& ctx) {
    if (!ctx.client) return;
    // The tunnel works through the session, so it is stopped before Disconnect. A failure is only
    // logged and the teardown goes on.
    if (ctx.client->StopTunnel() != 0) LogWrite(ctx.logger, kFacadeLog, "<stopSsh> StopTunnel.");
    ctx.client->Disconnect();
    ctx.client.reset();
}

int32_t changePortForwarding(SshContext& ctx, uint16_t localPort, uint16_t dstPort) {
    if (!ctx.client) return kSshFailed;
    return ctx.client->ChangeDstPort(localPort, dstPort);
}

std::string getFingerprint(SshContext& ctx, const char* host, uint32_t* length) {
    *length = 0;
    // A local client leaves ctx.client alone. It must outlive the encoding below, which reads the
    // hash it returned.
    SshClient client(ctx.logger);
    client.setCancelFlag(ctx.cancel);
    if (client.Connect(host, static_cast<int>(ctx.ports[0])) != 0) {
        LogWrite(ctx.logger, kFacadeLog, "<getFingerprint> connect.");
        return std::string();
    }
    uint32_t hashLength = 0;
    const uint8_t* hash = client.GetFingerprint(&hashLength);
    std::string text;
    if (hashLength > 0 && hash && encodeHash(hash, hashLength, &text) == 0) {
        *length = static_cast<uint32_t>(text.size());
        return text;
    }
    return std::string();
}

// Returns -2 for a null pointer, empty input or too little capacity, and -1 when the text would be
// under 16 characters, meaning fewer than 10 input bytes. Once the arguments pass, length stays 0
// unless the call succeeds.
int32_t base64Encode(const uint8_t* input, uint32_t inputLength, char* output, uint32_t* length) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (!input || !output || !length || inputLength == 0 || *length < 64) return -2;
    const uint32_t capacity = *length;
    *length = 0;
    std::string text;
    text.reserve((inputLength + 2) / 3 * 4);
    uint32_t i = 0;
    // Three bytes become four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5, 46, or "TWFu".
    for (; i + 3 <= inputLength; i += 3) {
        uint32_t v = (uint32_t(input[i]) << 16) | (uint32_t(input[i + 1]) << 8) | input[i + 2];
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += kAlphabet[(v >> 6) & 63];
        text += kAlphabet[v & 63];
    }
    if (inputLength - i == 1) {
        uint32_t v = uint32_t(input[i]) << 16;
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += "==";
    } else if (inputLength - i == 2) {
        // Two left-over bytes fill three characters, the last with two zero bits. A 32-byte input
        // ends here: ten rounds take 30 bytes.
        uint32_t v = (uint32_t(input[i]) << 16) | (uint32_t(input[i + 1]) << 8);
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += kAlphabet[(v >> 6) & 63];
        text += '=';
    }
    if (text.size() < 16) return -1;
    // Never past the caller's capacity.
    if (text.size() > capacity) return -2;
    std::memcpy(output, text.data(), text.size());
    *length = static_cast<uint32_t>(text.size());
    return 0;
}

// ---------------------------------------------------------------------------------------------------

namespace {

class FacadeTunnel final : public SshTunnel {
  public:
    explicit FacadeTunnel(SshTunnelSettings&& s)
        : ctx_(s.logger, std::move(s.host), std::move(s.user), s.password, std::move(s.fingerprint), s.ports,
               4) {
        ctx_.cancel = s.cancel;
        wipeText(s.password);
    }
    int32_t startSsh() override { return ssh::startSsh(ctx_); }
    int32_t serverAuthSsh() override { return ssh::serverAuthSsh(ctx_); }
    int32_t userAuthSsh(uint32_t type) override { return ssh::userAuthSsh(ctx_, type); }
    int32_t startPortForwarding(uint16_t base, uint16_t portsOut[4], uint32_t* countOut) override {
        return ssh::startPortForwarding(ctx_, base, portsOut, countOut);
    }
    void stopSsh() override { ssh::stopSsh(ctx_); }
    int32_t changePortForwarding(uint16_t localPort, uint16_t dstPort) override {
        return ssh::changePortForwarding(ctx_, localPort, dstPort);
    }

  private:
    SshContext ctx_;
};

}  // namespace

// Null when the allocation fails; settings is then untouched, since only the constructor moves
// from it.
std::unique_ptr<SshTunnel> makeSshTunnel(SshTunnelSettings&& settings) {
    return std::unique_ptr<SshTunnel>(new (std::nothrow) FacadeTunnel(std::move(settings)));
}

}  // namespace ts::ssh
