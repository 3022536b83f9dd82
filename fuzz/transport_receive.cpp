// The command channel's reply wait: after the handshakes the camera answers one operation request with
// the input bytes (StartData, Data, EndData, OperationResponse packets, or anything else), then closes
// its side. The first input byte picks the operation, so the bytes also reach the parsers behind it:
// the supported-operation list, ObjectInfo, the image-with-information container, the partial read,
// live view, the response parameters and the session opening's device-information reads. Transaction
// ids start at 2.
#include <thread>

#include "fake_camera.h"
#include "fuzz_util.h"
#include "ptpip/operations.h"

namespace {

// Plays the camera on its own thread. Each handshake step runs only if the one before it
// succeeded; after a failure the function goes straight to the half-close, so the client meets the
// end of the stream instead of waiting for an answer.
void serve(const fuzz::Listener& listener, const uint8_t* reply, size_t replyLen) {
    int cmd = listener.accept(2000);
    if (cmd < 0) return;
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
            // The reply waits for the operation request, so its bytes cannot be taken for part of
            // the handshake.
            if (fuzz::readPacket(cmd, &packet)) fuzz::writeAll(cmd, reply, replyLen);
        }
    }
    ::shutdown(cmd, SHUT_WR);
    // Reads on until the client closes. Closing a socket with unread data can reset the connection
    // and cost the client reply bytes it has not read yet.
    uint8_t sink[4096];
    while (::recv(cmd, sink, sizeof sink, 0) > 0) {
    }
    // Closed only after the drain, so the event channel stays up while the operation runs.
    if (ev >= 0) ::close(ev);
    ::close(cmd);
}

int32_t operate(ts::ptpipconnection& c, uint8_t which) {
    int32_t r = 0;
    switch (which % 10) {
        case 0: {
            static uint8_t block[ts::PTPIP_OPERATION_LIST_BYTES];
            r = static_cast<int32_t>(c.readSupportedOperations(block, sizeof block));
            if (r == 0) {
                const uint32_t count = ts::ptpip::readU32(block);
                fuzz::check(4 + 2ull * count <= sizeof block, "operation list inside its block");
            }
            break;
        }
        case 1: {
            ts::ObjectInfo info;
            r = ts::toInt(ts::getObjectInfo(c, ts::kInfoLiveView, &info));
            if (r == ts::toInt(ts::PTPIP_OK)) fuzz::check(info.name[info.nameLength] == 0, "name terminated");
            break;
        }
        case 2: {
            uint8_t* image = nullptr;
            uint32_t imageSize = 0;
            ts::ObjectInfo info;
            r = ts::toInt(ts::getImageAndInfo(c, &image, &imageSize, &info));
            std::free(image);
            break;
        }
        case 3: {
            uint8_t buffer[64];
            uint64_t received = 0;
            r = ts::toInt(ts::getPartialObject(c, 0, sizeof buffer, buffer, &received));
            fuzz::check(received <= sizeof buffer, "partial read inside the buffer");
            break;
        }
        case 4: {
            ts::PtpData frame;
            uint64_t size = 0;
            r = ts::toInt(ts::getLiveView(c, frame.out(), &size));
            break;
        }
        case 5: {
            uint32_t params[5] = {};
            uint32_t count = 0;
            ts::PtpData block;
            uint64_t size = 0;
            const uint32_t p = 1;
            r = ts::toInt(c.sendCmdReq(0x9209, &p, 1, block.out(), &size, 60000, params, &count));
            fuzz::check(count <= 5, "response parameter count");
            break;
        }
        case 6: {
            const uint8_t out[16] = {1, 2, 3};
            uint32_t params[5] = {};
            uint32_t count = 0;
            r = ts::toInt(c.sendCmdData(0x9205, nullptr, 0, out, sizeof out, params, &count));
            break;
        }
        case 8:  // the session opening's DeviceInfo read, then the vendor version it may ask for
            r = static_cast<int32_t>(c.readDeviceInfoAtOpen());
            if (r == 0) {
                const uint8_t* info = nullptr;
                uint32_t infoSize = 0;
                if (c.getDeviceInfo(&info, &infoSize) == ts::PTPIP_OK) {
                    ts::ptpip::DeviceInfoView v;
                    fuzz::check(ts::ptpip::parseDeviceInfo(info, infoSize, &v), "cached DeviceInfo parses");
                }
            }
            break;
        case 9:
            r = ts::toInt(c.readExtDeviceInfoAtOpen());
            break;
        default: {
            ts::PtpData block;
            uint64_t size = 0, extra = 0;
            r = ts::toInt(ts::getContentsData(c, 1, 2, 3, 4, 5, block.out(), &size, &extra));
            break;
        }
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::Listener listener;
    static bool once = (fuzz::fastTimings(), ts::operationTiming().failurePauseMs = 0, true);
    (void)once;
    if (size < 1) return 0;
    std::thread camera(serve, std::cref(listener), data + 1, size - 1);
    {
        ts::ptpipconnection c;
        const uint16_t ports[4] = {22, 64321, listener.port(), 8080};
        const ts::PtpipResult open = c.openPTPIP("127.0.0.1", 0, 0, ports, 4, 0);
        const int32_t r = open == ts::PTPIP_OK ? operate(c, data[0]) : 0;
        if (fuzz::verbose())
            std::fprintf(stderr, "open %d, operation %u: %d\n", ts::toInt(open), data[0] % 10u, r);
    }
    camera.join();
    return 0;
}
