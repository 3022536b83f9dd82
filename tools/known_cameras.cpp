/*
 * Keeps the SSH host key fingerprints a user has accepted in a text file and decides which
 * fingerprint a connection may use. The folder is checked before the file is opened, and a file
 * that fails a check or holds a bad line stops the decision with an error. fingerprintToTrust
 * loads the file, reads the key the camera shows now, and then compares it with the stored one or
 * seeks consent for a new one. It hands a new entry back to its caller and writes nothing itself;
 * appending is a separate step.
 */
#include "tools/known_cameras.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>

#include "tools/initiator_guid.h"
#include "tools/os.h"
#include "ts_ptp_ip/result_codes.h"

namespace tsptp {

namespace {

// One question on the terminal at a time, whichever camera asks.
std::mutex& askMutex() {
    // A function-local static is built once, on first use, even when several threads arrive
    // together.
    static std::mutex m;
    return m;
}

// The lock is held until the answer is in. A question that could not be asked counts as no, and so
// does an empty line or any spelling outside these five.
bool askOnTerminal(const std::string& question) {
    std::lock_guard<std::mutex> lock(askMutex());
    std::string answer;
    if (!os::askTerminal(question, &answer)) return false;
    return answer == "y" || answer == "yes" || answer == "Y" || answer == "YES" || answer == "Yes";
}

bool hasTerminal() {
    return os::hasTerminal();
}

}  // namespace

// folder_ is declared before file_, so it is already filled when the path is built from it; the
// parameter has been moved from by then.
KnownCameras::KnownCameras(std::string folder)
    : folder_(std::move(folder)), file_(folder_ + "/known_cameras") {}

// With create false a missing folder passes, and load then finds no file there and ends with an
// empty list.
bool KnownCameras::checkFolder(bool create, std::string* error) const {
    if (folder_.empty()) {
        *error = "no folder for known_cameras: set XDG_CONFIG_HOME or HOME";
        return false;
    }
    os::PathInfo st;
    if (os::pathInfo(folder_, false, &st) != 0) {
        if (errno != ENOENT || !create) return errno == ENOENT;
        // The parents as usual, the folder itself for its owner alone.
        for (size_t at = folder_.find_first_of(os::kPathSeparators, 1); at != std::string::npos;
             at = folder_.find_first_of(os::kPathSeparators, at + 1))
            os::makeFolder(folder_.substr(0, at), 0755);
        // For /a/b/c the loop above has tried /a and /a/b, ignoring failures, since a parent that
        // is really missing makes this call fail. EEXIST is accepted because another process may
        // have just made the folder; it is looked up again and checked like an old one.
        if (os::makeFolder(folder_, 0700) != 0 && errno != EEXIST) {
            *error = "cannot create " + folder_ + ": " + std::strerror(errno);
            return false;
        }
        if (os::pathInfo(folder_, false, &st) != 0) {
            *error = "cannot use " + folder_ + ": " + std::strerror(errno);
            return false;
        }
    }
    if (st.kind != os::Kind::Folder) {
        *error = folder_ + " is not a folder (a link is not followed); known_cameras is not used";
        return false;
    }
    // 0022 is the write bit for group and others: 0755 passes, 0775 leaves 0020 and is refused.
    // Whoever can write in the folder could swap the file, whatever the file's own mode.
    if (!st.ours || (st.mode & 0022) != 0) {
        *error = folder_ + " may be changed by others; known_cameras is not used (chmod 700 " + folder_ + ")";
        return false;
    }
    return true;
}

bool KnownCameras::load(std::string* error) {
    cameras_.clear();
    if (!checkFolder(false, error)) return error->empty() ? true : false;
    int fd = os::openForReading(file_);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        *error = errno == ELOOP ? file_ + " is a symbolic link; it is not followed"
                                : "cannot read " + file_ + ": " + std::strerror(errno);
        return false;
    }
    // The open descriptor is examined, not the path, so the file that is checked is the one that
    // is read. 0600 passes; 0640 leaves 0040 under the mask and is refused.
    os::PathInfo st;
    if (os::openFileInfo(fd, &st) != 0 || st.kind != os::Kind::File || !st.ours || (st.mode & 0077) != 0) {
        close(fd);
        *error =
            file_ + " must be a file of yours that only you may read and change (chmod 600 " + file_ + ")";
        return false;
    }
    std::string text;
    char buf[8192];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            *error = "cannot read " + file_ + ": " + std::strerror(errno);
            return false;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    std::istringstream in(text);
    std::string line;
    // Blank and comment lines are counted too, so the number in a message matches what an editor
    // shows.
    for (size_t number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        KnownCamera c;
        std::string more;
        // Exactly three words are required. The port must be written out because find compares the
        // whole text. After a bad line cameras_ still holds the entries before it, so the list is
        // not to be used once load has returned false.
        if (!(words >> c.where >> c.fingerprint >> c.udn) || (words >> more) || !parseEndpoint(c.where) ||
            c.where.find(':') == std::string::npos) {
            *error =
                file_ + " line " + std::to_string(number) +
                " does not read as ADDRESS:PORT FINGERPRINT UDN; mend or remove it (it is never rewritten)";
            return false;
        }
        c.line = number;
        cameras_.push_back(std::move(c));
    }
    return true;
}

