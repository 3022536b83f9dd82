#include "ssh/ssh_library.h"

#include <mutex>

namespace ts::ssh {
namespace {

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

template <typename Fn>
bool bindOne(void* module, const char* name, Fn& slot) {
    slot = reinterpret_cast<Fn>(plat::findSymbol(module, name));
    return slot != nullptr;
}

}  // namespace

ts::XpCriticalSection& libraryLock() {
    return gLibraryLock;
}

std::vector<std::string> sshLibraryPaths() {
    {
        std::lock_guard<std::mutex> lock(pathMutex());
        if (!pathOverride().empty()) return {pathOverride()};
    }
    std::vector<std::string> paths;
    for (const std::string& dir : plat::libraryFolders())
        paths.push_back(dir + plat::kPathSeparator + "TsAdapter" + plat::kPathSeparator + "libssh2" +
                        plat::kSharedLibrarySuffix);
    return paths;  // no full path: load nothing
}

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
    if (!ok) release();
}

void SshLibrary::release() {
    void* m = module;
    *this = SshLibrary{};
    plat::freeLibrary(m);
}

}  // namespace ts::ssh
