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
    failalloc::Scope scope = failalloc::Scope::all;
    bool hit = false;
    uint64_t seen = 0;
    uint64_t nth = 0;
};
thread_local Counter t_counter;

// The code of one loaded module, found by a part of its file name.
struct Range {
    const char* name;
    uintptr_t from = 0, to = 0;
};
// The crypto library's own allocations are left alone: libssh2's key exchange dereferences the null
// key it gets back when one of them fails, which no caller of libssh2 can prevent.
Range g_crypto{"libcrypto"};
// Found again at each arm(): the host loads the adaptor anew for each test.
Range g_adaptor{"libTs_PTP_IP"};

int findCode(dl_phdr_info* info, size_t, void* data) {
    auto* range = static_cast<Range*>(data);
    if (!info->dlpi_name || !std::strstr(info->dlpi_name, range->name)) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& h = info->dlpi_phdr[i];
        if (h.p_type != PT_LOAD || !(h.p_flags & PF_X)) continue;
        range->from = info->dlpi_addr + h.p_vaddr;
        range->to = range->from + h.p_memsz;
        return 1;
    }
    return 0;
}

bool calledFrom(const Range& range, const void* caller) {
    const auto a = reinterpret_cast<uintptr_t>(caller);
    return a >= range.from && a < range.to;
}

// True when this allocation is the one to fail. c: malloc, calloc or realloc (else operator new).
bool failNow(bool c, const void* caller = nullptr) {
    Counter& k = t_counter;
    if (!k.armed) return false;
    switch (k.scope) {
        case failalloc::Scope::all:
            break;
        case failalloc::Scope::newOnly:
            if (c) return false;
            break;
        case failalloc::Scope::sshSession:
            if (!c || !caller || !calledFrom(g_adaptor, caller)) return false;
            break;
    }
    if (caller) {
        if (!g_crypto.from) dl_iterate_phdr(findCode, &g_crypto);
        if (calledFrom(g_crypto, caller)) return false;
    }
    if (++k.seen != k.nth) return false;
    k.hit = true;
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
    if (failNow(false)) throw std::bad_alloc();
    resolve();
    void* p = g_malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

void* newBlockNothrow(size_t n) noexcept {
    if (failNow(false)) return nullptr;
    resolve();
    return g_malloc(n ? n : 1);
}

void* newAligned(size_t n, std::align_val_t a) {
    if (failNow(false)) throw std::bad_alloc();
    void* p = nullptr;
    if (posix_memalign(&p, static_cast<size_t>(a), n ? n : 1) != 0) throw std::bad_alloc();
    return p;
}

}  // namespace

namespace failalloc {

void arm(uint64_t nth, Scope scope) {
    if (scope == Scope::sshSession) {
        g_adaptor.from = g_adaptor.to = 0;
        dl_iterate_phdr(findCode, &g_adaptor);
    }
    t_counter = Counter{true, scope, false, 0, nth};
}

uint64_t disarm() {
    t_counter.armed = false;
    return t_counter.seen;
}

bool hit() {
    return t_counter.hit;
}

}  // namespace failalloc

extern "C" {

void* malloc(size_t n) {
    if (failNow(true, __builtin_return_address(0))) return nullptr;
    resolve();
    if (!g_malloc) return arenaBlock(n);
    return g_malloc(n);
}

void* calloc(size_t count, size_t n) {
    if (failNow(true, __builtin_return_address(0))) return nullptr;
    resolve();
    if (!g_calloc) return arenaBlock(count * n);
    return g_calloc(count, n);
}

void* realloc(void* p, size_t n) {
    if (failNow(true, __builtin_return_address(0))) return nullptr;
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
    if (failNow(false) || posix_memalign(&p, static_cast<size_t>(a), n ? n : 1) != 0) return nullptr;
    return p;
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    void* p = nullptr;
    if (failNow(false) || posix_memalign(&p, static_cast<size_t>(a), n ? n : 1) != 0) return nullptr;
    return p;
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    free(p);
}

// libssh2 1.10 drops its key-exchange key (an OpenSSL object) when one of its session blocks fails
// during the key exchange. The adaptor allocates nothing through OpenSSL, so only such blocks are let go;
// a session the adaptor failed to free still shows as its own blocks.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the leak checker's own hook
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libcrypto.so\n";
}
