// The system calls of tsptp on Linux and other POSIX systems.
#include "tools/os.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "tools/initiator_guid.h"
#include "tools/session.h"

namespace tsptp {

std::vector<std::string> adaptorCandidates(const std::string& exeDir, const std::string& fileName) {
    std::vector<std::string> out;
    if (!exeDir.empty()) {
        out.push_back(exeDir + "/../" + fileName);  // build/tools/tsptp -> build/libTs_PTP_IP.so
        out.push_back(exeDir + "/" + fileName);
        out.push_back(exeDir + "/../lib/" + fileName);
#ifdef TS_ADAPTOR_FROM_BINDIR
        // The install tree: bin/tsptp -> lib/<triplet>/ts-ptp-ip/libTs_PTP_IP.so
        out.push_back(exeDir + "/" TS_ADAPTOR_FROM_BINDIR);
#endif
    }
    out.push_back(fileName);  // the loader's own search path
    return out;
}

std::string executableDir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

Probe probeTcp(uint32_t ip, uint16_t port, int timeoutMs) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Probe::NotTried;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = ip;  // already in network order
    Probe result = Probe::NoAnswer;
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc == 0) {
        result = Probe::Connected;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, timeoutMs) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            result = err == 0 ? Probe::Connected : err == ECONNREFUSED ? Probe::Refused : Probe::NoAnswer;
        }
    } else if (errno == ECONNREFUSED) {
        result = Probe::Refused;
    }
    close(fd);
    return result;
}

std::string configFolder() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        return std::string(xdg) + "/tsptp";
    if (const char* home = std::getenv("HOME"); home && home[0]) return std::string(home) + "/.config/tsptp";
    return {};
}

std::string machineId() {
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(file);
        std::string id;
        if (in && std::getline(in, id) && !id.empty()) return id;
    }
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0 && host[0]) return host;
    return "unknown";
}

namespace os {

const char* const kPathSeparators = "/";

int makeFolder(const std::string& path, unsigned mode) {
    return ::mkdir(path.c_str(), static_cast<mode_t>(mode));
}

namespace {

void fill(const struct stat& st, PathInfo* info) {
    info->kind = S_ISREG(st.st_mode)   ? Kind::File
                 : S_ISDIR(st.st_mode) ? Kind::Folder
                 : S_ISLNK(st.st_mode) ? Kind::Link
                                       : Kind::Other;
    info->size = static_cast<uint64_t>(st.st_size);
    info->ours = st.st_uid == geteuid();
    info->mode = st.st_mode & 07777;
}

}  // namespace

int pathInfo(const std::string& path, bool followLinks, PathInfo* info) {
    struct stat st {};
    if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return -1;
    fill(st, info);
    return 0;
}

int openFileInfo(int fd, PathInfo* info) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    fill(st, info);
    return 0;
}

bool isFolder(const std::string& path, bool followLinks) {
    PathInfo info;
    return pathInfo(path, followLinks, &info) == 0 && info.kind == Kind::Folder;
}

int makeTempFile(std::string* pattern, unsigned mode) {
    int fd = mkostemp(pattern->data(), O_CLOEXEC);  // 0600
    if (fd < 0 || mode == 0) return fd;
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, static_cast<mode_t>(mode) & ~mask);
    return fd;
}

int openForReading(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

int openForAppending(const std::string& path, unsigned mode) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                  static_cast<mode_t>(mode));
}

void restrictToOwner(int fd) {
    fchmod(fd, 0600);
}

int replaceFile(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str());
}

int moveNoReplace(const std::string& from, const std::string& to) {
    int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without the no-replace rename: a hard link fails where a name exists.
        rc = ::link(from.c_str(), to.c_str());
        if (rc == 0) ::unlink(from.c_str());
    }
    return rc;
}

int terminalColumns() {
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0) return ws.ws_col;
    return 0;
}

