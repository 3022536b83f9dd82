// The event channel: after a scripted session opening the camera writes the input on the event socket,
// which the connection's event thread frames into probe requests, probe answers and events for the
// callback. The target waits until the thread has read every byte, then closes the camera's side.
#include <atomic>
#include <thread>

#include "fake_camera.h"
#include "fuzz_util.h"

namespace {

std::atomic<uint32_t> g_events{0};

void onEvent(uint64_t, uint16_t, uint32_t, uint32_t, uint32_t) {
    g_events.fetch_add(1);
}

// Answers every operation request on the command channel with OK (GetDeviceInfo with a small dataset)
// until the client closes it. The event channel's descriptor goes to *evOut once the handshake is done.
void serve(const fuzz::Listener& listener, std::atomic<int>* evOut) {
    int cmd = listener.accept(2000);
    if (cmd < 0) {
        evOut->store(-2);
        return;
    }
    std::vector<uint8_t> packet;
    int ev = -1;
    if (fuzz::readPacket(cmd, &packet)) {
        auto ack = fuzz::initCommandAck(1);
        fuzz::writeAll(cmd, ack.data(), ack.size());
        ev = listener.accept(2000);
        uint8_t request[12];
        if (ev >= 0 && fuzz::readExact(ev, request, sizeof request)) {
            auto evAck = fuzz::headerOnly(ts::ptpip::kInitEventAck);
            fuzz::writeAll(ev, evAck.data(), evAck.size());
        }
    }
    evOut->store(ev >= 0 ? ev : -2);
    static const std::vector<uint8_t> info = fuzz::deviceInfo({0x1001, 0x1002, 0x9201, 0x9202});
    while (fuzz::readPacket(cmd, &packet)) {
        if (ts::ptpip::readU32(packet.data() + 4) != ts::ptpip::kOperationRequest) continue;
        const uint16_t code = ts::ptpip::readU16(packet.data() + 12);
        const uint32_t tid = ts::ptpip::readU32(packet.data() + 14);
        std::vector<uint8_t> out;
        if (code == 0x1001) out = fuzz::dataPhase(tid, info);
        auto resp = fuzz::response(0x2001, tid);
        out.insert(out.end(), resp.begin(), resp.end());
        if (!fuzz::writeAll(cmd, out.data(), out.size())) break;
    }
    ::close(cmd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::Listener listener;
    static bool once = (fuzz::fastTimings(), true);
    (void)once;
    std::atomic<int> ev{-1};
    std::thread camera(serve, std::cref(listener), &ev);
    {
        ts::ptpipconnection c;
        c.setEventCallback(1, onEvent);
        const uint16_t ports[4] = {22, 64321, listener.port(), 8080};
        const ts::PtpipResult open = c.openPTPIP("127.0.0.1", 0, 0, ports, 4, 0);
        const ts::PtpipResult session = open == ts::PTPIP_OK ? c.openSession(0) : ts::PTPIP_OK;
        const uint32_t before = g_events.load();
        if (open == ts::PTPIP_OK && session == ts::PTPIP_OK) {
            while (ev.load() == -1) std::this_thread::yield();
            const int fd = ev.load();
            if (fd >= 0) {
                const int peer = fuzz::peerDescriptor(fd);
                fuzz::writeAll(fd, data, size);
                if (peer >= 0) fuzz::waitDrained(peer);
                ::shutdown(fd, SHUT_WR);
            }
        }
        c.disconnect();
        if (fuzz::verbose())
            std::fprintf(stderr, "open %d, session %d, events %u\n", ts::toInt(open), ts::toInt(session),
                         g_events.load() - before);
    }
    camera.join();
    if (ev.load() >= 0) ::close(ev.load());
    return 0;
}
