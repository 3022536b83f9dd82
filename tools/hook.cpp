/*
 * Takes the text of --exec to a finished process and reports how it ended. splitCommandWords makes
 * the words, hookArguments puts one file's path into them, runHook starts the program and polls
 * until it ends, and describeHook words the result. HookQueue chains the last three on a worker
 * thread, one path at a time. Its mutex guards the queue and the two flags and is released while a
 * hook runs, so push need not wait for the hook.
 */
#include "tools/hook.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/commands.h"

namespace tsptp {

std::optional<std::vector<std::string>> splitCommandWords(const std::string& text, std::string* error) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            // inWord, not the length of word, decides, so a quoted empty argument survives: a '' b
            // gives three words.
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == '\\') {
            if (++i == text.size()) {
                *error = "--exec ends in a backslash";
                return std::nullopt;
            }
            word += text[i];
        } else if (c == '\'') {
            size_t close = text.find('\'', i + 1);
            if (close == std::string::npos) {
                *error = "--exec has a ' without its closing quote";
                return std::nullopt;
            }
            // Quoted text joins the word in progress: x'a b'y gives the single word "xa by".
            word += text.substr(i + 1, close - i - 1);
            i = close;
        } else if (c == '"') {
            // Inside double quotes a backslash keeps only a following " or \ as itself.
            size_t j = i + 1;
            for (; j < text.size() && text[j] != '"'; ++j) {
                // Stepping over the backslash here also keeps an escaped quote from ending the
                // loop. Before other characters the backslash stays, so "\n" in quotes is two
                // characters.
                if (text[j] == '\\' && j + 1 < text.size() && (text[j + 1] == '"' || text[j + 1] == '\\'))
                    ++j;
                word += text[j];
            }
            if (j == text.size()) {
                *error = "--exec has a \" without its closing quote";
                return std::nullopt;
            }
            i = j;
        } else {
            word += c;
        }
    }
    if (inWord) words.push_back(word);
    if (words.empty()) {
        *error = "--exec needs a program";
        return std::nullopt;
    }
    return words;
}

// Only the words are scanned, not the inserted path, so a file name that itself contains {} is
// left alone. The program word is treated like the others: "--in={}" and "{}" both take the path.
std::vector<std::string> hookArguments(const std::vector<std::string>& words, const std::string& path) {
    std::vector<std::string> out;
    bool placed = false;
    for (const std::string& w : words) {
        std::string arg;
        for (size_t i = 0; i < w.size(); ++i) {
            if (w[i] == '{' && i + 1 < w.size() && w[i + 1] == '}') {
                arg += path;
                placed = true;
                ++i;
            } else {
                arg += w[i];
            }
        }
        out.push_back(arg);
    }
    if (!placed) out.push_back(path);
    return out;
}

// argv needs at least the program. The pointer arrays built here borrow its strings and those of
// environ, so both must stay unchanged until the spawn returns.
HookResult runHook(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    HookResult result;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The password for the camera stays with tsptp.
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "TSPTP_SSH_PASSWORD=", 19) != 0) env.push_back(*e);
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Standard output goes to standard error so that the hook's text does not mix with what tsptp
    // prints on its own output.
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // tsptp blocks the stop signals in every thread; the hook gets them back as they normally are.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so clearing the mask alone would not restore
    // these.
    for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 means a new group with the child's own pid as its number, which is what lets
    // kill(-pid) below reach the hook and its children.
    posix_spawnattr_setpgroup(&attr, 0);
    // Each attribute set above takes effect only with its flag here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself and does not report through errno.
    if (rc != 0) {
        result.error = std::string("cannot run ") + argv[0] + ": " + std::strerror(rc);
        return result;
    }
    result.started = true;
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    bool termSent = false;
    Clock::time_point termAt{};
    int status = 0;
    while (true) {
        // WNOHANG returns 0 while the hook runs, which leads on to the time-out check and the 5 ms
        // sleep.
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) {
            result.error = std::string("lost the hook process: ") + std::strerror(errno);
            return result;
        }
        const auto now = Clock::now();
        // A timeout of 0 or less means no limit. The steady clock keeps a change of the system
        // time from ending a hook early.
        if (!termSent && timeout.count() > 0 && now - start >= timeout) {
            kill(-pid, SIGTERM);
            termSent = true;
            termAt = now;
            result.timedOut = true;
        } else if (termSent && now - termAt >= std::chrono::seconds(2)) {
            kill(-pid, SIGKILL);
            // Moving termAt a day ahead keeps SIGKILL from being sent again on every pass until
            // the process is reaped.
            termAt = now + std::chrono::hours(24);
        }
        usleep(5000);
    }
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    // What the hook left running in its group goes with it after a time-out.
    if (termSent) kill(-pid, SIGKILL);
    return result;
}

std::string describeHook(const HookResult& r) {
    if (!r.started) return r.error;
    std::string out;
    if (r.signal) {
        out = std::string("ended by signal ") + std::to_string(r.signal) + " (" + strsignal(r.signal) + ")";
    } else {
        out = "exited with status " + std::to_string(r.exitStatus);
    }
    if (r.timedOut) out += " after its time-out";
    return out;
}

// The thread starts in the initializer list and uses the other members at once, so thread_ has to
// stay the last member declared.
HookQueue::HookQueue(std::vector<std::string> words, std::chrono::milliseconds timeout, std::string label)
    : words_(std::move(words)), timeout_(timeout), label_(std::move(label)), thread_([this] { run(); }) {}

HookQueue::~HookQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, or the worker could test its condition, miss the change and sleep
        // through the notification.
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void HookQueue::push(const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        paths_.push_back(path);
    }
    // The worker and drain wait on the same condition variable, so waking just one thread could
    // wake the wrong one.
    changed_.notify_all();
}

void HookQueue::drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    // busy_ is needed because a path leaves the queue before its hook runs; an empty queue alone
    // does not mean the work is done.
    changed_.wait(lock, [this] { return paths_.empty() && !busy_; });
}

void HookQueue::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return stop_ || !paths_.empty(); });
        // With stop_ set the loop still goes on while paths remain, so the destructor's join waits
        // for the queued hooks.
        if (paths_.empty()) return;
        std::string path = std::move(paths_.front());
        paths_.pop_front();
        busy_ = true;
        lock.unlock();
        HookResult r = runHook(hookArguments(words_, path), timeout_);
        // A failing hook is said even with --quiet.
        if (r.started && !r.signal && r.exitStatus == 0)
            status("%shook on %s: %s\n", label_.c_str(), path.c_str(), describeHook(r).c_str());
        else
            std::fprintf(stderr, "tsptp: %shook on %s: %s\n", label_.c_str(), path.c_str(),
                         describeHook(r).c_str());
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

}  // namespace tsptp
