// The command a user gives with --exec, run once per downloaded file: split into words here (single
// quotes, double quotes and backslash, nothing else), never handed to a shell, the file's path put where
// {} stands or appended. Each run gets tsptp's environment without the SSH password, /dev/null as input,
// tsptp's standard error as output, and a process group of its own that a time-out ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tsptp {

// The words of text; none (with *error) for unbalanced quotes, a trailing backslash or no program.
std::optional<std::vector<std::string>> splitCommandWords(const std::string& text, std::string* error);
// The words with path in place of every {} (inside words too), or appended when none has one.
std::vector<std::string> hookArguments(const std::vector<std::string>& words, const std::string& path);

struct HookResult {
    bool started = false;
    bool timedOut = false;
    int exitStatus = -1;  // when it exited
    int signal = 0;       // when a signal ended it
    std::string error;    // why it did not start
};

// Runs argv to its end, or past timeout sends SIGTERM to its group and SIGKILL 2 s later.
HookResult runHook(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);
// "exited with status 0", "killed after the 5 s time-out", ...
std::string describeHook(const HookResult& result);

// One camera's hooks, in order, on a thread of their own so downloads go on while one runs.
class HookQueue {
  public:
    HookQueue(std::vector<std::string> words, std::chrono::milliseconds timeout, std::string label);
    ~HookQueue();  // runs what is queued, then stops
    HookQueue(const HookQueue&) = delete;
    HookQueue& operator=(const HookQueue&) = delete;

    void push(const std::string& path);
    // Waits until every queued run has ended.
    void drain();

  private:
    void run();

    std::vector<std::string> words_;
    std::chrono::milliseconds timeout_;
    std::string label_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> paths_;
    bool busy_ = false, stop_ = false;
    std::thread thread_;
};

}  // namespace tsptp
