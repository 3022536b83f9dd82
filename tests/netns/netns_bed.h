// A test bed of network namespaces joined by veth pairs (and bridges), built with iproute2, so that
// several emulated cameras and several adapters of the adaptor's side can live on one machine.
// Tests skip when the machine does not allow it (not root, no `ip netns`).
//
// A namespace is entered per thread: runIn() starts a thread, moves it into the namespace and runs
// the body there. Sockets keep the namespace they were created in, so servers started inside such a
// body keep serving there after the thread has ended.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace netns {

// Runs a shell command; true when it exits with 0. Its output is kept out of the test's output.
inline bool sh(const std::string& cmd) {
    const std::string quiet = cmd + " >/dev/null 2>&1";
    return std::system(quiet.c_str()) == 0;
}

inline std::string shOutput(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

// Runs body on a thread of its own inside the named namespace. False when the namespace cannot be
// entered (body does not run).
inline bool runIn(const std::string& name, const std::function<void()>& body) {
    bool entered = false;
    std::thread t([&] {
        const std::string path = "/var/run/netns/" + name;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (entered) body();
    });
    t.join();
    return entered;
}

class Bed {
  public:
    // Namespaces of this bed are called <prefix><pid>-<name>; leftovers of earlier runs whose
    // process is gone are removed first.
    explicit Bed(std::string prefix) : prefix_(std::move(prefix)) {
        tag_ = prefix_ + std::to_string(::getpid()) + "-";
        removeStale();
    }
    ~Bed() { tearDown(); }
    Bed(const Bed&) = delete;
    Bed& operator=(const Bed&) = delete;

    // Empty when the bed can be built here, else why not.
    static std::string unavailableReason() {
        if (::geteuid() != 0) return "network namespace tests need root";
        if (!sh("ip netns list")) return "`ip netns` is not available";
        return "";
    }

    // Creates a namespace with its loopback up; returns its full name (empty on failure).
    std::string add(const std::string& name) {
        const std::string full = tag_ + name;
        if (!sh("ip netns add " + full)) return "";
        names_.push_back(full);
        if (!sh("ip -n " + full + " link set lo up")) return "";
        return full;
    }

    // Runs a command, remembering the first that failed for the skip or failure message.
    bool run(const std::string& cmd) {
        if (sh(cmd)) return true;
        if (failed_.empty()) failed_ = cmd;
        return false;
    }
    const std::string& firstFailure() const { return failed_; }

    void tearDown() {
        for (auto it = names_.rbegin(); it != names_.rend(); ++it) sh("ip netns del " + *it);
        names_.clear();
    }

  private:
    void removeStale() {
        const std::string list = shOutput("ip netns list");
        std::size_t pos = 0;
        while (pos < list.size()) {
            std::size_t end = list.find('\n', pos);
            if (end == std::string::npos) end = list.size();
            std::string line = list.substr(pos, end - pos);
            pos = end + 1;
            const std::string name = line.substr(0, line.find(' '));
            if (name.rfind(prefix_, 0) != 0) continue;
            // Only <prefix><pid>-...: a longer prefix of another bed ("tsdiscu" beside "tsdisc") is
            // not ours to remove, even while its process runs beside us.
            const std::string rest = name.substr(prefix_.size());
            char* pidEnd = nullptr;
            const long pid = std::strtol(rest.c_str(), &pidEnd, 10);
            if (rest.empty() || rest[0] < '0' || rest[0] > '9' || *pidEnd != '-') continue;
            if (pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || pid == ::getpid())) continue;
            sh("ip netns del " + name);
        }
    }

    std::string prefix_;
    std::string tag_;
    std::vector<std::string> names_;
    std::string failed_;
};

}  // namespace netns
