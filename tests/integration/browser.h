// Headless chromium for the tests that show a page in a real browser.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "cli_child.h"

namespace headless {

// "" when chromium is not installed.
inline std::string chromium() {
    for (const char* c : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(c, X_OK) == 0) return c;
    return {};
}

// One headless run on url with a profile of its own and nothing fetched on the side, plus the run's
// own switches; its stdout once it ended (at most waitMs).
inline std::string run(const std::string& program, const std::string& profile,
                       const std::vector<std::string>& switches, const std::string& url, int waitMs) {
    std::vector<std::string> a = {"--headless",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--user-data-dir=" + profile};
    a.insert(a.end(), switches.begin(), switches.end());
    if (geteuid() == 0) a.push_back("--no-sandbox");
    a.push_back(url);
    cli::Child c(program, a);
    c.wait(waitMs);
    return c.out();
}

}  // namespace headless
