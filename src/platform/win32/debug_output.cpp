// The debug output: each line with OutputDebugStringW, then its line end with a second call, or to a
// sink set by a test. One lock lets a sink be removed safely while other threads log.
#include "platform/platform.h"
#include "platform/win32/winsock.h"

#include <mutex>
#include <string>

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
    if (!line) len = 0;
    std::lock_guard<std::mutex> lock(outputMutex());
    if (gSink) {
        gSink(line ? line : u"", len, gContext);
        return;
    }
    // wchar_t is UTF-16 here; the system call wants the text terminated.
    std::wstring text(reinterpret_cast<const wchar_t*>(line ? line : u""), len);
    ::OutputDebugStringW(text.c_str());
    ::OutputDebugStringW(L"\n");
}

}  // namespace plat
