// The debug output's sink: one lock keeps lines whole and lets a sink be removed safely while other
// threads log. Without a sink the line goes to the system's debug output.
#include <mutex>

#include "platform/common/system_debug.h"
#include "platform/platform.h"

namespace plat {
namespace {

std::mutex& outputMutex() {
    static std::mutex m;
    return m;
}
DebugSink gSink = nullptr;
void* gContext = nullptr;

}  // namespace

void setDebugSink(DebugSink sink, void* context) {
    std::lock_guard<std::mutex> lock(outputMutex());
    gSink = sink;
    gContext = context;
}

void debugOutput(const char16_t* line, std::size_t len) {
    if (!line) {
        line = u"";
        len = 0;
    }
    std::lock_guard<std::mutex> lock(outputMutex());
    if (gSink) {
        gSink(line, len, gContext);
        return;
    }
    systemDebugLine(line, len);
}

}  // namespace plat
