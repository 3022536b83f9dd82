// `tsptp liveview`: live-view frames from the camera's HTTP stream (slots 72-76) or, with --ptp, from
// the PTP live-view operation (slot 20), saved as pictures in a folder or shown on a local web page.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "src/support/little_endian.h"
#include "tools/os.h"
#include "tools/commands.h"
#include "tools/live_page.h"
#include "tools/output_file.h"
#include "tools/rig.h"
#include "ts_ptp_ip/result_codes.h"

namespace tsptp {

using namespace vantor_kestrel;

namespace {

using Clock = std::chrono::steady_clock;

// The number is padded to at least four digits, so names sort by frame up to 9999: frame 7 gives
// liveview-0007.jpg, frame 100000 gives liveview-100000.jpg.
std::string framePath(const Options& o, uint32_t frame) {
    char name[32];
    std::snprintf(name, sizeof name, "/liveview-%04u.jpg", frame);
    return o.outDir + name;
}

// The folder exists and none of the files the run will write is in the way (unless --force).
bool prepareFolder(const Options& o, Failure* failure) {
    if (os::makeFolder(o.outDir, 0755) != 0 && errno != EEXIST) {
        *failure = {kExitFailed, "cannot create the folder " + o.outDir + ": " + std::strerror(errno)};
        return false;
    }
    // On several cameras the frames go to each camera's own folder, checked as they are written.
    for (uint32_t frame = 1; !CameraScope::current() && frame <= o.frames; ++frame) {
        const std::string why = OutputFile::check(framePath(o, frame), o.force);
        if (!why.empty()) {
            *failure = {kExitFailed, why};
            return false;
        }
    }
    return true;
}

bool savePicture(const std::string& path, const uint8_t* data, size_t size, bool force, Failure* failure) {
    OutputFile file;
    std::string error;
    // The chain stops at the first step that fails, so error holds that step's reason and commit
    // is reached only after a complete write.
    if (!file.open(path, force, &error) || !file.write(data, size, &error) || !file.commit(&error)) {
        *failure = {kExitFailed, error};
        return false;
    }
    return true;
}

// Frames per second and bytes per frame, on one status line that is rewritten about once a second.
class RateLine {
  public:
    void frame(uint64_t bytes) {
        ++frames_;
        bytes_ += bytes;
        const auto now = Clock::now();
        // Limits redraws to one a second, however fast frames arrive.
        if (now - shown_ >= std::chrono::seconds(1)) show(now);
    }
    void finish() {
        // Draws the final totals whatever the time since the last redraw; with no frames there is
        // nothing to draw.
        if (frames_ > 0) show(Clock::now());
        // The status line ends without a newline, so one is owed only if a line was ever drawn.
        if (shown_ != Clock::time_point{}) status("\n");
    }
    uint64_t frames() const { return frames_; }
    uint64_t bytes() const { return bytes_; }

  private:
    void show(Clock::time_point now) {
        // The rate is an average since construction, not since the last redraw: 50 frames after 2
        // s show 25.0 fps.
        const double seconds = std::chrono::duration<double>(now - start_).count();
        status("\r%llu frames  %.1f fps  %s per frame ", static_cast<unsigned long long>(frames_),
               seconds > 0 ? frames_ / seconds : 0.0, formatBytes(frames_ ? bytes_ / frames_ : 0).c_str());
        shown_ = now;
    }
    // Time runs from construction, so the object should be made just before the first frame is
    // read.
    Clock::time_point start_ = Clock::now();
    // The clock's zero point marks that nothing has been drawn yet.
    Clock::time_point shown_{};
    uint64_t frames_ = 0, bytes_ = 0;
};

// The pictures on standard output, for a program reading them from a pipe.
class StdoutStream {
  public:
    static constexpr const char* kBoundary = "tsptpframe";
    explicit StdoutStream(bool raw) : raw_(raw) {
        // A reader that goes away is a write error here, not a signal that ends tsptp unreleased.
        os::ignoreBrokenPipe();
    }
    // False once the reader is gone (*gone) or the write failed (*failure).
    bool write(const uint8_t* picture, uint32_t size, bool* gone, Failure* failure) {
        if (!raw_) {
            char head[128];
            int n = std::snprintf(head, sizeof head,
                                  "--%s\r\nContent-Type: image/jpeg\r\nContent-Length: %u\r\n\r\n", kBoundary,
                                  size);
            if (!all(reinterpret_cast<const uint8_t*>(head), static_cast<size_t>(n), gone, failure))
                return false;
        }
        if (!all(picture, size, gone, failure)) return false;
        return raw_ || all(reinterpret_cast<const uint8_t*>("\r\n"), 2, gone, failure);
    }

