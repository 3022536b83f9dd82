/*
 * Checks the built libssh2.dll under Wine against a real SSH server on loopback, the way the adaptor uses
 * it: loaded by full path, the session's algorithms only, handshake, the host key's SHA-256, the
 * negotiated methods, disconnect, libssh2_exit, FreeLibrary, and a clean process exit.
 *
 *   sshlib_check.exe DLLPATH PORT FINGERPRINT
 *
 * FINGERPRINT is the Base64 text of the host key's SHA-256 as ssh-keygen prints it (without padding).
 * Prints one line per step and "sshlib_check: ok" at the end; the exit code is 0 only when all held.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int (*init_fn)(int);
typedef void (*exit_fn)(void);
typedef void* (*session_init_fn)(void*, void*, void*, void*);
typedef int (*method_pref_fn)(void*, int, const char*);
typedef int (*handshake_fn)(void*, SOCKET);
typedef const char* (*hostkey_hash_fn)(void*, int);
typedef const char* (*methods_fn)(void*, int);
typedef int (*disconnect_fn)(void*, int, const char*, const char*);
typedef int (*session_free_fn)(void*);

static const char* const kPrefs[6] = {"ecdh-sha2-nistp256",    "ecdsa-sha2-nistp256", "aes128-ctr,aes128-cbc",
                                      "aes128-ctr,aes128-cbc", "hmac-sha2-256",       "hmac-sha2-256"};
static int failures;

static void check(int ok, const char* what) {
    printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) ++failures;
}

static void base64(const unsigned char* in, size_t n, char* out) {
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t i, o = 0;
    for (i = 0; i + 2 < n; i += 3) {
        unsigned v = (unsigned)in[i] << 16 | (unsigned)in[i + 1] << 8 | in[i + 2];
        out[o++] = t[v >> 18 & 63];
        out[o++] = t[v >> 12 & 63];
        out[o++] = t[v >> 6 & 63];
        out[o++] = t[v & 63];
    }
    if (n - i == 2) {
        unsigned v = (unsigned)in[i] << 16 | (unsigned)in[i + 1] << 8;
        out[o++] = t[v >> 18 & 63];
        out[o++] = t[v >> 12 & 63];
        out[o++] = t[v >> 6 & 63];
    } else if (n - i == 1) {
        unsigned v = (unsigned)in[i] << 16;
        out[o++] = t[v >> 18 & 63];
        out[o++] = t[v >> 12 & 63];
    }
    out[o] = '\0'; /* no padding, as ssh-keygen prints it */
}

static FARPROC need(HMODULE m, const char* name) {
    FARPROC p = GetProcAddress(m, name);
    if (!p) {
        printf("FAILED: %s not exported\n", name);
        exit(3);
    }
    return p;
}

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        printf("usage: sshlib_check DLLPATH PORT FINGERPRINT\n");
        return 2;
    }
    char expected[128];
    WideCharToMultiByte(CP_UTF8, 0, argv[3], -1, expected, sizeof expected, NULL, NULL);
    int port = _wtoi(argv[2]);

    HMODULE m = LoadLibraryW(argv[1]);
    check(m != NULL, "LoadLibraryW by full path");
    if (!m) return 1;
    init_fn init = (init_fn)need(m, "libssh2_init");
    exit_fn lib_exit = (exit_fn)need(m, "libssh2_exit");
    session_init_fn session_init = (session_init_fn)need(m, "libssh2_session_init_ex");
    method_pref_fn method_pref = (method_pref_fn)need(m, "libssh2_session_method_pref");
    handshake_fn handshake = (handshake_fn)need(m, "libssh2_session_handshake");
    hostkey_hash_fn hostkey_hash = (hostkey_hash_fn)need(m, "libssh2_hostkey_hash");
    methods_fn methods = (methods_fn)need(m, "libssh2_session_methods");
    disconnect_fn disconnect = (disconnect_fn)need(m, "libssh2_session_disconnect_ex");
    session_free_fn session_free = (session_free_fn)need(m, "libssh2_session_free");
    need(m, "libssh2_channel_read_ex_for_cbm");

    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 0), &wsa);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((u_short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(connect(s, (struct sockaddr*)&a, sizeof a) == 0, "TCP connect to the server");

    check(init(0) == 0, "libssh2_init");
    void* session = session_init(NULL, NULL, NULL, NULL);
    check(session != NULL, "libssh2_session_init_ex");
    int i, prefs_ok = 1;
    for (i = 0; i < 6; ++i) prefs_ok &= method_pref(session, i, kPrefs[i]) == 0;
    check(prefs_ok, "the session's method preferences are all offered");
    int rc = handshake(session, s);
    printf("handshake: %d\n", rc);
    check(rc == 0, "handshake with ecdh-sha2-nistp256 and ecdsa-sha2-nistp256");
    if (rc == 0) {
        const char* hash = hostkey_hash(session, 3);
        char text[64] = "";
        if (hash) base64((const unsigned char*)hash, 32, text);
        printf("fingerprint: %s\n", text);
        check(hash && strcmp(text, expected) == 0, "host key SHA-256 equals ssh-keygen's");
        for (i = 0; i < 6; ++i) {
            const char* got = methods(session, i);
            printf("method %d: %s\n", i, got ? got : "(none)");
            check(got && strstr(kPrefs[i], got) == kPrefs[i], "negotiated the first preferred method");
        }
        disconnect(session, 11, "Client disconnection normally", "");
    }
    session_free(session);
    lib_exit();
    closesocket(s);
    WSACleanup();
    check(FreeLibrary(m) != 0, "FreeLibrary");
    if (failures) return 1;
    printf("sshlib_check: ok\n");
    fflush(stdout);
    return 0; /* the caller checks that the process really ends with 0 after FreeLibrary */
}
