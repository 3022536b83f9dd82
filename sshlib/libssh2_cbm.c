/*
 * The one entry point our SSH library file adds to libssh2: a channel read that also tells the tunnel
 * when, while this channel had nothing, data came in for a channel it has already read in this pass.
 * The tunnel then polls again at once instead of sleeping in select(): libssh2 may have pulled that
 * data off the socket already, so the socket itself would not show it.
 *
 * Built from the public libssh2 interface only, so the same file goes into the Linux library and the
 * Windows DLL. The entry's name, _for_cbm suffix included, is the one the adaptor binds by: library files
 * made for it export that name, so it stays as it is.
 */
#include <libssh2.h>

#include <stddef.h>

#ifdef _WIN32
#define TS_CBM_EXPORT __declspec(dllexport)
#else
#define TS_CBM_EXPORT __attribute__((visibility("default")))
#endif

/* No data for this channel now, and data is waiting for one of the listed channels. */
#define LIBSSH2_ERROR_EAGAIN_OTHER_CHANNEL_RECEIVED (-3737)

TS_CBM_EXPORT ssize_t libssh2_channel_read_ex_for_cbm(LIBSSH2_CHANNEL* channel, int stream_id, char* buf,
                                                      size_t buflen, LIBSSH2_CHANNEL** read_channels,
                                                      long long read_count) {
    ssize_t n = libssh2_channel_read_ex(channel, stream_id, buf, buflen);
    if (n != LIBSSH2_ERROR_EAGAIN || read_channels == NULL || read_count <= 0) return n;
    /* The read above took what the socket had; anything it queued for another channel shows here
       without touching the socket again. */
    for (long long i = 0; i < read_count; ++i) {
        unsigned long queued = 0;
        if (read_channels[i] == NULL || read_channels[i] == channel) continue;
        libssh2_channel_window_read_ex(read_channels[i], &queued, NULL);
        if (queued > 0) return LIBSSH2_ERROR_EAGAIN_OTHER_CHANNEL_RECEIVED;
    }
    return n;
}