  private:
    static bool all(const uint8_t* data, size_t size, bool* gone, Failure* failure) {
        while (size > 0) {
            ssize_t n = ::write(STDOUT_FILENO, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                if (errno == EPIPE) {
                    *gone = true;
                } else {
                    *failure = {kExitFailed,
                                std::string("cannot write to standard output: ") + std::strerror(errno)};
                }
                return false;
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    bool raw_;
};

// grid: the page of several cameras that this camera, number index, shows on; else the camera's own.
int runHttpLiveView(App& app, LivePage* grid = nullptr, size_t index = 0) {
    const Options& o = app.options;
    const bool serving = o.servePort.has_value();
    const bool streaming = o.toStdout;
    // 0: until Ctrl-C
    const uint32_t wanted = (serving || streaming) && !o.framesGiven ? 0 : o.frames;
    Failure failure;
    if (!serving && !streaming && !prepareFolder(o, &failure)) return report(failure);
    std::optional<StdoutStream> out;
    if (streaming) out.emplace(o.rawJpeg);
    bool readerGone = false;
    LivePage page;
    if (serving && !grid) {
        std::string error;
        if (!page.start(o.serveAddress, *o.servePort, &error)) return report({kExitFailed, error});
    }

    Connection connection(app.adaptor, o);
    if (!openConnection(app, connection, &failure)) return report(failure);
    IDeviceConnection* dev = connection.device();
    std::string url = o.liveViewUrl.empty() ? "http://" + o.camera->text + "/liveview" : o.liveViewUrl;
    // One --url for a rig whose cameras serve their stream on another port or path.
    const size_t at = url.find("{address}");
    if (at != std::string::npos) url.replace(at, 9, o.camera->text);
    if (grid && CameraScope::current()) grid->name(index, CameraScope::current()->label());
    uint32_t rc = dev->StartHttpLiveView(url.c_str(), connection.record());
    if (rc != ErrNone) {
        connection.release();
        return report(
            {exitForResult(rc), "the live-view stream " + url + " cannot be started: " + describeResult(rc)});
    }
    // Ctrl-C stops the stream from the watcher thread; a frame read waiting for data ends at once.
    if (app.interrupts) app.interrupts->setCancelAction([dev] { dev->StopHttpLiveView(); });
    int result = kExitOk;
    rc = dev->WaitHttpLiveViewReady();
    if (rc != ErrNone && !interrupted(app)) {
        result =
            report({exitForResult(rc), "the camera does not answer on " + url + ": " + describeResult(rc)});
    }
    if (result == kExitOk && serving && !grid) {
        std::printf("live view on http://%s:%u/ (Ctrl-C ends)\n", o.serveAddress.c_str(), page.port());
        std::fflush(stdout);
    }

    std::vector<uint8_t> buffer(dev->GetHttpLiveViewBufferSize());
    RateLine rate;
    Json saved = Json::array();
    for (uint32_t frame = 1; result == kExitOk && (wanted == 0 || frame <= wanted) && !interrupted(app);
         ++frame) {
        rc = dev->GetHttpLiveViewFrame(buffer.data(), static_cast<uint32_t>(buffer.size()));
        if (interrupted(app)) break;
        if (rc != ErrNone) {
            result = report({exitForResult(rc), "live-view frame " + std::to_string(frame) +
                                                    " cannot be read: " + describeResult(rc)});
            break;
        }
        // The picture is the frame's first part: w1 bytes from w0.
        const uint32_t offset = ts::readU32(buffer.data()), size = ts::readU32(buffer.data() + 4);
        if (uint64_t{offset} + size > buffer.size()) {
            result = report(
                {kExitFailed, "live-view frame " + std::to_string(frame) + " names bytes past its end"});
            break;
        }
        const uint8_t* picture = buffer.data() + offset;
        if (grid) {
            grid->publish(index, picture, size);
        } else if (serving) {
            page.publish(picture, size);
        } else if (streaming) {
            if (!out->write(picture, size, &readerGone, &failure)) {
                if (!readerGone) result = report(failure);
                break;
            }
        } else {
            const std::string path = framePath(o, frame);
            if (!savePicture(path, picture, size, o.force, &failure)) {
                result = report(failure);
                break;
            }
            saved.push(Json::object().set("path", path).set("bytes", size));
        }
        countBytes(size);
        rate.frame(size);
    }
    rate.finish();
    if (app.interrupts) app.interrupts->clearCancelAction();
    dev->StopHttpLiveView();
    page.stop();
    if (result == kExitOk && interrupted(app)) status("interrupted: live view stopped\n");
    if (readerGone) status("the reader of standard output went away: live view stopped\n");
    if (result == kExitOk && streaming) {
        status("%llu frames, %s written to standard output\n", static_cast<unsigned long long>(rate.frames()),
               formatBytes(rate.bytes()).c_str());
    } else if (result == kExitOk) {
        char line[128];
        std::snprintf(line, sizeof line, "%llu frames, %s\n", static_cast<unsigned long long>(rate.frames()),
                      formatBytes(rate.bytes()).c_str());
        printResult(Json::object().set("frames", serving ? Json::array() : saved).set("bytes", rate.bytes()),
                    line);
    }
    connection.release();
    return result;
}

int runPtpLiveView(App& app) {
    const Options& o = app.options;
    Failure failure;
    if (!prepareFolder(o, &failure)) return report(failure);
    Connection connection(app.adaptor, o);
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
        const std::string path = framePath(o, frame);
        if (!savePicture(path, buffer.data(), record.receivedSize, o.force, &failure)) {
            result = report(failure);
            break;
        }
        total += record.receivedSize;
        countBytes(record.receivedSize);
        frames.push(Json::object().set("path", path).set("bytes", record.receivedSize));
        if (!outputMode().json) printText(path + "  " + std::to_string(record.receivedSize) + " bytes\n");
    }
    if (result == kExitOk) {
        char line[96];
        std::snprintf(line, sizeof line, "%u frames, %s\n", o.frames, formatBytes(total).c_str());
        printResult(Json::object().set("frames", frames).set("bytes", total), line);
    }
    connection.release();
    return result;
}

}  // namespace

int runLiveViewGrid(Rig& rig) {
    const Options& o = rig.app().options;
    LivePage page;
    page.showCameras(rig.cameras().size());
    std::string error;
    if (!page.start(o.serveAddress, *o.servePort, &error)) return report({kExitFailed, error});
    std::printf("live view of %zu cameras on http://%s:%u/ (Ctrl-C ends)\n", rig.cameras().size(),
                o.serveAddress.c_str(), page.port());
    std::fflush(stdout);
    // Every camera at once, each on its own connection and stream; one that fails is shown failed.
    const int result = rig.run(static_cast<unsigned>(rig.cameras().size()), [&page](App& app) {
        CameraScope* scope = CameraScope::current();
        const size_t index = scope ? scope->camera().position : 0;
        if (scope) page.name(index, scope->label());
        const int rc = runHttpLiveView(app, &page, index);
        if (rc != kExitOk && scope)
            page.failed(index, scope->hasFailed() ? scope->failure().message : "failed");
        return rc;
    });
    page.stop();
    return result;
}

int runLiveView(App& app) {
    return app.options.ptpLiveView ? runPtpLiveView(app) : runHttpLiveView(app);
}

}  // namespace tsptp
