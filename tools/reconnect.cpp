/*
 * Retries a lost connection in rounds that wait, ask whether to go on and run the caller's
 * attempt, until one succeeds or an interrupt, stop or the deadline ends it.
 */
#include "tools/reconnect.h"

#include <algorithm>
#include <random>

namespace tsptp {

bool reconnectWithBackoff(App& app, const std::string& label, const std::string& why,
                          const std::function<bool()>& attempt, const std::function<bool()>& stop,
                          std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    status("%sconnection lost (%s); reconnecting, waiting 1 s at first and up to 30 s between attempts\n",
           label.c_str(), why.c_str());
    std::mt19937 random(std::random_device{}());
    milliseconds wait = Backoff::kFirst;
    for (unsigned n = 1;; ++n) {
        // A wait of 1000 ms becomes a pause of 800 to 1000 ms. The jitter does not touch wait
        // itself, which runs 1, 2, 4, 8, 16, then 30 s.
        const double jitter = std::uniform_real_distribution<double>(0.8, 1.0)(random);
        milliseconds pause(static_cast<int64_t>(static_cast<double>(wait.count()) * jitter));
        if (deadline != Clock::time_point::max())
            pause = std::min(pause, std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
        if (pause.count() > 0 && app.interrupts && app.interrupts->waitFor(pause)) return false;
        // Asked after the pause, as any of these may have come true during it.
        if (interrupted(app) || stop() || Clock::now() >= deadline) return false;
        if (attempt()) {
            status("%sreconnected after %u attempt%s\n", label.c_str(), n, n == 1 ? "" : "s");
            return true;
        }
        wait = std::min(wait * 2, Backoff::kLast);
    }
}

}  // namespace tsptp
