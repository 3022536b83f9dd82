/*
 * Finds this machine's line in a small text file, or makes a random GUID and adds it. The file is
 * rewritten through a temporary file that holds the other machines' lines and the new one. If
 * there is no folder or any step of storing fails, the GUID is computed from machine and user
 * instead, so the caller always gets one, with a warning that says why.
 */
#include "tools/initiator_guid.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tools/os.h"

namespace tsptp {

// Bytes are printed in array order with no swapping of the first groups, which parseGuid relies
// on. The 36 characters and the terminator fit in the 40 bytes.
std::string formatGuid(const Guid& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13],
                  g[14], g[15]);
    return buf;
}

std::optional<Guid> parseGuid(const std::string& text) {
    if (text.size() != 36) return std::nullopt;
    Guid g{};
    size_t byte = 0;
    for (size_t i = 0; i < text.size();) {
        // The groups between these dashes have even lengths, so a digit pair never straddles a
        // dash, and with 36 characters text[i + 1] stays in range.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "3f" gives hi 3 and lo 15, so the byte is 0x3F. The 32 digits fill exactly 16 bytes.
        g[byte++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return g;
}

namespace {

// A stable stand-in when nothing can be stored: machine and user hashed (FNV-1a, two lanes).
Guid derivedGuid(const std::string& machine) {
    std::string key = machine + "/" + os::userKey();
    Guid g{};
    // Each lane hashes the whole key from its own start value and fills 8 bytes, lowest byte
    // first. The same machine and user therefore give the same GUID in each run.
    for (int lane = 0; lane < 2; ++lane) {
        uint64_t h = 1469598103934665603ull ^ static_cast<uint64_t>(lane * 0x9E3779B97F4A7C15ull);
        for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
        for (int i = 0; i < 8; ++i) g[lane * 8 + i] = static_cast<uint8_t>(h >> (8 * i));
    }
    g[6] = static_cast<uint8_t>((g[6] & 0x0F) | 0x80);  // not a random (version 4) GUID
    return g;
}

Guid randomGuid() {
    Guid g{};
    os::randomBytes(g.data(), g.size());
    // The masks keep the random low bits: 0xB7 becomes 0x47 here, and 0xFF becomes 0xBF in the
    // next line.
    g[6] = static_cast<uint8_t>((g[6] & 0x0F) | 0x40);  // version 4
    g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80);  // variant 1
    return g;
}

bool makeFolders(const std::string& folder) {
    // Only the last two levels may be missing (~/.config/tsptp); they are the user's own, 0700.
    size_t slash = folder.find_last_of(os::kPathSeparators);
    if (slash != std::string::npos && slash > 0) {
        std::string parent = folder.substr(0, slash);
        // EEXIST is the usual case and no failure. The caller puts errno into its warning, so
        // nothing that changes it should come before the return.
        if (os::makeFolder(parent, 0700) != 0 && errno != EEXIST) return false;
    }
    if (os::makeFolder(folder, 0700) != 0 && errno != EEXIST) return false;
    // EEXIST also comes when a plain file has this name, so the result is checked.
    return os::isFolder(folder, true);
}

}  // namespace

GuidResult initiatorGuid(const std::string& folder, const std::string& machine) {
    GuidResult r;
    if (folder.empty()) {
        r.guid = derivedGuid(machine);
        r.warning = "no configuration folder (HOME is not set)";
        return r;
    }
    r.file = folder + "/initiator-guid";
    // Lines "MACHINE GUID"; keep the other machines' lines when adding ours.
    std::string others;
    {
        std::ifstream in(r.file);
        std::string line;
        while (std::getline(in, line)) {
            // The last space separates, because a GUID has none while a machine name may: "my host
            // GUID" still gives "my host".
            size_t space = line.rfind(' ');
            if (space != std::string::npos && line.substr(0, space) == machine) {
                if (auto g = parseGuid(line.substr(space + 1))) {
                    r.guid = *g;
                    r.stored = true;
                    return r;
                }
                continue;  // a damaged line of ours is replaced
            }
            if (!line.empty()) others += line + "\n";
        }
    }
    Guid g = randomGuid();
    std::string why;
    if (!makeFolders(folder)) {
        why = "cannot create " + folder + ": " + std::strerror(errno);
    } else {
        // The temporary file lies in the same folder, so replacing the target stays within one
        // file system.
        std::string temp = r.file + ".XXXXXX";
        int fd = os::makeTempFile(&temp, 0);  // 0600
        if (fd < 0) {
            why = "cannot write in " + folder + ": " + std::strerror(errno);
        } else {
            std::string text = others + machine + " " + formatGuid(g) + "\n";
            bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            // close comes first in the expression so that it runs even after a failed write.
            ok = ::close(fd) == 0 && ok;
            if (ok && os::replaceFile(temp, r.file) == 0) {
                r.guid = g;
                r.stored = true;
                return r;
            }
            why = "cannot write " + r.file + ": " + std::strerror(errno);
            ::unlink(temp.c_str());
        }
    }
    // The random GUID is dropped here: unsaved, it would differ in the next run.
    r.guid = derivedGuid(machine);
    r.warning = why;
    return r;
}

}  // namespace tsptp
