#include "tools/commands.h"

#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <ctime>

#include "tools/os.h"
#include "tools/command_table.h"
#include "tools/device_info.h"
#include "tools/output_file.h"
#include "tools/rig.h"
#include "ts_ptp_ip/result_codes.h"

#ifndef TS_VERSION
#define TS_VERSION "0.0.0"
#endif

namespace tsptp {

using namespace vantor_kestrel;

// Text and not quiet until runProgram assigns the parsed options. Callers share one unlocked
// instance, so it has to be set before other threads print.
OutputMode& outputMode() {
    static OutputMode mode;
    return mode;
}

int report(const Failure& failure) {
    if (CameraScope* camera = CameraScope::current()) {
        camera->failed(failure);
        return failure.exitCode;
    }
    std::fprintf(stderr, "tsptp: %s\n", failure.message.c_str());
    if (outputMode().json) {
        std::fflush(stdout);
        std::printf(
            "%s\n",
            Json::object().set("error", failure.message).set("exitCode", failure.exitCode).dump().c_str());
        std::fflush(stdout);
    }
    return failure.exitCode;
}

void status(const char* format, ...) {
    // Several cameras at once show one progress line instead of every camera's status.
    if (outputMode().quiet || CameraScope::current()) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

namespace {

void printOnStdout(const Json& json, const std::string& text) {
    if (outputMode().json) {
        std::printf("%s\n", json.dump().c_str());
    } else {
        std::fputs(text.c_str(), stdout);
    }
    std::fflush(stdout);
}

}  // namespace

void printResult(const Json& json, const std::string& text) {
    if (CameraScope* camera = CameraScope::current()) return camera->result(json, text);
    printOnStdout(json, text);
}

void printText(const std::string& text) {
    if (CameraScope* camera = CameraScope::current()) return camera->text(text);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

void printStreamed(const Json& json, const std::string& text) {
    if (CameraScope* camera = CameraScope::current()) return camera->streamed(json, text);
    printOnStdout(json, text);
}

void countBytes(uint64_t n) {
    if (CameraScope* camera = CameraScope::current()) camera->addBytes(n);
}

// App may carry no Interrupts; that counts as not interrupted.
bool interrupted(const App& app) {
    return app.interrupts && app.interrupts->interrupted();
}

CancelOnInterrupt::CancelOnInterrupt(App& app, Connection& connection) : app_(app) {
    // The action holds a reference to the connection, so the guard has to end before the
    // connection does.
    if (app_.interrupts) app_.interrupts->setCancelAction([&connection] { connection.cancel(); });
}

CancelOnInterrupt::~CancelOnInterrupt() {
    if (app_.interrupts) app_.interrupts->clearCancelAction();
}

LeaveOnInterrupt::LeaveOnInterrupt(App& app) : app_(app) {
    if (app_.interrupts) {
        app_.interrupts->setCancelAction([] {
            static const char kMsg[] = "tsptp: interrupted\n";
            // The process leaves without flushing stdio or running destructors, so the message
            // goes straight to the descriptor. sizeof counts the closing NUL, hence the minus one:
            // 19 of 20 bytes are written.
            ssize_t ignored = write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
            (void)ignored;
            _exit(kExitInterrupted);
        });
    }
}

LeaveOnInterrupt::~LeaveOnInterrupt() {
    if (app_.interrupts) app_.interrupts->clearCancelAction();
}

// A pairing wait lasts up to three minutes: Ctrl-C cancels the attempt.
bool openConnection(App& app, Connection& connection, Failure* failure, CameraObjectInfo* record) {
    CancelOnInterrupt guard(app, connection);
    if (app.options.pairingWait)
        status("confirm the pairing on the camera (waiting up to 180 s; Ctrl-C cancels)\n");
    CameraScope* camera = CameraScope::current();
    if (camera && !record) record = camera->camera().record;
    bool ok = connection.open(*app.options.camera, failure, record);
    if (ok && camera) {
        // The camera's files go to its own folder, known once it has told its name and serial.
        std::string folder;
        ok = camera->connected(connection, &folder, failure);
        if (ok && !folder.empty()) {
            Options& o = app.options;
            if (!o.outPath.empty()) o.outPath = folder + "/" + safeFileName(o.outPath, "capture.jpg");
            o.outDir = folder;
        }
        if (!ok) connection.release();
    }
    if (!ok && interrupted(app))
        *failure = {kExitInterrupted, "interrupted: the connection attempt was cancelled"};
    return ok;
}

int withConnection(App& app, const std::function<int(Connection&)>& body) {
    Connection connection(app.adaptor, app.options);
    Failure failure;
    if (!openConnection(app, connection, &failure)) return report(failure);
    int rc;
    {
        // The guards follow one another instead of nesting: openConnection's has ended by now, and
        // this one ends with the block, so its cancel action is cleared before release runs.
        CancelOnInterrupt guard(app, connection);
        rc = body(connection);
    }
    connection.release();
    return rc;
}

std::string localTime() {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    // The remainder keeps the part below a second: a count of 1234567 ms gives 567. Clock time and
    // milliseconds come from the same reading of now.
    int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

int terminalWidth() {
    const int columns = os::terminalColumns();
    return columns > 0 ? columns : 80;
}

Json recordJson(const CameraObjectInfo& record) {
    // The indexes below depend on the column order of recordRow: name, model, address, udn. The
    // demo's search reads index 3 as well, so a new order has to be carried to both places.
    std::vector<std::string> row = recordRow(record);
    return Json::object()
        .set("name", row[0])
        .set("model", row[1])
        .set("address", row[2])
        .set("udn", row[3])
        .set("ssh", record.sshSupport == 1)
        .set("pairing", toUtf8(record.pairingNecessity, 30));
}

int runDiscover(App& app) {
    const Options& o = app.options;
    LeaveOnInterrupt leave(app);
    status("searching for cameras for %u s...\n", o.waitSeconds);
    CameraObjectInfo* records = nullptr;
    int32_t n = app.adaptor.api().EnumCameraObjects(&records, static_cast<uint8_t>(o.waitSeconds),
                                                    o.allAdapters ? 1 : 0, o.logMask.value_or(0));
    if (n < 0) return report({kExitUnreachable, "no network adapter to search on"});
    std::vector<std::vector<std::string>> rows;
    Json cameras = Json::array();
    // The records belong to the adaptor until ReleaseEnum, so the table rows and the JSON are both
    // built first.
    for (int32_t i = 0; records && i < n; ++i) {
        rows.push_back(recordRow(records[i]));
        cameras.push(recordJson(records[i]));
    }
    if (records) app.adaptor.api().ReleaseEnum(records, static_cast<uint32_t>(n));
    if (rows.empty()) {
        // No answer still prints a complete result, with an empty list under --json, but the exit
        // status differs from that of a search that found something.
        printResult(Json::object().set("cameras", Json::array()), "no camera answered\n");
        return kExitUnreachable;
    }
    printResult(Json::object().set("cameras", cameras), formatTable(recordHeader(), rows));
    return kExitOk;
}

int runDescribe(App& app) {
    LeaveOnInterrupt leave(app);
    Failure failure;
    auto record = describeCamera(app.adaptor, *app.options.camera, &failure);
    if (!record) return report(failure);
    printResult(recordJson(*record->get()), formatTable(recordHeader(), {recordRow(*record->get())}));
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
    // The extended information is optional: if the call fails, haveExtInfo keeps its default and
    // the command goes on. The version is likewise recorded only when its own call succeeds.
    if (dev->GetExtDeviceInfoData(&ext, &extSize) == ErrNone) {
        f.haveExtInfo = true;
        f.extInfoSize = extSize;
        uint32_t version = 0;
        if (dev->GetExtDeviceInfoVersion(&version) == ErrNone) f.extInfoVersion = version;
    }
    char head[160];
    std::snprintf(head, sizeof head, "%-28s%s\n%-28s%s\n", "camera", connection.cameraName().c_str(),
                  "initiator GUID", formatGuid(connection.guid()).c_str());
    Json j = deviceInfoJson(decoded.info, f);
    j.set("camera", connection.cameraName()).set("initiatorGuid", formatGuid(connection.guid()));
    printResult(j, head + formatDeviceInfo(decoded.info, f));
    return kExitOk;
}

int runInfo(App& app) {
    return withConnection(app, [](Connection& connection) { return showDeviceInfo(connection); });
}

int runProgram(const std::vector<std::string>& args) {
    // The time zone is read once here, before any thread: mktime and localtime_r on the cameras'
    // threads then only use it.
    tzset();
    ParseResult parsed = parseArguments(args);
    if (!parsed.ok) {
        // One line; the whole help only when asked for.
        const std::string command = !args.empty() && findCommand(args[0]) ? args[0] : "";
        std::fprintf(stderr, "tsptp: %s (see 'tsptp %s--help')\n", parsed.error.c_str(),
                     command.empty() ? "" : (command + " ").c_str());
        return kExitUsage;
    }
    const Options& o = parsed.options;
    if (o.version) {
        std::printf("tsptp %s\n", TS_VERSION);
        return kExitOk;
    }
    if (o.help) {
        std::fputs((o.command.empty() ? usageText() : commandHelp(o.command)).c_str(), stdout);
        return kExitOk;
    }
    outputMode() = {o.json, o.quiet};
    Interrupts interrupts;
    Adaptor adaptor;
    App app{o, adaptor, &interrupts};
    Failure failure;
    if (!app.adaptor.load(app.options.adaptorPath, &failure)) return report(failure);
    const CommandSpec* command = findCommand(o.command);
    if (namesSeveralCameras(o)) return runOnCameras(app, command->run);
    return command->run(app);
}

}  // namespace tsptp
