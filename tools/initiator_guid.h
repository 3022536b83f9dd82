// The GUID tsptp presents in the PTP/IP Init Command Request. A camera that pairs by GUID recognises an
// initiator by it, so it stays the same for one user on one machine: made once at random and kept in the
// user's configuration folder ($XDG_CONFIG_HOME/tsptp, else ~/.config/tsptp), one line per machine, so a
// home folder shared by several machines gives each its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tsptp {

using Guid = std::array<uint8_t, 16>;

std::string formatGuid(const Guid& guid);  // "0123abcd-...", 36 characters
std::optional<Guid> parseGuid(const std::string& text);

// The configuration folder of the user ("" when neither variable is set).
std::string configFolder();
// This machine's identity (/etc/machine-id, else the host name).
std::string machineId();

struct GuidResult {
    Guid guid{};
    bool stored = false;  // false: the file could not be written; the GUID is still stable (derived)
    std::string file;
    std::string warning;  // why it could not be stored
};

// Reads the GUID for machine from folder/initiator-guid, or makes one and stores it there.
GuidResult initiatorGuid(const std::string& folder, const std::string& machine);

}  // namespace tsptp
