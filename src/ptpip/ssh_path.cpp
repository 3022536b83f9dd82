// The SSH path of the connection: a tunnel to the camera whose local ends the command and event
// channels connect to. Everything the transport does with SSH goes through these two functions.
#include "ptpip/ptpip_connection.h"

#include "ptpip/transport_internal.h"

namespace ts {
namespace {

using transport::kCatFail;
constexpr uint32_t kPortBaseAttempts = 256;

// The whole buffer, not only the current size: a move or a shorter value leaves bytes past it.
void wipe(std::string& s) {
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.capacity(); ++i) p[i] = 0;
    s.clear();
}

}  // namespace

// Brings the tunnel up and points the connect ports at its local ends: 0, or one of
// PTPIP_ERR_SSH_CREATE .. PTPIP_ERR_SSH_FORWARD with the tunnel stopped and the SSH settings cleared.
PtpipResult ptpipconnection::openSshPath(const char* address, uint16_t portBase) {
    ssh::SshTunnelSettings settings;
    settings.logger = log_;
    settings.host = address ? address : "";
    settings.user = sshUser_;
    settings.password = sshPassword_;
    settings.fingerprint = sshFingerprint_.empty() ? std::string() : std::string(sshFingerprint_.data());
    for (int i = 0; i < 4; ++i) settings.ports[i] = cameraPorts_[i];
    settings.cancel = &cancel_;
    ssh_ = sshFactory_ ? sshFactory_(std::move(settings)) : ssh::makeSshTunnel(std::move(settings));
    // The tunnel holds the only copy until its log-in.
    wipe(sshPassword_);
    wipe(settings.password);  // NOLINT(bugprone-use-after-move): the factory took a reference
    auto fail = [&](PtpipResult result) {
        closeSshPath();
        return result;
    };
    // A step that gave up because the host cancelled is a cancel, not an SSH failure: the flag is
    // cleared as the Init waits clear it.
    auto failOrCancel = [&](PtpipResult result) {
        if (cancel_.exchange(false)) result = PTPIP_ERR_CANCELLED;
        return fail(result);
    };
    if (!ssh_) return fail(PTPIP_ERR_SSH_CREATE);
    int32_t r = ssh_->startSsh();
    if (r != ssh::kSshOk) {
        LogWrite(log_, kCatFail, "startSsh() error. [%d]", r);
        return failOrCancel(PTPIP_ERR_SSH_START);
    }
    if (ssh_->serverAuthSsh() != ssh::kSshOk) {
        LogWrite(log_, kCatFail, "serverAuthSsh() error.");
        return fail(PTPIP_ERR_SSH_SERVER_AUTH);
    }
    r = ssh_->userAuthSsh(2);  // keyboard-interactive
    if (r != ssh::kSshOk) {
        LogWrite(log_, kCatFail, "userAuthSsh() error.");
        // Out of memory is no refusal of the user's password: the host must not ask for another.
        return failOrCancel(r == ssh::kSshOutOfMemory ? PTPIP_ERR_SSH_START : PTPIP_ERR_SSH_USER_AUTH);
    }
    // The first attempt takes the base as given (up to 65535); each failure i moves it on by i,
    // modulo 256, from where it stands.
    uint32_t base = portBase;
    for (uint32_t i = 0; i < kPortBaseAttempts; ++i) {
        uint16_t ports[4] = {0, 0, 0, 0};
        uint32_t count = 0;
        if (ssh_->startPortForwarding(static_cast<uint16_t>(base), ports, &count) == ssh::kSshOk) {
            for (uint32_t k = 0; k < count && k < 4; ++k) connectPorts_[k] = ports[k];
            return PTPIP_OK;
        }
        LogWrite(log_, kCatFail, "startPortForwarding() error.");
        base = (base + i) % 256;
    }
    return fail(PTPIP_ERR_SSH_FORWARD);
}

// Stops the tunnel (when one runs) and forgets the SSH settings.
void ptpipconnection::closeSshPath() {
    if (ssh_) ssh_->stopSsh();
    ssh_.reset();
    sshEnabled_ = 0;
    wipe(sshUser_);
    wipe(sshPassword_);
    sshFingerprint_.clear();
}

}  // namespace ts
