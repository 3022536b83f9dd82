#include "fail_alloc.h"

#include <dlfcn.h>
#include <link.h>

#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <new>

namespace {

struct Counter {
    bool armed = false;
    bool newOnly = false;  // malloc, calloc and realloc are not counted
    bool hit = false;
    uint64_t seen = 0;
    uint64_t nth = 0;
};
thread_local Counter t_counter;

// The crypto library's own allocations are left alone: libssh2's key exchange dereferences the null
// key it gets back when one of them fails, which no caller of libssh2 can prevent.
struct Range {
    uintptr_t from = 0, to = 0;
};
Range g_crypto;

int findCrypto(dl_phdr_info* info, size_t, void*) {
    if (!info->dlpi_name || !std::strstr(info->dlpi_name, "libcrypto")) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& h = info->dlpi_phdr[i];
        if (h.p_type != PT_LOAD || !(h.p_flags & PF_X)) continue;
        g_crypto.from = info->dlpi_addr + h.p_vaddr;
        g_crypto.to = g_crypto.from + h.p_memsz;
        return 1;
    }
    return 0;
}

bool fromCrypto(const void* caller) {
    if (!g_crypto.from) dl_iterate_phdr(findCrypto, nullptr);
    const auto a = reinterpret_cast<uintptr_t>(caller);
    return a >= g_crypto.from && a < g_crypto.to;
}

// True when this allocation is the one to fail.
bool failNow(const void* caller = nullptr) {
    Counter& c = t_counter;
    if (!c.armed) return false;
    if (caller && fromCrypto(caller)) return false;
    if (++c.seen != c.nth) return false;
    c.hit = true;
    return true;
}

using MallocFn = void* (*)(size_t);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
using FreeFn = void (*)(void*);
MallocFn g_malloc = nullptr;
CallocFn g_calloc = nullptr;
ReallocFn g_realloc = nullptr;
FreeFn g_free = nullptr;

// dlsym may itself ask for memory before the next calloc is known: it gets a block of this arena.
alignas(std::max_align_t) unsigned char g_arena[4096];
size_t g_arenaUsed = 0;
bool g_resolving = false;

bool inArena(const void* p) {
    return p >= g_arena && p < g_arena + sizeof g_arena;
}

void* arenaBlock(size_t n) {
    n = (n + 15) & ~size_t{15};
    if (g_arenaUsed + n > sizeof g_arena) return nullptr;
    void* p = g_arena + g_arenaUsed;
    g_arenaUsed += n;
    return p;  // zeroed: the arena starts zeroed and is never reused
}

void resolve() {
    if (g_free || g_resolving) return;
    g_resolving = true;
    g_malloc = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
    g_calloc = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
    g_realloc = reinterpret_cast<ReallocFn>(dlsym(RTLD_NEXT, "realloc"));
    g_free = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
    g_resolving = false;
}

void* newBlock(size_t n) {
    if (failNow()) throw std::bad_alloc();
    resolve();
    void* p = g_malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

void* newBlockNothrow(size_t n) noexcept {
    if (failNow()) return nullptr;
    resolve();
    return g_malloc(n ? n : 1);
}

void* newAligned(size_t n, std::align_val_t a) {
    if (failNow()) throw std::bad_alloc();
    void* p = nullptr;
    if (posix_memalign(&p, static_cast<size_t>(a), n ? n : 1) != 0) throw std::bad_alloc();
    return p;
}

}  // namespace

namespace failalloc {

void arm(uint64_t nth, bool newOnly) {
    t_counter = Counter{true, newOnly, false, 0, nth};
}

uint64_t disarm() {
    t_counter.armed = false;
    return t_counter.seen;
}

bool hit() {
    return t_counter.hit;
}

}  // namespace failalloc

namespace {

bool failMallocNow(const void* caller) {
    return !t_counter.newOnly && failNow(caller);
}

}  // namespace

extern "C" {

void* malloc(size_t n) {
    if (failMallocNow(__builtin_return_address(0))) return nullptr;
    resolve();
    if (!g_malloc) return arenaBlock(n);
    return g_malloc(n);
}

void* calloc(size_t count, size_t n) {
    if (failMallocNow(__builtin_return_address(0))) return nullptr;
    resolve();
    if (!g_calloc) return arenaBlock(count * n);
    return g_calloc(count, n);
}

void* realloc(void* p, size_t n) {
    if (failMallocNow(__builtin_return_address(0))) return nullptr;
    resolve();
    return g_realloc(p, n);
}

void free(void* p) {
    if (!p || inArena(p)) return;
    resolve();
    g_free(p);
}

}  // extern "C"

void* operator new(size_t n) {
    return newBlock(n);
}
void* operator new[](size_t n) {
    return newBlock(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    return newBlockNothrow(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    return newBlockNothrow(n);
}
void* operator new(size_t n, std::align_val_t a) {
    return newAligned(n, a);
}
void* operator new[](size_t n, std::align_val_t a) {
    return newAligned(n, a);
}
void operator delete(void* p) noexcept {
    free(p);
}
void operator delete[](void* p) noexcept {
    free(p);
}
void operator delete(void* p, size_t) noexcept {
    free(p);
}
void operator delete[](void* p, size_t) noexcept {
    free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    free(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
    free(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
    free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    free(p);
}
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    void* p = nullptr;
    if (failNow() || posix_memalign(&p, static_cast<size_t>(a), n ? n : 1) != 0) return nullptr;
    return p;
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    void* p = nullptr;
    if (failNow() || posix_memalign(&p, static_cast<size_t>(a), n ? n : 1) != 0) return nullptr;
    return p;
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    free(p);
}
