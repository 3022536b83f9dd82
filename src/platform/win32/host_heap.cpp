// The host's heap: a host built with Microsoft's compiler allocates from the Universal CRT, while this
// DLL's own C library is msvcrt, another heap. Blocks that cross the boundary therefore go through
// ucrtbase.dll's malloc, realloc and free, resolved once. Without ucrtbase (an old system) the DLL's
// own C library stands in.
#include <cstdlib>

#include "platform/platform.h"
#include "platform/win32/winsock.h"

namespace plat {
namespace {

struct HostHeap {
    void* (*malloc)(std::size_t) = std::malloc;
    void* (*realloc)(void*, std::size_t) = std::realloc;
    void (*free)(void*) = std::free;

    HostHeap() {
        HMODULE ucrt = ::LoadLibraryW(L"ucrtbase.dll");  // kept loaded for the life of the process
        if (!ucrt) return;
        auto m = reinterpret_cast<void* (*)(std::size_t)>(
            reinterpret_cast<void*>(::GetProcAddress(ucrt, "malloc")));
        auto r = reinterpret_cast<void* (*)(void*, std::size_t)>(
            reinterpret_cast<void*>(::GetProcAddress(ucrt, "realloc")));
        auto f = reinterpret_cast<void (*)(void*)>(reinterpret_cast<void*>(::GetProcAddress(ucrt, "free")));
        if (m && r && f) {
            malloc = m;
            realloc = r;
            free = f;
        }
    }
};

const HostHeap& heap() {
    static const HostHeap h;
    return h;
}

}  // namespace

void* hostMalloc(std::size_t bytes) {
    return heap().malloc(bytes);
}
void* hostRealloc(void* block, std::size_t bytes) {
    return heap().realloc(block, bytes);
}
void hostFree(void* block) {
    heap().free(block);
}

}  // namespace plat
