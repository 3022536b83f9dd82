// The debug output: each line whole, to stderr as UTF-8 by default, or to a sink set by a test or tool.
// One lock keeps lines whole and lets a sink be removed safely while other threads log.
#include "platform/platform.h"

#include <cerrno>
#include <mutex>
#include <unistd.h>

namespace plat {
namespace {

std::mutex& outputMutex() {
    static std::mutex m;
    return m;
}
DebugSink gSink = nullptr;
void* gContext = nullptr;

void writeAll(int fd, const char* p, std::size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void setDebugSink(DebugSink sink, void* context) {
    std::lock_guard<std::mutex> lock(outputMutex());
    gSink = sink;
    gContext = context;
}

void debugOutput(const char16_t* line, std::size_t len) {
    if (!line) len = 0;
    std::lock_guard<std::mutex> lock(outputMutex());
    if (gSink) {
        gSink(line ? line : u"", len, gContext);
        return;
    }
    std::string text = wideToNarrow(line, len);
    text.push_back('\n');
    writeAll(2, text.data(), text.size());  // one write per line: lines of other processes stay whole
}

}  // namespace plat
