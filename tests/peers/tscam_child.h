// The built tscam program as a child process for the peer tests: started with its options, read until it
// printed where it listens, stopped with SIGTERM.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"

// Spawns tscam with its standard output on a pipe, and the constructor blocks until enough cameras
// have announced themselves. The collected text is then parsed once into the ports and the reach
// line. Nothing is thrown when the start fails or the output ends early: values not found stay 0
// or empty, so callers should check them. The destructor ends the child and reaps it.
extern char** environ;

namespace peers {

class TscamChild {
  public:
    // Reads the output until `cameras` cameras have printed their tsptp line.
    explicit TscamChild(std::vector<std::string> options, size_t cameras = 1) {
        int outPipe[2];
        if (::pipe(outPipe) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
        posix_spawn_file_actions_addclose(&fa, outPipe[0]);
        std::vector<std::string> args = {TS_BUILD_DIR "/emulator/tscam"};
        args.insert(args.end(), options.begin(), options.end());
        // These pointers lead into the strings of args, which must stay unchanged until the spawn.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&fa);
        ::close(outPipe[1]);
        // The tsptp line comes last.
        char buf[512];
        // The parent's write end has to be closed by now, or read would not report the end of
        // output when the child exits. The 10 s limit applies to each wait, not to the whole
        // start.
        while (pid_ && reachLines() < cameras) {
            if (plat::waitReadable(outPipe[0], 10000) != 1) break;
            const ssize_t n = ::read(outPipe[0], buf, sizeof buf);
            if (n <= 0) break;
            banner_.append(buf, static_cast<size_t>(n));
        }
        ::close(outPipe[0]);
        ptpPort_ = portAfter("ptpip 127.0.0.1:");
        descriptionPort_ = portAfter("description http://127.0.0.1:");
        const size_t at = banner_.find("reach it with: ");
        if (at != std::string::npos) {
            const size_t end = banner_.find('\n', at);
            // 15 is the length of "reach it with: ". With at = 100 and end = 140, the 25
            // characters from 115 are kept, without the newline.
            reachLine_ =
                banner_.substr(at + 15, end == std::string::npos ? std::string::npos : end - at - 15);
        }
    }
    ~TscamChild() {
        // With pid_ at 0, kill would signal this process's whole group.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }
    TscamChild(const TscamChild&) = delete;
    TscamChild& operator=(const TscamChild&) = delete;

    int ptpPort() const { return ptpPort_; }
    int descriptionPort() const { return descriptionPort_; }
    const std::string& banner() const { return banner_; }
    // "tsptp info ADDRESS:PORT --ptp-port P" as printed.
    const std::string& reachLine() const { return reachLine_; }

  private:
    size_t reachLines() const {
        size_t n = 0;
        for (size_t at = banner_.find("reach it with"); at != std::string::npos;
             at = banner_.find("reach it with", at + 1))
            ++n;
        return n;
    }

    int portAfter(const std::string& prefix) const {
        const size_t at = banner_.find(prefix);
        return at == std::string::npos ? 0 : std::atoi(banner_.c_str() + at + prefix.size());
    }

    pid_t pid_ = 0;
    std::string banner_, reachLine_;
    int ptpPort_ = 0, descriptionPort_ = 0;
};

}  // namespace peers
