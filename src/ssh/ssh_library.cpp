#include "ssh/ssh_library.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace ts::ssh {
namespace {

// A function-local static is built on first use, so it is ready even for code that runs during
// static initialisation.
std::mutex& pathMutex() {
    static std::mutex m;
    return m;
}
std::string& pathOverride() {
    static std::string path;
    return path;
}

// Created with the library, like every other static of the adaptor.
ts::XpCriticalSection gLibraryLock;

// Each session block carries its size and whether it holds a secret, ahead of what the library sees.
struct BlockHeader {
    std::size_t size;
    std::size_t secret;
};
constexpr std::size_t kHeaderBytes = alignof(std::max_align_t) > sizeof(BlockHeader)
                                         ? alignof(std::max_align_t)
                                         : sizeof(BlockHeader);

std::atomic<SessionFreeWatch> gFreeWatch{nullptr};

void* allocBlock(std::size_t size, bool secret) {
    if (size > SIZE_MAX - kHeaderBytes) return nullptr;
    auto* base = static_cast<unsigned char*>(std::malloc(size + kHeaderBytes));
    if (!base) return nullptr;
    auto* header = reinterpret_cast<BlockHeader*>(base);
    header->size = size;
    header->secret = secret ? 1 : 0;
    return base + kHeaderBytes;
}

BlockHeader* headerOf(void* block) {
    return reinterpret_cast<BlockHeader*>(static_cast<unsigned char*>(block) - kHeaderBytes);
}

void wipeBytes(void* p, std::size_t n) {
    volatile unsigned char* v = static_cast<unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) v[i] = 0;
}

template <typename Fn>
bool bindOne(void* module, const char* name, Fn& slot) {
    // The cast takes the signature from the slot and nothing checks it, so the declarations in the
    // header must match the library's.
    slot = reinterpret_cast<Fn>(plat::findSymbol(module, name));
    return slot != nullptr;
}

}  // namespace

void* sessionAlloc(std::size_t size, void**) {
    return allocBlock(size, false);
}

void* sessionAllocSecret(std::size_t size) {
    return allocBlock(size, true);
}

void sessionFree(void* block, void**) {
    if (!block) return;
    BlockHeader* header = headerOf(block);
    if (header->secret) wipeBytes(block, header->size);
    if (SessionFreeWatch watch = gFreeWatch.load(std::memory_order_relaxed))
        watch(block, header->size, header->secret != 0);
    std::free(header);
}

void* sessionRealloc(void* block, std::size_t size, void** abstract) {
    if (!block) return sessionAlloc(size, abstract);
    BlockHeader* header = headerOf(block);
    if (header->secret) {
        // A moved secret leaves no copy behind.
        void* fresh = allocBlock(size, true);
        if (!fresh) return nullptr;
        std::memcpy(fresh, block, std::min(size, header->size));
        sessionFree(block, abstract);
        return fresh;
    }
    if (size > SIZE_MAX - kHeaderBytes) return nullptr;
    auto* base = static_cast<unsigned char*>(std::realloc(header, size + kHeaderBytes));
    if (!base) return nullptr;
    reinterpret_cast<BlockHeader*>(base)->size = size;
    return base + kHeaderBytes;
}

void setSessionFreeWatch(SessionFreeWatch watch) {
    gFreeWatch.store(watch);
}

ts::XpCriticalSection& libraryLock() {
    return gLibraryLock;
}

std::vector<std::string> sshLibraryPaths() {
    {
        std::lock_guard<std::mutex> lock(pathMutex());
        // The override replaces the whole list, and is copied while the lock is held.
        if (!pathOverride().empty()) return {pathOverride()};
    }
    std::vector<std::string> paths;
    for (const std::string& dir : plat::libraryFolders())
        paths.push_back(dir + plat::kPathSeparator + "TsAdapter" + plat::kPathSeparator + "libssh2" +
                        plat::kSharedLibrarySuffix);
    return paths;  // no full path: load nothing
}

// Only later sshLibraryPaths calls see the change; a library already bound stays as it is.
void setSshLibraryPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(pathMutex());
    pathOverride() = path;
}

void SshLibrary::bind(const std::string& path) {
    release();
    module = path.empty() ? nullptr : plat::loadLibrary(path);
    if (!module) return;
    void* m = module;
    bool ok = bindOne(m, "libssh2_init", init);
    ok = bindOne(m, "libssh2_exit", exit) && ok;
    ok = bindOne(m, "libssh2_session_init_ex", session_init_ex) && ok;
    ok = bindOne(m, "libssh2_session_abstract", session_abstract) && ok;
    ok = bindOne(m, "libssh2_session_handshake", session_handshake) && ok;
    ok = bindOne(m, "libssh2_keepalive_config", keepalive_config) && ok;
    ok = bindOne(m, "libssh2_session_method_pref", session_method_pref) && ok;
    ok = bindOne(m, "libssh2_session_supported_algs", session_supported_algs) && ok;
    ok = bindOne(m, "libssh2_free", free) && ok;
    ok = bindOne(m, "libssh2_session_methods", session_methods) && ok;
    ok = bindOne(m, "libssh2_session_set_blocking", session_set_blocking) && ok;
    ok = bindOne(m, "libssh2_session_last_error", session_last_error) && ok;
    ok = bindOne(m, "libssh2_channel_free", channel_free) && ok;
    ok = bindOne(m, "libssh2_session_disconnect_ex", session_disconnect_ex) && ok;
    ok = bindOne(m, "libssh2_session_free", session_free) && ok;
    ok = bindOne(m, "libssh2_hostkey_hash", hostkey_hash) && ok;
    ok = bindOne(m, "libssh2_userauth_list", userauth_list) && ok;
    ok = bindOne(m, "libssh2_userauth_password_ex", userauth_password_ex) && ok;
    ok = bindOne(m, "libssh2_userauth_keyboard_interactive_ex", userauth_keyboard_interactive_ex) && ok;
    ok = bindOne(m, "libssh2_channel_write_ex", channel_write_ex) && ok;
    ok = bindOne(m, "libssh2_channel_read_ex_for_cbm", channel_read_ex_for_cbm) && ok;
    ok = bindOne(m, "libssh2_channel_eof", channel_eof) && ok;
    ok = bindOne(m, "libssh2_channel_direct_tcpip_ex", channel_direct_tcpip_ex) && ok;
    ok = bindOne(m, "libssh2_channel_send_eof", channel_send_eof) && ok;
    ok = bindOne(m, "libssh2_channel_wait_eof", channel_wait_eof) && ok;
    ok = bindOne(m, "libssh2_channel_close", channel_close) && ok;
    ok = bindOne(m, "libssh2_channel_wait_closed", channel_wait_closed) && ok;
    ok = bindOne(m, "libssh2_session_block_directions", session_block_directions) && ok;
    ok = bindOne(m, "libssh2_keepalive_send", keepalive_send) && ok;
    ok = bindOne(m, "libssh2_session_set_timeout", session_set_timeout) && ok;
    if (!ok) release();
}

void SshLibrary::release() {
    // The handle is saved because the next line clears it along with the pointers, before the code
    // they lead to is unloaded. libssh2_exit is not called here, so a caller that needs it must do
    // so first.
    void* m = module;
    *this = SshLibrary{};
    plat::freeLibrary(m);
}

}  // namespace ts::ssh
