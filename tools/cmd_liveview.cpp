// `tsptp liveview`: live-view frames saved to files.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/commands.h"
#include "ts_ptp_ip/result_codes.h"

namespace tsptp {

using namespace vantor_kestrel;

int runLiveView(App& app) {
    const Options& o = app.options;
    if (mkdir(o.outDir.c_str(), 0755) != 0 && errno != EEXIST)
        return report({kExitFailed, "cannot create the folder " + o.outDir + ": " + std::strerror(errno)});
    Connection connection(app.adaptor, o);
    Failure failure;
    if (!openConnection(app, connection, &failure)) return report(failure);
    CancelOnInterrupt guard(app, connection);
    IDeviceConnection* dev = connection.device();
    // The camera announces the frame size; room for twice that spares most regrowth.
    uint32_t announced = dev->GetLiveViewImageSize();
    std::vector<uint8_t> buffer(std::max<uint32_t>(announced, 64 * 1024) * 2);
    int result = kExitOk;
    uint64_t total = 0;
    Json frames = Json::array();
    for (uint32_t frame = 1; frame <= o.frames && !interrupted(app); ++frame) {
        uint32_t rc = ErrImage;
        SizedDataRecord record{};
        // A frame larger than all before it is refused once while the connection learns its size.
        for (int attempt = 0; attempt < 3 && !interrupted(app); ++attempt) {
            record = {0, static_cast<uint32_t>(buffer.size()), buffer.data(), 0, 0};
            rc = dev->GetLiveView(&record);
            if (rc == ErrOperationFailed) {
                uint32_t now = dev->GetLiveViewImageSize();
                if (now > buffer.size()) buffer.resize(now);
                continue;
            }
            if (rc != ErrImage) break;
        }
        if (interrupted(app)) {
            result = report({kExitInterrupted, "interrupted"});
            break;
        }
        if (rc != ErrNone) {
            result = report({exitForResult(rc), "live-view frame " + std::to_string(frame) +
                                                    " cannot be read: " + describeResult(rc)});
            break;
        }
        char name[32];
        std::snprintf(name, sizeof name, "/liveview-%04u.jpg", frame);
        const std::string path = o.outDir + name;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        bool written = f && std::fwrite(buffer.data(), 1, record.receivedSize, f) == record.receivedSize;
        if (f && std::fclose(f) != 0) written = false;
        if (!written) {
            result = report({kExitFailed, "cannot write " + path + ": " + std::strerror(errno)});
            break;
        }
        total += record.receivedSize;
        frames.push(Json::object().set("path", path).set("bytes", record.receivedSize));
        if (!outputMode().json) {
            std::printf("%s  %u bytes\n", path.c_str(), record.receivedSize);
            std::fflush(stdout);
        }
    }
    if (result == kExitOk) {
        char line[96];
        std::snprintf(line, sizeof line, "%u frames, %s\n", o.frames, formatBytes(total).c_str());
        printResult(Json::object().set("frames", frames).set("bytes", total), line);
    }
    connection.release();
    return result;
}

}  // namespace tsptp