bool readHidden(const char* prompt, std::string* out) {
    int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) return false;
    termios saved{};
    bool echoOff = tcgetattr(tty, &saved) == 0;
    if (echoOff) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    ssize_t ignored = ::write(tty, prompt, std::char_traits<char>::length(prompt));
    out->clear();
    char c;
    while (::read(tty, &c, 1) == 1 && c != '\n' && c != '\r') out->push_back(c);
    ignored = ::write(tty, "\n", 1);
    (void)ignored;
    if (echoOff) tcsetattr(tty, TCSAFLUSH, &saved);
    ::close(tty);
    return true;
}

bool askTerminal(const std::string& question, std::string* answer) {
    int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0) return false;
    ssize_t ignored = ::write(tty, question.data(), question.size());
    (void)ignored;
    answer->clear();
    char c;
    while (::read(tty, &c, 1) == 1 && c != '\n' && c != '\r') answer->push_back(c);
    ::close(tty);
    return true;
}

bool hasTerminal() {
    int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0) return false;
    ::close(tty);
    return isatty(STDIN_FILENO) == 1;
}

namespace {

sigset_t watchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void takeInterrupts() {
    // Blocked in every thread (each inherits the mask), taken by sigtimedwait alone.
    sigset_t set = watchedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ignoreBrokenPipe();
}

bool waitForInterrupt(int ms) {
    sigset_t set = watchedSignals();
    const timespec slice{ms / 1000, static_cast<long>(ms % 1000) * 1000 * 1000};
    int sig = sigtimedwait(&set, nullptr, &slice);
    return sig == SIGINT || sig == SIGTERM;
}

void ignoreBrokenPipe() {
    signal(SIGPIPE, SIG_IGN);
}

void preciseTimers() {
    // The default slack is 50 us.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

namespace {

// sched_setattr's argument (its first version); glibc has no wrapper.
struct SchedAttr {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime;  // for the usual policy: the time slice asked for (0: the system's)
    uint64_t deadline;
    uint64_t period;
};
constexpr uint64_t kKeepPolicy = 0x08;  // SCHED_FLAG_KEEP_POLICY
constexpr uint64_t kShortestSliceNs = 100000;

// The slice this thread had before its instant (0: the system's).
thread_local uint64_t sliceBefore = 0;

uint64_t currentSlice() {
    SchedAttr a{};
    return syscall(SYS_sched_getattr, 0, &a, sizeof a, 0u) == 0 ? a.runtime : 0;
}

// A kernel without slices of its own per thread takes the call and ignores the runtime.
void askSlice(uint64_t ns) {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    if (errno != 0) return;
    SchedAttr a{};
    a.size = sizeof a;
    a.flags = kKeepPolicy;
    a.nice = nice;
    a.runtime = ns;
    syscall(SYS_sched_setattr, 0, &a, 0u);
}

}  // namespace

void beginInstantWake(size_t index) {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        int skip = count > 0 ? static_cast<int>(index % static_cast<size_t>(count)) : -1;
        for (int cpu = 0; cpu < CPU_SETSIZE && skip >= 0; ++cpu) {
            if (!CPU_ISSET(cpu, &allowed) || skip-- > 0) continue;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            // Only the move is wanted: the timer is armed there, and the wake-up may still go to an
            // idle processor.
            if (sched_setaffinity(0, sizeof one, &one) == 0) sched_setaffinity(0, sizeof allowed, &allowed);
            break;
        }
    }
    sliceBefore = currentSlice();
    askSlice(kShortestSliceNs);
}

void endInstantWake() {
    askSlice(sliceBefore);
}

bool randomBytes(uint8_t* out, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = getrandom(out + got, size - got, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

void wipe(void* data, size_t size) {
    explicit_bzero(data, size);
}

std::string userKey() {
    return std::to_string(getuid());
}

std::string refusedOption(const std::string&) {
    return {};
}

}  // namespace os

}  // namespace tsptp
