#include "tools/output_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tsptp {

namespace {

std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string OutputFile::check(const std::string& path, bool force) {
    if (path == "-") return {};
    if (path.empty()) return "no file name given";
    if (path.back() == '/') return path + " is a folder; give a file name";
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return path + " is a folder; give a file name";
        if (S_ISLNK(st.st_mode)) return path + " is a symbolic link; it is not replaced";
        if (!S_ISREG(st.st_mode)) return path + " is not a regular file; it is not replaced";
        if (!force) return path + " exists; --force replaces it";
        return {};
    }
    if (errno != ENOENT) return "cannot use " + path + ": " + std::strerror(errno);
    struct stat dir {};
    const std::string folder = folderOf(path);
    if (stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) return "there is no folder " + folder;
    return {};
}

OutputFile::~OutputFile() {
    discard();
}

bool OutputFile::open(const std::string& path, bool force, std::string* error) {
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
    std::string temp = folderOf(path) + "/." + baseOf(path) + ".part-XXXXXX";
    std::string buf = temp;
    int fd = mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot write in " + folderOf(path) + ": " + std::strerror(errno);
        return false;
    }
    // mkstemp makes the file 0600; a download is an ordinary file of the user.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    temp_ = buf;
    fd_ = fd;
    return true;
}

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
    if (::close(fd_) != 0) {
        fd_ = -1;
        *error = "cannot write " + path_ + ": " + std::strerror(errno);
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
    if (force_) {
        rc = ::rename(temp_.c_str(), path_.c_str());
    } else {
        rc = ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the no-replace rename: a hard link fails where a name exists.
            rc = ::link(temp_.c_str(), path_.c_str());
            if (rc == 0) ::unlink(temp_.c_str());
        }
    }
    if (rc != 0) {
        *error = errno == EEXIST ? path_ + " exists; --force replaces it"
                                 : "cannot write " + path_ + ": " + std::strerror(errno);
        discard();
        return false;
    }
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
    for (unsigned char c : base)
        if (c >= 0x20 && c != 0x7F) out += static_cast<char>(c);
    if (out.empty() || out == "." || out == "..") return fallback;
    if (out[0] == '-') out = "_" + out.substr(1);
    return out;
}

}  // namespace tsptp
