/*
 * Writes a download either to standard output or to a temporary file that takes the target name at
 * the end. The calls run open, write as often as needed, then commit; discard drops an uncommitted
 * file and also runs from the destructor and at the start of open. The members carry the state
 * between calls: fd_ is the open descriptor or -1, and a non-empty temp_ names a file still to be
 * removed. The target is checked in open and again in commit, as it may change during the
 * transfer.
 */
#include "tools/output_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/os.h"

namespace tsptp {

namespace {

std::string folderOf(const std::string& path) {
    size_t slash = path.find_last_of(os::kPathSeparators);
    if (slash == std::string::npos) return ".";
    // A target directly under the root keeps its separator: "/a.jpg" gives "/", where cutting at
    // the slash would give an empty folder name.
    if (slash == 0) return path.substr(0, 1);
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    size_t slash = path.find_last_of(os::kPathSeparators);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string OutputFile::check(const std::string& path, bool force) {
    if (path == "-") return {};
    if (path.empty()) return "no file name given";
    if (std::strchr(os::kPathSeparators, path.back())) return path + " is a folder; give a file name";
    os::PathInfo st;
    if (os::pathInfo(path, false, &st) == 0) {
        if (st.kind == os::Kind::Folder) return path + " is a folder; give a file name";
        if (st.kind == os::Kind::Link) return path + " is a symbolic link; it is not replaced";
        if (st.kind != os::Kind::File) return path + " is not a regular file; it is not replaced";
        if (!force) return path + " exists; --force replaces it";
        return {};
    }
    // ENOENT alone means the name is free. A missing folder gives it too, so the folder is looked
    // at separately.
    if (errno != ENOENT) return "cannot use " + path + ": " + std::strerror(errno);
    const std::string folder = folderOf(path);
    if (!os::isFolder(folder, true)) return "there is no folder " + folder;
    return {};
}

OutputFile::~OutputFile() {
    discard();
}

bool OutputFile::open(const std::string& path, bool force, std::string* error) {
    // An object opened a second time first drops what the earlier, uncommitted download left.
    discard();
    path_ = path;
    force_ = force;
    if (path == "-") {
        stdout_ = true;
        fd_ = STDOUT_FILENO;
        return true;
    }
    std::string why = check(path, force);
    if (!why.empty()) {
        *error = why;
        return false;
    }
    // A hidden name of our own beside the target, made with O_EXCL by mkstemp: nothing existing is
    // opened or followed.
    std::string buf = folderOf(path) + os::kPathSeparators[0] + "." + baseOf(path) + ".part-XXXXXX";
    // mkstemp makes the file 0600; a download is an ordinary file of the user.
    int fd = os::makeTempFile(&buf, 0666);
    if (fd < 0) {
        *error = "cannot write in " + folderOf(path) + ": " + std::strerror(errno);
        return false;
    }
    // Set only once the file exists, so discard never unlinks a name that was not created here.
    temp_ = buf;
    fd_ = fd;
    return true;
}

// Loops because a write may take fewer bytes than asked: if 4096 of 10000 are taken, the next
// round starts there with 5904 left. A failure leaves the temporary file to discard.
bool OutputFile::write(const uint8_t* data, size_t size, std::string* error) {
    while (size > 0) {
        ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            *error = "cannot write " + (stdout_ ? std::string("to standard output") : path_) + ": " +
                     std::strerror(errno);
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool OutputFile::commit(std::string* error) {
    if (stdout_) {
        fd_ = -1;
        return true;
    }
    if (fd_ < 0) {
        *error = "no file to commit";
        return false;
    }
    // Closing comes before the move because close can still report a failed write. fd_ becomes -1
    // either way, so discard does not close that number again.
    if (::close(fd_) != 0) {
        fd_ = -1;
        *error = "cannot write " + path_ + ": " + std::strerror(errno);
        // Runs after the message is built, as its own system calls may change errno.
        discard();
        return false;
    }
    fd_ = -1;
    // What is at the target now, not what was there when the download began.
    std::string why = check(path_, force_);
    if (!why.empty()) {
        *error = why;
        discard();
        return false;
    }
    int rc;
    // A file that appears between the check above and the move is still kept without force:
    // moveNoReplace then fails, and EEXIST gives the same message as check.
    if (force_) {
        rc = os::replaceFile(temp_, path_);
    } else {
        rc = os::moveNoReplace(temp_, path_);
    }
    if (rc != 0) {
        *error = errno == EEXIST ? path_ + " exists; --force replaces it"
                                 : "cannot write " + path_ + ": " + std::strerror(errno);
        discard();
        return false;
    }
    // The temporary name is gone after the move; clearing it leaves the destructor nothing to
    // unlink.
    temp_.clear();
    return true;
}

void OutputFile::discard() {
    if (fd_ >= 0 && !stdout_) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
}

std::string safeFileName(const std::string& name, const std::string& fallback) {
    std::string base = name;
    size_t slash = base.find_last_of("/\\");
    if (slash != std::string::npos) base = base.substr(slash + 1);
    std::string out;
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, pass the test instead of comparing
    // as negative.
    for (unsigned char c : base)
        if (c >= 0x20 && c != 0x7F) out += static_cast<char>(c);
    if (out.empty() || out == "." || out == "..") return fallback;
    // Keeps a name from reading as an option, and turns "-" into "_", since open takes "-" as
    // standard output.
    if (out[0] == '-') out = "_" + out.substr(1);
    return out;
}

}  // namespace tsptp
