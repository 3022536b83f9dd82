/* A stand-in SSH library file that only watches its global set-up: it exports the 27 names the client
 * binds, and its init and exit each hold the library for a moment and count every time one of them
 * finds the other (or itself) already running. Nothing but init and exit is ever called. */
#include <stdatomic.h>
#include <time.h>

static atomic_int inside;
static atomic_int overlaps;
static atomic_int users;

static void hold(void) {
    if (atomic_fetch_add(&inside, 1) != 0) atomic_fetch_add(&overlaps, 1);
    struct timespec t = {0, 2000000};
    nanosleep(&t, 0);
    atomic_fetch_sub(&inside, 1);
}

int libssh2_init(int flags) {
    (void)flags;
    hold();
    atomic_fetch_add(&users, 1);
    return 0;
}
void libssh2_exit(void) {
    hold();
    atomic_fetch_sub(&users, 1);
}
int counting_overlaps(void) {
    return atomic_load(&overlaps);
}
int counting_users(void) {
    return atomic_load(&users);
}

#define UNUSED(name) \
    int name(void) { \
        return -1;   \
    }
UNUSED(libssh2_session_init_ex)
UNUSED(libssh2_session_abstract)
UNUSED(libssh2_session_handshake)
UNUSED(libssh2_keepalive_config)
UNUSED(libssh2_session_method_pref)
UNUSED(libssh2_session_supported_algs)
UNUSED(libssh2_free)
UNUSED(libssh2_session_methods)
UNUSED(libssh2_session_set_blocking)
UNUSED(libssh2_session_last_error)
UNUSED(libssh2_channel_free)
UNUSED(libssh2_session_disconnect_ex)
UNUSED(libssh2_session_free)
UNUSED(libssh2_hostkey_hash)
UNUSED(libssh2_userauth_list)
UNUSED(libssh2_userauth_password_ex)
UNUSED(libssh2_userauth_keyboard_interactive_ex)
UNUSED(libssh2_channel_write_ex)
UNUSED(libssh2_channel_read_ex_for_cbm)
UNUSED(libssh2_channel_eof)
UNUSED(libssh2_channel_direct_tcpip_ex)
UNUSED(libssh2_channel_send_eof)
UNUSED(libssh2_channel_wait_eof)
UNUSED(libssh2_channel_close)
UNUSED(libssh2_channel_wait_closed)
UNUSED(libssh2_session_block_directions)
UNUSED(libssh2_keepalive_send)
UNUSED(libssh2_session_set_timeout)
