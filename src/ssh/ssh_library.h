// Run-time binding of our SSH library file: the module and its 30 entry points, resolved once per
// client. Nothing here links libssh2; the types below are only the shapes its entry points take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/sync.h"

namespace ts::ssh {

// Opaque handles of the SSH library.
struct LibSession;
struct LibChannel;

struct KbdintPrompt {  // LIBSSH2_USERAUTH_KBDINT_PROMPT
    char* text;
    unsigned int length;
    unsigned char echo;
};
struct KbdintResponse {  // LIBSSH2_USERAUTH_KBDINT_RESPONSE
    char* text;
    unsigned int length;
};
using KbdintCallback = void (*)(const char* name, int nameLen, const char* instruction, int instructionLen,
                                int numPrompts, const KbdintPrompt* prompts, KbdintResponse* responses,
                                void** abstract);

// Library constants the client relies on.
constexpr int kLibEagain = -37;                        // LIBSSH2_ERROR_EAGAIN
constexpr int kLibEagainOtherChannelReceived = -3737;  // only from libssh2_channel_read_ex_for_cbm
constexpr int kLibBadUse = -39;                        // LIBSSH2_ERROR_BAD_USE
constexpr int kHostkeyHashSha256 = 3;                  // LIBSSH2_HOSTKEY_HASH_SHA256
constexpr int kDisconnectByApplication = 11;           // SSH_DISCONNECT_BY_APPLICATION
constexpr int kBlockInbound = 1;                       // LIBSSH2_SESSION_BLOCK_INBOUND
constexpr int kBlockOutbound = 2;                      // LIBSSH2_SESSION_BLOCK_OUTBOUND

// The session's memory. The session is created with these, so every block the library hands back
// or frees is one of ours, whichever C runtime the library file was built with.
using LibAllocFn = void* (*)(std::size_t size, void** abstract);
using LibFreeFn = void (*)(void* block, void** abstract);
using LibReallocFn = void* (*)(void* block, std::size_t size, void** abstract);
void* sessionAlloc(std::size_t size, void** abstract);
void sessionFree(void* block, void** abstract);
void* sessionRealloc(void* block, std::size_t size, void** abstract);
// A block for a secret the library releases later (the keyboard-interactive answer): wiped over its
// whole size before it goes back.
void* sessionAllocSecret(std::size_t size);
// Test seam: sees every block sessionFree releases, after any wipe and before the release.
using SessionFreeWatch = void (*)(const void* block, std::size_t size, bool secret);
void setSessionFreeWatch(SessionFreeWatch watch);

// The module handle and one pointer per entry point, in binding order.
struct SshLibrary {
    void* module = nullptr;
    int (*init)(int flags) = nullptr;
    void (*exit)() = nullptr;
    LibSession* (*session_init_ex)(LibAllocFn, LibFreeFn, LibReallocFn, void* abstract) = nullptr;
    void** (*session_abstract)(LibSession*) = nullptr;
    int (*session_handshake)(LibSession*, plat::NativeSocket) = nullptr;
    void (*keepalive_config)(LibSession*, int wantReply, unsigned interval) = nullptr;
    int (*session_method_pref)(LibSession*, int methodType, const char* prefs) = nullptr;
    int (*session_supported_algs)(LibSession*, int methodType, const char*** algs) = nullptr;
    void (*free)(LibSession*, void*) = nullptr;
    const char* (*session_methods)(LibSession*, int methodType) = nullptr;
    void (*session_set_blocking)(LibSession*, int blocking) = nullptr;
    int (*session_last_error)(LibSession*, char** msg, int* len, int wantBuf) = nullptr;
    int (*channel_free)(LibChannel*) = nullptr;
    int (*session_disconnect_ex)(LibSession*, int reason, const char* description,
                                 const char* lang) = nullptr;
    int (*session_free)(LibSession*) = nullptr;
    const char* (*hostkey_hash)(LibSession*, int hashType) = nullptr;
    char* (*userauth_list)(LibSession*, const char* user, unsigned userLen) = nullptr;
    int (*userauth_password_ex)(LibSession*, const char* user, unsigned userLen, const char* pass,
                                unsigned passLen, void* changeCallback) = nullptr;
    int (*userauth_keyboard_interactive_ex)(LibSession*, const char* user, unsigned userLen,
                                            KbdintCallback callback) = nullptr;
    std::ptrdiff_t (*channel_write_ex)(LibChannel*, int stream, const char* buf, std::size_t len) = nullptr;
    // Not in the public libssh2: the one entry our library file adds (sshlib/libssh2_cbm.c), a channel read
    // that also answers kLibEagainOtherChannelReceived. Its name, _for_cbm suffix included, is the name the
    // library files made for this adaptor export, so binding goes by it; it is not ours to rename.
    std::ptrdiff_t (*channel_read_ex_for_cbm)(LibChannel*, int stream, char* buf, std::size_t len,
                                              LibChannel** readChannels, long long readCount) = nullptr;
    int (*channel_eof)(LibChannel*) = nullptr;
    LibChannel* (*channel_direct_tcpip_ex)(LibSession*, const char* host, int port, const char* shost,
                                           int sport) = nullptr;
    int (*channel_send_eof)(LibChannel*) = nullptr;
    int (*channel_wait_eof)(LibChannel*) = nullptr;
    int (*channel_close)(LibChannel*) = nullptr;
    int (*channel_wait_closed)(LibChannel*) = nullptr;
    int (*session_block_directions)(LibSession*) = nullptr;
    int (*keepalive_send)(LibSession*, int* secondsToNext) = nullptr;
    void (*session_set_timeout)(LibSession*, long milliseconds) = nullptr;

    // Loads the file and binds all 30 names; on any miss the module is freed and stays null.
    void bind(const std::string& path);
    void release();  // frees the module (when bound) and clears every pointer
    bool bound() const { return module != nullptr; }
};

constexpr int kSshEntryPointCount = 30;

// Full paths our SSH library file is looked for at, in order: TsAdapter/ in each of the platform's
// library folders (never a path relative to the current folder, where anyone could plant a file).
std::vector<std::string> sshLibraryPaths();
// Test seam: another file (empty restores the default).
void setSshLibraryPath(const std::string& path);

// Serialises libssh2_init and libssh2_exit across every client of the process: the library counts
// its users, and a connect beside a last release must not lose that count.
ts::XpCriticalSection& libraryLock();

}  // namespace ts::ssh
