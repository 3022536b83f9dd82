#include "fail_alloc.h"

#include <dlfcn.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

struct Counter {
    bool armed = false;
    bool hit = false;
    uint64_t seen = 0;
    uint64_t nth = 0;
};
thread_local Counter t_counter;

// True when this allocation is the one to fail.
bool failNow() {
    Counter& c = t_counter;
    if (!c.armed) return false;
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

void arm(uint64_t nth) {
    t_counter = Counter{true, false, 0, nth};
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
    if (failNow()) return nullptr;
    resolve();
    if (!g_malloc) return arenaBlock(n);
    return g_malloc(n);
}

void* calloc(size_t count, size_t n) {
    if (failNow()) return nullptr;
    resolve();
    if (!g_calloc) return arenaBlock(count * n);
    return g_calloc(count, n);
}

void* realloc(void* p, size_t n) {
    if (failNow()) return nullptr;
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
