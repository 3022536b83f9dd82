// The Init handshakes: what the camera answers to InitCommandRequest on the command channel and to
// InitEventRequest on the event channel, framed by openPTPIP. Input: u16 length of the command-channel
// answer, that answer, then the event-channel answer. Each channel is closed for writing after its
// answer, so a handshake that wants more bytes ends at once.
#include <thread>

#include "fake_camera.h"
#include "fuzz_util.h"

namespace {

void serve(const fuzz::Listener& listener, const uint8_t* cmdPart, size_t cmdLen, const uint8_t* evPart,
           size_t evLen) {
    int cmd = listener.accept(2000);
    if (cmd < 0) return;
    std::vector<uint8_t> packet;
    if (fuzz::readPacket(cmd, &packet)) {
        fuzz::writeAll(cmd, cmdPart, cmdLen);
        ::shutdown(cmd, SHUT_WR);
    }
    int ev = -1;
    for (;;) {
        pollfd p[2] = {{cmd, POLLIN, 0}, {listener.fd(), POLLIN, 0}};
        if (::poll(p, 2, 3000) <= 0) break;
        if (p[1].revents & POLLIN) {
            ev = listener.accept(0);
            uint8_t request[12];
            if (ev >= 0 && fuzz::readExact(ev, request, sizeof request)) fuzz::writeAll(ev, evPart, evLen);
            if (ev >= 0) ::shutdown(ev, SHUT_WR);
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            uint8_t sink[512];
            if (::recv(cmd, sink, sizeof sink, 0) <= 0) break;  // the client closed: done
        }
    }
    int late = listener.accept(0);  // an event channel still in the backlog
    if (late >= 0) ::close(late);
    if (ev >= 0) ::close(ev);
    ::close(cmd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::Listener listener;
    static bool once = (fuzz::fastTimings(), true);
    (void)once;
    size_t cmdLen = size, evOffset = size;
    const uint8_t* cmdPart = data;
    if (size >= 2) {
        const size_t want = ts::ptpip::readU16(data);
        cmdPart = data + 2;
        cmdLen = want < size - 2 ? want : size - 2;
        evOffset = 2 + cmdLen;
    }
    std::thread camera(serve, std::cref(listener), cmdPart, cmdLen, data + evOffset, size - evOffset);
    {
        ts::ptpipconnection c;
        const uint16_t ports[4] = {22, 64321, listener.port(), 8080};
        const ts::PtpipResult r = c.openPTPIP("127.0.0.1", 0, 0, ports, 4, 0);
        uint8_t guid[16];
        uint32_t reason = 0;
        const bool up = c.connectionFacts(guid, &reason);
        if (fuzz::verbose()) std::fprintf(stderr, "open %d, up %d, reason %u\n", ts::toInt(r), up, reason);
        if (r == ts::PTPIP_OK) fuzz::check(up, "open succeeded without an acknowledged command channel");
    }
    camera.join();
    return 0;
}
