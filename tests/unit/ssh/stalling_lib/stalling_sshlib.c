/* A library file like ours (the system libssh2 and the extra channel read) whose session sends, once
 * stalling_every(n) is called with n > 0, let through nothing on one call in n and half the bytes on
 * the next, as a socket whose peer reads slowly does. Every packet the library sends (channel data,
 * window adjusts, keep-alives, EOF and close) then sometimes stays half sent across calls. */
#include <libssh2.h>

#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <sys/socket.h>

static atomic_int every;
static atomic_uint calls;
static atomic_uint held; /* sends that did not take all they were given */

static LIBSSH2_SEND_FUNC(stalling_send) {
    (void)abstract;
    const int n = atomic_load(&every);
    if (n > 0) {
        const unsigned k = atomic_fetch_add(&calls, 1) % (unsigned)n;
        if (k == 0) {
            atomic_fetch_add(&held, 1);
            return -EAGAIN;
        }
        if (k == 1 && length > 1) {
            atomic_fetch_add(&held, 1);
            length /= 2;
        }
    }
    const ssize_t r = send(socket, buffer, length, flags);
    return r < 0 ? -errno : r;
}

typedef int (*handshake_fn)(LIBSSH2_SESSION*, libssh2_socket_t);

/* The session gets the stalling send before its handshake; it stalls nothing until asked. */
int libssh2_session_handshake(LIBSSH2_SESSION* session, libssh2_socket_t sock) {
    static handshake_fn real;
    if (!real) {
        void* lib = dlopen("libssh2.so.1", RTLD_NOW | RTLD_NOLOAD);
        if (lib) real = (handshake_fn)dlsym(lib, "libssh2_session_handshake");
    }
    if (!real) return LIBSSH2_ERROR_INVAL;
    libssh2_session_callback_set(session, LIBSSH2_CALLBACK_SEND, (void*)stalling_send);
    return real(session, sock);
}

void stalling_every(int n) {
    atomic_store(&every, n);
}

unsigned stalling_held(void) {
    return atomic_load(&held);
}
