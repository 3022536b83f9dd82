// Coming back to a camera that went away: attempts 1 s apart at first, the wait doubling up to 30 s, each
// wait shortened by up to a fifth at random so that cameras dropped together do not all return at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "tools/commands.h"

namespace tsptp {

struct Backoff {
    static constexpr std::chrono::milliseconds kFirst{1000};
    static constexpr std::chrono::milliseconds kLast{30000};
};

// Says on one line that the connection was lost and why, then runs attempt after each wait until it
// succeeds (true; "reconnected" is said) or stop holds, Ctrl-C came or the deadline passed (false).
bool reconnectWithBackoff(
    App& app, const std::string& label, const std::string& why, const std::function<bool()>& attempt,
    const std::function<bool()>& stop,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace tsptp
