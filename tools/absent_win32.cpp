// What tsptp.exe leaves out: the demo (no emulated camera inside), the hooks of --exec and the web page of
// --serve. Their options are refused before any connection (os::refusedOption); these definitions only
// keep the shared commands linked.
#include <cstdio>

#include "tools/commands.h"
#include "tools/hook.h"
#include "tools/live_page.h"

namespace tsptp {

int runDemo(App&) {
    std::fputs(
        "tsptp: demo is not part of tsptp.exe (it has no emulated camera inside); run tscam on Linux and "
        "give its address to the other commands\n",
        stderr);
    return kExitUsage;
}

std::optional<std::vector<std::string>> splitCommandWords(const std::string&, std::string* error) {
    *error = "tsptp.exe runs no programs per file";
    return std::nullopt;
}

HookQueue::HookQueue(std::vector<std::string> words, std::chrono::milliseconds timeout, std::string label)
    : words_(std::move(words)), timeout_(timeout), label_(std::move(label)) {}
HookQueue::~HookQueue() = default;
void HookQueue::push(const std::string& path) {
    std::fprintf(stderr, "tsptp: %s%s: no hook runs in tsptp.exe\n", label_.c_str(), path.c_str());
}
void HookQueue::drain() {}

LivePage::~LivePage() = default;
bool LivePage::start(const std::string&, uint16_t, std::string* error) {
    *error = "tsptp.exe serves no web page";
    return false;
}
void LivePage::stop() {}
void LivePage::showCameras(size_t) {}
void LivePage::publish(size_t, const uint8_t*, size_t) {}
void LivePage::name(size_t, const std::string&) {}
void LivePage::failed(size_t, const std::string&) {}

}  // namespace tsptp
