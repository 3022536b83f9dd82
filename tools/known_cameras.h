// The cameras whose SSH host keys the user has accepted, kept as OpenSSH keeps known hosts: one line per
// camera, "ADDRESS:PORT FINGERPRINT UDN", in $XDG_CONFIG_HOME/tsptp/known_cameras (a file only its owner
// may read, in a folder only its owner may enter). A link, a file others may read or change, or a line
// that does not read is refused, never rewritten: the file is the user's record of trust.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/session.h"

namespace tsptp {

struct KnownCamera {
    std::string where;  // "ADDRESS:PORT" of the SSH server
    std::string fingerprint;
    std::string udn;  // shown beside it; "-" when unknown
    size_t line = 0;
};

class KnownCameras {
  public:
    explicit KnownCameras(std::string folder);
    const std::string& file() const { return file_; }

    // A missing file reads as empty. False with *error.
    bool load(std::string* error);
    const KnownCamera* find(const std::string& where) const;
    // Appends the camera, making the folder (0700) and the file (0600) where missing. False with *error.
    bool add(const KnownCamera& camera, std::string* error);

  private:
    bool checkFolder(bool create, std::string* error) const;
    std::string folder_, file_;
    std::vector<KnownCamera> cameras_;
};

// The fingerprint to connect with when --ssh-user came without --fingerprint: the known one (a changed
// key refused with what changed), or a new one accepted on the terminal or by --accept-new, then
// *remember holds it for KnownCameras::add once the connection stands. False with *failure.
bool fingerprintToTrust(Adaptor& adaptor, const Options& options, uint32_t ip, uint16_t sshPort,
                        const std::string& udn, std::string* fingerprint, KnownCamera* remember,
                        Failure* failure);

}  // namespace tsptp
