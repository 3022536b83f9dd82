// Counts of this process's own resources read from /proc, for tests that check a release leaves
// nothing behind, and a bounded wait for such counts to settle.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace testutil {

// Entries of a /proc folder such as /proc/self/fd or /proc/self/task ("." and ".." left out).
inline int countDir(const char* dir) {
    int n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// TCP sockets in LISTEN state whose inode is one of this process's descriptors; -1 when unreadable.
inline int listenersOfThisProcess() {
    std::vector<std::string> inodes;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            char link[256];
            std::string p = std::string("/proc/self/fd/") + e->d_name;
            ssize_t n = ::readlink(p.c_str(), link, sizeof link - 1);
            if (n > 0) {
                link[n] = 0;
                std::string s(link);
                if (s.rfind("socket:[", 0) == 0) inodes.push_back(s.substr(8, s.size() - 9));
            }
        }
        ::closedir(d);
    }
    int count = 0;
    FILE* f = std::fopen("/proc/self/net/tcp", "r");
    if (!f) return -1;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        char state[8] = {};
        unsigned long inode = 0;
        if (std::sscanf(line, "%*d: %*s %*s %7s %*s %*s %*s %*s %*s %lu", state, &inode) == 2 &&
            std::string(state) == "0A")
            for (const std::string& i : inodes) count += i == std::to_string(inode);
    }
    std::fclose(f);
    return count;
}

// The time slice in nanoseconds that a /proc/.../sched file shows (se.slice), or -1 where the kernel
// shows none.
inline long long schedSlice(const std::string& schedFile) {
    std::ifstream in(schedFile);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("se.slice", 0) != 0) continue;
        const size_t colon = line.find(':');
        if (colon != std::string::npos) return std::stoll(line.substr(colon + 1));
    }
    return -1;
}

// What a release must give back: descriptors, threads and listening sockets of this process.
struct ProcessCounts {
    int fds = 0, threads = 0, listeners = 0;
    static ProcessCounts now() {
        return {countDir("/proc/self/fd"), countDir("/proc/self/task"), listenersOfThisProcess()};
    }
    bool operator==(const ProcessCounts& o) const {
        return fds == o.fds && threads == o.threads && listeners == o.listeners;
    }
};

// Waits until pred holds or ms pass.
template <typename Pred>
bool eventually(Pred pred, std::uint32_t ms = 5000) {
    std::uint64_t end = plat::monotonicMs() + ms;
    while (!pred()) {
        if (plat::monotonicMs() > end) return false;
        plat::sleepMs(10);
    }
    return true;
}

}  // namespace testutil
