#include "tools/commands.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>

#include "tools/device_info.h"
#include "ts_ptp_ip/result_codes.h"

namespace tsptp {

using namespace vantor_kestrel;
using Clock = std::chrono::steady_clock;

int report(const Failure& failure) {
    std::fprintf(stderr, "tsptp: %s\n", failure.message.c_str());
    return failure.exitCode;
}

namespace {

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs the connection's cancel while the guard lives, so Ctrl-C reaches a running call.
class CancelOnInterrupt {
  public:
    CancelOnInterrupt(App& app, Connection& connection) : app_(app) {
        if (app_.interrupts) app_.interrupts->setCancelAction([&connection] { connection.cancel(); });
    }
    ~CancelOnInterrupt() {
        if (app_.interrupts) app_.interrupts->clearCancelAction();
    }

  private:
    App& app_;
};

bool interrupted(const App& app) {
    return app.interrupts && app.interrupts->interrupted();
}

// Searches and description reads hold nothing to release: Ctrl-C ends them at once.
class LeaveOnInterrupt {
  public:
    explicit LeaveOnInterrupt(App& app) : app_(app) {
        if (app_.interrupts) {
            app_.interrupts->setCancelAction([] {
                static const char kMsg[] = "tsptp: interrupted\n";
                ssize_t ignored = write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
                (void)ignored;
                _exit(kExitInterrupted);
            });
        }
    }
    ~LeaveOnInterrupt() {
        if (app_.interrupts) app_.interrupts->clearCancelAction();
    }

