// The description fetch over HTTP: a loopback web server answers the two GETs with the input (u16 length
// of the "/dd.xml" reply, that reply, then the "/DigitalImagingDesc.xml" reply), raw bytes with or
// without a status line, in several writes, then closes. Both the full fetch and the identity check's
// MAC fetch read them.
#include <arpa/inet.h>

#include <cstring>
#include <thread>

#include "discovery/description_fetch.h"
#include "discovery/discovery_timing.h"
#include "fake_camera.h"
#include "fuzz_util.h"

namespace {

// Serves `rounds` connections: reads the request head, writes the reply for its path in pieces.
void serve(const fuzz::Listener& listener, int rounds, const uint8_t* dd, size_t ddLen, const uint8_t* img,
           size_t imgLen) {
    for (int i = 0; i < rounds; ++i) {
        int c = listener.accept(2000);
        if (c < 0) return;
        std::string head;
        char buf[512];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<size_t>(n));
        }
        const bool imaging = head.find("/DigitalImagingDesc.xml") != std::string::npos;
        const uint8_t* p = imaging ? img : dd;
        size_t left = imaging ? imgLen : ddLen;
        // Pieces of 700 bytes with a pause, so the reader's loop sees more than one read.
        while (left) {
            const size_t piece = left < 700 ? left : 700;
            if (!fuzz::writeAll(c, p, piece)) break;
            p += piece;
            left -= piece;
            if (left) ::usleep(200);
        }
        ::shutdown(c, SHUT_WR);
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
        ::close(c);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::Listener listener;
    static bool once =
        (ts::g_discoveryTiming.httpTimeoutMs = 1000, ts::g_discoveryTiming.httpReadPauseMs = 0, true);
    (void)once;
    size_t ddLen = size, imgAt = size;
    const uint8_t* dd = data;
    if (size >= 2) {
        const size_t want = ts::ptpip::readU16(data);
        dd = data + 2;
        ddLen = want < size - 2 ? want : size - 2;
        imgAt = 2 + ddLen;
    }
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    char url[64];
    std::snprintf(url, sizeof url, "http://127.0.0.1:%u/dd.xml", listener.port());

    std::thread server(serve, std::cref(listener), 4, dd, ddLen, data + imgAt, size - imgAt);
    ts::DescriptionFields fields;
    const bool fetched = ts::fetchDescription(loopback, 1, url, &fields);
    if (fuzz::verbose()) std::fprintf(stderr, "fetched %d, model '%s'\n", fetched, fields.modelName);
    if (fetched) {
        fuzz::check(std::memchr(fields.friendlyName, 0, sizeof fields.friendlyName) != nullptr, "name");
        fuzz::check(std::memchr(fields.udn, 0, sizeof fields.udn) != nullptr, "udn");
    }
    uint8_t mac[6];
    const uint32_t r = ts::fetchMacAddress(loopback, 1, mac, url);
    if (fuzz::verbose()) std::fprintf(stderr, "mac fetch 0x%x, %02x:%02x\n", r, mac[0], mac[5]);
    fuzz::check(r == 0 || r == ts::kResultDescriptionFetch || r == ts::kResultDescriptionParse,
                "result code");
    server.join();
    return 0;
}
