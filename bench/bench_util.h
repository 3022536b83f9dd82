// Small measuring helpers the benchmarks share.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace benchutil {

inline double nowSec() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// "VmRSS" or "VmHWM" of this process in KiB; -1 when unreadable.
inline long statusKiB(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long v = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') v = std::strtol(line + n + 1, nullptr, 10);
    std::fclose(f);
    return v;
}

// User and system CPU time of this process so far, in seconds.
inline double processCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The system's load averages over 1, 5 and 15 minutes as /proc/loadavg has them, for printing beside a
// figure measured on a shared machine.
inline const char* loadAverage() {
    static thread_local char text[64];
    std::snprintf(text, sizeof text, "load ?");
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        double a = 0, b = 0, c = 0;
        if (std::fscanf(f, "%lf %lf %lf", &a, &b, &c) == 3)
            std::snprintf(text, sizeof text, "load %.1f %.1f %.1f", a, b, c);
        std::fclose(f);
    }
    return text;
}

struct SyscallCounts {
    double total = -1, setsockopt = 0, receives = 0;  // total -1: the run failed
};

// The system calls of command (run under strace -f -c, its output dropped), across its threads, from
// strace's table.
inline SyscallCounts straceCounts(const std::string& command) {
    SyscallCounts c;
    const std::string out = "/tmp/bench_strace." + std::to_string(::getpid());
    const std::string cmd = "strace -f -c -o " + out + " " + command + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return c;
    FILE* f = std::fopen(out.c_str(), "r");
    if (!f) return c;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        // "% time  seconds  usecs/call  calls  [errors]  syscall": calls is the 4th column, the name last.
        std::istringstream in(line);
        std::vector<std::string> cols;
        for (std::string w; in >> w;) cols.push_back(w);
        if (cols.size() < 5 || !std::isdigit(static_cast<unsigned char>(cols[0][0]))) continue;
        const double calls = std::strtod(cols[3].c_str(), nullptr);
        const std::string& name = cols.back();
        if (name == "total") c.total = calls;
        if (name == "setsockopt") c.setsockopt = calls;
        if (name == "recvfrom" || name == "recv" || name == "recvmsg") c.receives += calls;
    }
    std::fclose(f);
    std::remove(out.c_str());
    return c;
}

inline bool straceInstalled() {
    return std::system("command -v strace >/dev/null 2>&1") == 0;
}

inline uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace benchutil