  private:
    App& app_;
};

}  // namespace

// A pairing wait lasts up to three minutes: Ctrl-C cancels the attempt.
bool openConnection(App& app, Connection& connection, Failure* failure, CameraObjectInfo* record) {
    CancelOnInterrupt guard(app, connection);
    if (app.options.pairingWait)
        std::fprintf(stderr, "confirm the pairing on the camera (waiting up to 180 s; Ctrl-C cancels)\n");
    bool ok = connection.open(*app.options.camera, failure, record);
    if (!ok && interrupted(app))
        *failure = {kExitInterrupted, "interrupted: the connection attempt was cancelled"};
    return ok;
}

namespace {

std::string localTime() {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

int terminalWidth() {
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

}  // namespace

int runDiscover(App& app) {
    const Options& o = app.options;
    LeaveOnInterrupt leave(app);
    std::fprintf(stderr, "searching for cameras for %u s...\n", o.waitSeconds);
    CameraObjectInfo* records = nullptr;
    int32_t n = app.adaptor.api().EnumCameraObjects(&records, static_cast<uint8_t>(o.waitSeconds),
                                                    o.allAdapters ? 1 : 0, o.logMask.value_or(0));
    if (n < 0) return report({kExitUnreachable, "no network adapter to search on"});
    if (n == 0 || !records) {
        std::printf("no camera answered\n");
        return kExitUnreachable;
    }
    std::vector<std::vector<std::string>> rows;
    for (int32_t i = 0; i < n; ++i) rows.push_back(recordRow(records[i]));
    app.adaptor.api().ReleaseEnum(records, static_cast<uint32_t>(n));
    std::fputs(formatTable(recordHeader(), rows).c_str(), stdout);
    return kExitOk;
}

int runDescribe(App& app) {
    LeaveOnInterrupt leave(app);
    Failure failure;
    auto record = describeCamera(app.adaptor, *app.options.camera, &failure);
    if (!record) return report(failure);
    std::fputs(formatTable(recordHeader(), {recordRow(*record->get())}).c_str(), stdout);
    return kExitOk;
}

int showDeviceInfo(Connection& connection) {
    IDeviceConnection* dev = connection.device();
    uint8_t* data = nullptr;
    uint32_t size = 0;
    uint32_t rc = dev->GetDeviceInfoData(&data, &size);
    if (rc != ErrNone)
        return report({kExitFailed, "the connection holds no device information: " + describeResult(rc)});
    DecodeResult decoded = decodeDeviceInfo(data, size);
    if (!decoded.ok) return report({kExitFailed, decoded.error});

    ConnectionFigures f;
    f.vendorProtocolVersion = dev->GetVendorProtocolVersion();
    uint8_t* ext = nullptr;
    uint32_t extSize = 0;
    if (dev->GetExtDeviceInfoData(&ext, &extSize) == ErrNone) {
        f.haveExtInfo = true;
        f.extInfoSize = extSize;
        uint32_t version = 0;
        if (dev->GetExtDeviceInfoVersion(&version) == ErrNone) f.extInfoVersion = version;
    }
    std::printf("%-28s%s\n", "camera", connection.cameraName().c_str());
    std::fputs(formatDeviceInfo(decoded.info, f).c_str(), stdout);
    std::fflush(stdout);
    return kExitOk;
}

int runInfo(App& app) {
    Connection connection(app.adaptor, app.options);
    Failure failure;
    if (!openConnection(app, connection, &failure)) return report(failure);
    int rc = showDeviceInfo(connection);
    connection.release();
    return rc;
}

int downloadImage(App& app, Connection& connection, const std::string& path, uint64_t* bytes) {
    IDeviceConnection* dev = connection.device();
    CancelOnInterrupt guard(app, connection);
    *bytes = 0;

    ImageInfoRecord info{};
    ImageInfoRecord* infoPtr = &info;
    uint32_t rc = dev->GetImageInfo(&infoPtr);
    if (rc != ErrNone) {
        if (interrupted(app)) return report({kExitInterrupted, "interrupted"});
        return report({exitForResult(rc) == kExitBusy ? kExitBusy : kExitFailed,
                       "the camera has no captured image to give: " + describeResult(rc)});
    }
    const uint32_t total = info.objectSize;
    const std::string name = toUtf8(info.name, std::min<uint32_t>(info.nameLength, kImageInfoMaxName));
    if (total == 0) return report({kExitFailed, "the camera reports an empty image"});

    const std::string partial = path + ".part";
    std::FILE* file = std::fopen(partial.c_str(), "wb");
    if (!file) return report({kExitFailed, "cannot write " + partial + ": " + std::strerror(errno)});
    std::fprintf(stderr, "downloading %s (%s, format %s) to %s\n", name.empty() ? "the image" : name.c_str(),
                 formatBytes(total).c_str(), hex(info.objectFormat).c_str(), path.c_str());

    const bool bar = app.options.progressBar.value_or(isatty(STDERR_FILENO) == 1);
    const uint32_t chunk = app.options.chunkSize;
    std::vector<uint8_t> buffer(std::min(chunk, total));
    const auto start = Clock::now();
    auto lastDraw = start - std::chrono::seconds(1);
    int lastTenth = 0;
    uint64_t done = 0;
    Failure failure;
    bool ok = true;
    while (done < total) {
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(chunk, total - done));
        DataRecord part{static_cast<uint32_t>(done), want, buffer.data()};
        rc = dev->GetImagePart(&part);
        if (interrupted(app)) {
            failure = {kExitInterrupted, "interrupted: the download was cancelled"};
            ok = false;
            break;
        }
        if (rc != ErrNone) {
            failure = {exitForResult(rc) == kExitBusy ? kExitBusy : kExitFailed,
                       "reading bytes " + std::to_string(done) + "+" + std::to_string(want) +
                           " of the image failed: " + describeResult(rc)};
            ok = false;
            break;
        }
        // A connection that reports the bytes it placed says so in size; otherwise all were placed.
        const uint32_t got = part.size > 0 && part.size <= want ? part.size : want;
        if (std::fwrite(buffer.data(), 1, got, file) != got) {
            failure = {kExitFailed, "cannot write " + partial + ": " + std::strerror(errno)};
            ok = false;
            break;
        }
        done += got;
        Progress p{done, total, secondsSince(start)};
        if (bar) {
            auto now = Clock::now();
            if (now - lastDraw >= std::chrono::milliseconds(100) || done == total) {
                std::fprintf(stderr, "\r%s\033[K", progressBar(p, terminalWidth() - 1).c_str());
                lastDraw = now;
            }
        } else {
            int tenth = static_cast<int>(done * 10 / total);
            if (tenth > lastTenth || done == total) {
                std::fprintf(stderr, "%s\n", progressLine(p).c_str());
                lastTenth = tenth;
            }
        }
    }
    if (bar) std::fputc('\n', stderr);
    if (std::fclose(file) != 0 && ok) {
        failure = {kExitFailed, "cannot write " + partial + ": " + std::strerror(errno)};
        ok = false;
    }
    if (!ok) {
        std::remove(partial.c_str());
        return report(failure);
    }
    if (std::rename(partial.c_str(), path.c_str()) != 0) {
        std::remove(partial.c_str());
        return report({kExitFailed, "cannot write " + path + ": " + std::strerror(errno)});
    }
    const double seconds = secondsSince(start);
    std::printf("saved %s: %llu bytes in %.2f s (%s)\n", path.c_str(), static_cast<unsigned long long>(done),
                seconds, formatRate(seconds > 0 ? static_cast<double>(done) / seconds : -1).c_str());
    std::fflush(stdout);
    *bytes = done;
    return kExitOk;
}

int runGet(App& app) {
    Connection connection(app.adaptor, app.options);
    Failure failure;
    if (!openConnection(app, connection, &failure)) return report(failure);
    uint64_t bytes = 0;
    int rc = downloadImage(app, connection, app.options.outPath, &bytes);
    connection.release();
    return rc;
}

int runProperty(App& app) {
    const Options& o = app.options;
    Connection connection(app.adaptor, o);
    Failure failure;
    if (!openConnection(app, connection, &failure)) return report(failure);
    CancelOnInterrupt guard(app, connection);
    IDeviceConnection* dev = connection.device();
    uint32_t params[1] = {*o.code};
    int result = kExitOk;
    if (o.value) {
        uint32_t rc = dev->SetProperty(params, 1, dataTypeForBytes(o.valueBytes), *o.value);
        if (rc != ErrNone) {
            result = report(
                {exitForResult(rc), "setting property " + hex(*o.code) + " failed: " + describeResult(rc)});
        } else {
            std::printf("property %s set to %llu (%s, %u bytes)\n", hex(*o.code).c_str(),
                        static_cast<unsigned long long>(*o.value),
                        hex(*o.value, 2 * static_cast<int>(o.valueBytes)).c_str(), o.valueBytes);
        }
    } else {
        // The read slots report no size: read into a zeroed block and show what the camera wrote.
        const uint32_t capacity = o.readCapacity ? o.readCapacity : 65536;
        std::vector<uint8_t> buf(capacity, 0);
        const bool single = dev->IsOperationSupported(0x9251);
        uint32_t rc = single ? dev->GetSingleProperty(*o.code, static_cast<int32_t>(capacity), buf.data())
                             : dev->GetProperty(params, 1, capacity, buf.data());
        if (rc != ErrNone) {
            result = report(
                {exitForResult(rc), "reading property " + hex(*o.code) + " failed: " + describeResult(rc)});
        } else {
            size_t shown = capacity;
            if (!o.readCapacity) {
                while (shown > 0 && buf[shown - 1] == 0) --shown;
            }
            std::printf("property %s (%s):\n", hex(*o.code).c_str(),
                        single ? "GetSingleProperty" : "GetProperty");
            if (shown == 0) {
                std::printf("  no data (or all zero; use --show N to print N bytes)\n");
            } else {
                std::fputs(hexDump(buf.data(), shown).c_str(), stdout);
            }
        }
    }
    connection.release();
    return result;
}

int runControl(App& app) {
    const Options& o = app.options;
    Connection connection(app.adaptor, o);
    Failure failure;
    if (!openConnection(app, connection, &failure)) return report(failure);
    CancelOnInterrupt guard(app, connection);
    uint32_t params[1] = {*o.code};
    uint32_t rc =
        connection.device()->SendControlCommand(params, 1, dataTypeForBytes(o.valueBytes), *o.value);
    int result = kExitOk;
    if (rc != ErrNone) {
        result =
            report({exitForResult(rc), "control command " + hex(*o.code) + " failed: " + describeResult(rc)});
    } else {
        std::printf("control command %s sent with %llu (%u bytes)\n", hex(*o.code).c_str(),
                    static_cast<unsigned long long>(*o.value), o.valueBytes);
    }
    connection.release();
    return result;
}

namespace {

// Events arrive on the adaptor's event thread; the callback only queues them. The queue lives as long
// as the process: a callback may still be running on that thread when the host stops listening.
class EventQueue {
  public:
    static EventQueue& shared() {
        static EventQueue* queue = new EventQueue;
        return *queue;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

    struct Event {
        uint16_t code;
        uint32_t p1, p2, p3;
    };

    static void callback(uint64_t context, uint16_t code, uint32_t p1, uint32_t p2, uint32_t p3) {
        auto* q = reinterpret_cast<EventQueue*>(context);
        if (!q) return;
        {
            std::lock_guard<std::mutex> lock(q->mutex_);
            q->events_.push_back({code, p1, p2, p3});
        }
        q->changed_.notify_all();
    }

    // Waits up to d for an event.
    bool pop(Event* out, std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, d, [this] { return !events_.empty(); })) return false;
        *out = events_.front();
        events_.pop_front();
        return true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Event> events_;
};

void printEvent(const EventQueue::Event& e) {
    const char* name = eventName(e.code);
    std::printf("%s  event %s %-20s %s %s %s\n", localTime().c_str(), hex(e.code).c_str(), *name ? name : "-",
                hex(e.p1, 8).c_str(), hex(e.p2, 8).c_str(), hex(e.p3, 8).c_str());
    std::fflush(stdout);
}

constexpr uint16_t kLivenessOperation = 0x1001;  // GetDeviceInfo: every camera lists it
constexpr auto kLivenessInterval = std::chrono::seconds(5);

}  // namespace

int printEvents(App& app, Connection& connection, uint32_t seconds, uint32_t count,
                const std::function<void()>& onListening) {
    EventQueue& queue = EventQueue::shared();
    queue.clear();
    connection.device()->SetEventCallback(reinterpret_cast<uint64_t>(&queue), &EventQueue::callback);
    if (onListening) onListening();
    CancelOnInterrupt guard(app, connection);
    const auto start = Clock::now();
    auto lastCheck = start;
    // The event channel says nothing when the camera goes away; a quiet connection is asked now
    // and then whether the camera still answers.
    bool canCheck = false;
    {
        uint8_t* data = nullptr;
        uint32_t size = 0;
        if (connection.device()->GetDeviceInfoData(&data, &size) == ErrNone) {
            DecodeResult info = decodeDeviceInfo(data, size);
            for (uint16_t code : info.info.operations) canCheck |= code == kLivenessOperation;
        }
    }
    bool gone = false;
    uint32_t seen = 0;
    int result = kExitOk;
    while (!interrupted(app)) {
        if (seconds && secondsSince(start) >= seconds) break;
        if (count && seen >= count) break;
        EventQueue::Event e;
        if (!queue.pop(&e, std::chrono::milliseconds(50))) {
            if (canCheck && Clock::now() - lastCheck >= kLivenessInterval) {
                lastCheck = Clock::now();
                if (!connection.device()->IsOperationSupported(kLivenessOperation) && !interrupted(app)) {
                    gone = true;
                    break;
                }
            }
            continue;
        }
        lastCheck = Clock::now();
        ++seen;
        printEvent(e);
    }
    connection.device()->SetEventCallback(0, nullptr);
    // Pseudo events of the last check may still be queued.
    EventQueue::Event e;
    while (queue.pop(&e, std::chrono::milliseconds(0))) printEvent(e);
    if (gone) result = report({kExitUnreachable, "the camera stopped answering"});
    return result;
}

int runEvents(App& app) {
    const Options& o = app.options;
    Connection connection(app.adaptor, o);
    Failure failure;
    if (!openConnection(app, connection, &failure)) return report(failure);
    // Say we are listening only once the callback is in place, so no event is missed after it.
    int result = printEvents(app, connection, o.eventSeconds, o.eventCount, [&] {
        std::fprintf(stderr, "connected to %s; printing events%s\n", connection.cameraName().c_str(),
                     o.eventSeconds || o.eventCount ? "" : " until Ctrl-C");
    });
    if (interrupted(app)) {
        // The watcher already asked the adaptor to cancel; now let the connection go.
        std::fprintf(stderr, "interrupted: releasing the connection\n");
    }
    bool released = connection.release();
    std::fprintf(stderr, released ? "connection released\n" : "the adaptor did not release the connection\n");
    if (result != kExitOk) return result;
    return released ? kExitOk : kExitFailed;
}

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
        std::printf("%s  %u bytes\n", path.c_str(), record.receivedSize);
        std::fflush(stdout);
    }
    if (result == kExitOk) std::printf("%u frames, %s\n", o.frames, formatBytes(total).c_str());
    connection.release();
    return result;
}

