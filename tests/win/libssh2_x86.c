/* A 32-bit libssh2.dll for the fault rows: every entry point the adaptor binds, as stubs. Built with
 * the i686 cross compiler, so the 64-bit adaptor finds a file of the right name and the right exports
 * that it cannot load; nothing here is ever run. */
#define STUB(name)                         \
    __declspec(dllexport) int name(void) { \
        return -1;                         \
    }

STUB(libssh2_init)
STUB(libssh2_exit)
STUB(libssh2_session_init_ex)
STUB(libssh2_session_abstract)
STUB(libssh2_session_handshake)
STUB(libssh2_keepalive_config)
STUB(libssh2_session_method_pref)
STUB(libssh2_session_supported_algs)
STUB(libssh2_free)
STUB(libssh2_session_methods)
STUB(libssh2_session_set_blocking)
STUB(libssh2_session_last_error)
STUB(libssh2_channel_free)
STUB(libssh2_session_disconnect_ex)
STUB(libssh2_session_free)
STUB(libssh2_hostkey_hash)
STUB(libssh2_userauth_list)
STUB(libssh2_userauth_password_ex)
STUB(libssh2_userauth_keyboard_interactive_ex)
STUB(libssh2_channel_write_ex)
STUB(libssh2_channel_read_ex_for_cbm)
STUB(libssh2_channel_eof)
STUB(libssh2_channel_direct_tcpip_ex)
STUB(libssh2_channel_send_eof)
STUB(libssh2_channel_wait_eof)
STUB(libssh2_channel_close)
STUB(libssh2_channel_wait_closed)
STUB(libssh2_session_block_directions)
STUB(libssh2_keepalive_send)