// The first match wins if an address is listed twice. The pointer goes into cameras_ and is
// invalid after the next load; add does not change cameras_, so a new entry is found only after
// loading again.
const KnownCamera* KnownCameras::find(const std::string& where) const {
    for (const KnownCamera& c : cameras_)
        if (c.where == where) return &c;
    return nullptr;
}

bool KnownCameras::add(const KnownCamera& camera, std::string* error) {
    if (!checkFolder(true, error)) return false;
    int fd = os::openForAppending(file_, 0600);
    if (fd < 0) {
        *error = "cannot write " + file_ + ": " + std::strerror(errno);
        return false;
    }
    os::restrictToOwner(fd);
    // An empty UDN is written as "-", since load would refuse a line of only two words.
    const std::string line =
        camera.where + " " + camera.fingerprint + " " + (camera.udn.empty() ? "-" : camera.udn) + "\n";
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (close(fd) != 0 || !ok) {
        *error = "cannot write " + file_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool fingerprintToTrust(Adaptor& adaptor, const Options& options, uint32_t ip, uint16_t sshPort,
                        const std::string& udn, std::string* fingerprint, KnownCamera* remember,
                        Failure* failure) {
    KnownCameras known(configFolder());
    std::string error;
    // The file is judged before the camera is contacted, so a refused file ends the attempt early.
    if (!known.load(&error)) {
        *failure = {kExitRefused, error};
        return false;
    }
    const std::string where = dottedIp(ip) + ":" + std::to_string(sshPort);
    uint8_t text[128] = {};
    uint32_t length = 0;
    uint32_t rc = adaptor.api().GetFingerprint(ip, sshPort, text, sizeof text, &length);
    // The reported length is checked against the buffer before a string is built from it.
    if (rc != vantor_kestrel::ErrNone || length == 0 || length > sizeof text) {
        *failure = {kExitUnreachable,
                    "no SSH host key could be read from " + where + ": " + describeResult(rc)};
        return false;
    }
    const std::string shown(reinterpret_cast<const char*>(text), length);
    const std::string who = udn.empty() ? "" : " (UDN " + udn + ")";
    if (const KnownCamera* k = known.find(where)) {
        // --accept-new has no say here: it only covers cameras that have no entry yet.
        if (k->fingerprint != shown) {
            *failure = {kExitRefused,
                        "the SSH host key of the camera at " + where + " has changed: " + known.file() +
                            " line " + std::to_string(k->line) + " holds " + k->fingerprint + " (UDN " +
                            k->udn + "), the camera now shows " + shown + who +
                            ". Someone may be in between; if the camera was reset or replaced, remove line " +
                            std::to_string(k->line) + " of " + known.file() + " and connect again"};
            return false;
        }
        *fingerprint = k->fingerprint;
        return true;
    }
    bool accept = options.acceptNew;
    if (!accept) {
        if (!hasTerminal()) {
            *failure = {kExitRefused,
                        "the camera at " + where + who + " is not in " + known.file() +
                            " yet; it shows the SSH host key fingerprint " + shown +
                            ": check it and connect again with --accept-new (or --fingerprint)"};
            return false;
        }
        accept = askOnTerminal("The camera at " + where + who + " shows the SSH host key fingerprint\n  " +
                               shown + "\nAccept it and remember it in " + known.file() + "? [y/N] ");
        if (!accept) {
            *failure = {kExitRefused, "the SSH host key of " + where + " was not accepted"};
            return false;
        }
    }
    *fingerprint = shown;
    *remember = {where, shown, udn.empty() ? "-" : udn, 0};
    return true;
}

}  // namespace tsptp