int runFingerprint(App& app) {
    LeaveOnInterrupt leave(app);
    const Endpoint& ep = *app.options.camera;
    uint8_t text[128] = {};
    uint32_t length = 0;
    uint32_t rc = app.adaptor.api().GetFingerprint(ep.ip, ep.port, text, sizeof text, &length);
    const std::string where = ep.text + ":" + std::to_string(ep.port);
    if (rc != ErrNone || length == 0 || length > sizeof text) {
        return report(
            {kExitUnreachable, "no SSH host key could be read from " + where + ": " + describeResult(rc)});
    }
    std::printf("%.*s\n", static_cast<int>(length), reinterpret_cast<const char*>(text));
    return kExitOk;
}

int runProgram(const std::vector<std::string>& args) {
    ParseResult parsed = parseArguments(args);
    if (!parsed.ok) {
        std::fprintf(stderr, "tsptp: %s\n\n%s", parsed.error.c_str(), usageText());
        return kExitUsage;
    }
    if (parsed.options.command == Command::Help) {
        std::fputs(usageText(), stdout);
        return kExitOk;
    }
    Interrupts interrupts;
    App app;
    app.options = parsed.options;
    app.interrupts = &interrupts;
    Failure failure;
    if (!app.adaptor.load(app.options.adaptorPath, &failure)) return report(failure);
    switch (app.options.command) {
        case Command::Discover:
            return runDiscover(app);
        case Command::Describe:
            return runDescribe(app);
        case Command::Info:
            return runInfo(app);
        case Command::Get:
            return runGet(app);
        case Command::Property:
            return runProperty(app);
        case Command::Control:
            return runControl(app);
        case Command::Events:
            return runEvents(app);
        case Command::LiveView:
            return runLiveView(app);
        case Command::Fingerprint:
            return runFingerprint(app);
        case Command::Demo:
            return runDemo(app);
        case Command::Help:
            break;
    }
    return kExitOk;
}

}  // namespace tsptp
