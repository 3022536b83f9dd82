// GetFingerprint: a short SSH connection, without logging in, that reads the camera's host key and
// hands back its SHA-256 digest as Base64 text (44 bytes, no terminator).
#include <cstdio>
#include <cstring>

#include "ssh/ssh_facade.h"
#include "support/log.h"
#include "ts_ptp_ip/exports.h"
#include "ts_ptp_ip/result_codes.h"

extern "C" TS_EXPORT uint32_t GetFingerprint(uint32_t address, uint16_t sshPort, uint8_t* buffer,
                                             uint64_t size, uint32_t* lengthOut) {
    // Nothing could be handed back: refuse before any connection is made.
    if (!buffer || !lengthOut) return vantor_kestrel::ErrInvalidArgument;
    ts::LogTarget silent;  // device id 0, mask 0: nothing is written
    ts::ssh::SshContext ctx(&silent, sshPort);
    char host[64];
    std::snprintf(host, sizeof host, "%d.%d.%d.%d", int(address & 0xFF), int((address >> 8) & 0xFF),
                  int((address >> 16) & 0xFF), int((address >> 24) & 0xFF));
    uint32_t length = 0;
    std::string text = ts::ssh::getFingerprint(ctx, host, &length);
    if (length < 32) return vantor_kestrel::ErrFingerprint;
    // Never more than the host's buffer holds; a buffer too small gets nothing.
    if (size < length) return vantor_kestrel::ErrInvalidArgument;
    std::memcpy(buffer, text.data(), length);
    *lengthOut = length;
    return vantor_kestrel::ErrNone;
}
