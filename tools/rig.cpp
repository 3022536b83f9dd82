#include "tools/rig.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/os.h"
#include "tools/device_info.h"
#include "tools/file_template.h"
#include "ts_ptp_ip/result_codes.h"

namespace tsptp {

using namespace vantor_kestrel;

namespace {

thread_local CameraScope* tCurrent = nullptr;

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

}  // namespace

std::string parseCameraList(const std::string& text, uint16_t defaultPort, std::vector<RigCamera>* out) {
    std::istringstream in(text);
    std::string line;
    std::vector<RigCamera> cameras;
    for (size_t number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> w = words(line);
        if (w.empty() || w[0][0] == '#') continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        auto ep = parseEndpoint(w[0]);
        if (!ep) return where + "'" + w[0] + "' is not an IPv4 address with an optional :PORT";
        if (ep->port == 0) ep->port = defaultPort;
        RigCamera camera;
        camera.camera = *ep;
        for (size_t i = 1; i < w.size(); i += 2) {
            if (w[i] != "--ptp-port" && w[i] != "--ssh-port")
                return where + "'" + w[i] + "' is not --ptp-port P or --ssh-port P";
            if (i + 1 >= w.size()) return where + w[i] + " needs a port";
            auto port = parseNumber(w[i + 1], 65535);
            if (!port || *port == 0) return where + w[i] + " takes 1-65535, not '" + w[i + 1] + "'";
            (w[i] == "--ptp-port" ? camera.ptpPort : camera.sshPort) = static_cast<uint16_t>(*port);
        }
        cameras.push_back(camera);
    }
    *out = std::move(cameras);
    return {};
}

bool CameraFolders::claim(const std::string& name, const std::string& serial, std::string* path,
                          std::string* error) {
    const std::string base = cameraFolderName(name, serial);
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        folder = base;
        for (int n = 2; taken_.count(folder); ++n) folder = base + "-" + std::to_string(n);
        taken_.insert(folder);
    }
    *path = base_ + "/" + folder;
    if (os::makeFolder(*path, 0755) == 0) return true;
    if (errno == EEXIST && os::isFolder(*path, false)) return true;
    *error = errno == EEXIST ? *path + " is not a folder"
                             : "cannot create the folder " + *path + ": " + std::strerror(errno);
    return false;
}

CameraScope::CameraScope(Rig& rig, const RigCamera& camera)
    : rig_(rig), camera_(camera), previous_(tCurrent) {
    tCurrent = this;
}

CameraScope::~CameraScope() {
    tCurrent = previous_;
}

CameraScope* CameraScope::current() {
    return tCurrent;
}

std::string CameraScope::label() const {
    const std::string where = camera_.camera.text + ":" + std::to_string(camera_.camera.port);
    return name_.empty() ? where : name_ + " (" + where + ")";
}

Json CameraScope::identity() const {
    return Json::object()
        .set("address", camera_.camera.text + ":" + std::to_string(camera_.camera.port))
        .set("name", name_.empty() ? Json() : Json(name_))
        .set("serial", serial_.empty() ? Json() : Json(serial_));
}

bool CameraScope::connected(Connection& connection, std::string* folder, Failure* failure) {
    if (CameraObjectInfo* record = connection.record()) name_ = toUtf8(record->friendlyName, 256);
    uint8_t* data = nullptr;
    uint32_t size = 0;
    if (connection.device()->GetDeviceInfoData(&data, &size) == ErrNone) {
        DecodeResult info = decodeDeviceInfo(data, size);
        if (info.ok) serial_ = info.info.serialNumber;
    }
    folder->clear();
    CameraFolders* folders = rig_.folders();
    if (!folders) return true;
    std::string error;
    if (!folders->claim(name_, serial_, folder, &error)) {
        *failure = {kExitFailed, error};
        return false;
    }
    return true;
}

namespace {

// Every line of text with the camera's label in front.
std::string labelled(const std::string& label, const std::string& text) {
    std::string out;
    for (size_t start = 0; start < text.size();) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        out += label + ": " + text.substr(start, end - start);
        start = end;
    }
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out;
}

}  // namespace

void CameraScope::result(const Json& json, const std::string& text) {
    if (outputMode().json) {
        results_.push_back(json);
    } else {
        rig_.write(stdout, labelled(label(), text));
    }
}

void CameraScope::text(const std::string& text) {
    if (!outputMode().json) rig_.write(stdout, labelled(label(), text));
}

void CameraScope::streamed(const Json& json, const std::string& text) {
    if (outputMode().json) {
        rig_.write(stdout, Json::object().set("camera", identity()).set("event", json).dump() + "\n");
    } else {
        rig_.write(stdout, labelled(label(), text));
    }
}

void CameraScope::failed(const Failure& failure) {
    if (!failed_) failure_ = failure;
    failed_ = true;
    rig_.write(stderr, "tsptp: " + label() + ": " + failure.message + "\n");
}

void CameraScope::addBytes(uint64_t n) {
    rig_.addBytes(n);
}

void CameraScope::finish(int exitCode) {
    if (!outputMode().json) return;
    Json line = Json::object().set("camera", identity()).set("exitCode", exitCode);
    if (failed_) {
        line.set("error", failure_.message);
    } else if (results_.size() == 1) {
        line.set("result", results_[0]);
    } else if (!results_.empty()) {
        Json all = Json::array();
        for (const Json& r : results_) all.push(r);
        line.set("results", all);
    }
    rig_.write(stdout, line.dump() + "\n");
}

Rig::CameraApp::CameraApp(App& parent, const RigCamera& camera)
    : interrupts(*parent.interrupts), app{parent.options, parent.adaptor, &interrupts} {
    Options& o = app.options;
    o.camera = camera.camera;
    o.cameras = {camera.camera};
    if (camera.ptpPort) o.ptpPort = camera.ptpPort;
    if (camera.sshPort) o.sshPort = camera.sshPort;
    // One progress line for the run stands for every camera's progress and status lines.
    o.quiet = true;
}

Rig::Rig(App& app, std::vector<RigCamera> cameras, std::string folderBase)
    : app_(app), cameras_(std::move(cameras)) {
    if (!folderBase.empty()) folders_ = std::make_unique<CameraFolders>(folderBase);
    for (size_t i = 0; i < cameras_.size(); ++i) cameras_[i].position = i;
    bar_ = !app.options.quiet && isatty(STDERR_FILENO) == 1;
}

Rig::~Rig() = default;

void Rig::write(FILE* stream, const std::string& line) {
    std::lock_guard<std::mutex> lock(outputMutex_);
    if (barShown_) {
        std::fputs("\r\033[K", stderr);
        barShown_ = false;
    }
    std::fputs(line.c_str(), stream);
    std::fflush(stream);
}

void Rig::drawProgress(bool final) {
    if (app_.options.quiet) return;
    const size_t done = done_, total = cameras_.size();
    char line[160];
    std::snprintf(line, sizeof line, "cameras %zu/%zu done, %zu failed, %s in all", done, total,
                  failedCount_.load(), formatBytes(bytes_).c_str());
    std::lock_guard<std::mutex> lock(outputMutex_);
    if (bar_) {
        std::fprintf(stderr, "\r%s\033[K%s", line, final ? "\n" : "");
        barShown_ = !final;
    } else {
        // Elsewhere a plain line every tenth of the cameras.
        const size_t tenth = total ? done * 10 / total : 10;
        if (tenth > lastTenth_ || (final && done != lastShownDone_)) {
            std::fprintf(stderr, "%s\n", line);
            lastShownDone_ = done;
        }
        lastTenth_ = tenth;
    }
    std::fflush(stderr);
}

int Rig::run(unsigned jobs, const Job& job, const std::function<void()>& skipped) {
    std::vector<int> codes(cameras_.size(), kExitOk);
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next++) < cameras_.size();) {
            if (app_.interrupts && app_.interrupts->interrupted()) {
                codes[i] = kExitInterrupted;
                ++failedCount_;
                if (skipped) skipped();
                continue;
            }
            CameraApp own(app_, cameras_[i]);
            int rc;
            {
                CameraScope scope(*this, cameras_[i]);
                rc = job(own.app);
                if (rc != kExitOk && !scope.hasFailed()) scope.failed({rc, "failed"});
                scope.finish(rc);
            }
            codes[i] = rc;
            if (rc != kExitOk) ++failedCount_;
            ++done_;
            drawProgress(false);
        }
    };
    const size_t threads = std::min<size_t>(jobs ? jobs : 1, cameras_.size());
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (std::thread& t : pool) t.join();
    drawProgress(true);

    int result = kExitOk;
    for (int rc : codes) {
        if (rc == kExitOk) continue;
        result = result == kExitOk || result == rc ? rc : kExitFailed;
    }
    if (!app_.options.quiet && result != kExitOk) {
        std::fprintf(stderr, "tsptp: %zu of %zu cameras failed\n", failedCount_.load(), cameras_.size());
    }
    return result;
}

bool namesSeveralCameras(const Options& options) {
    return !options.cameraList.empty() || options.cameras.size() > 1;
}

namespace {

// The search's cameras, their records kept until the run ends.
class SearchResult {
  public:
    explicit SearchResult(Adaptor& adaptor) : adaptor_(adaptor) {}
    ~SearchResult() {
        if (records_) adaptor_.api().ReleaseEnum(records_, static_cast<uint32_t>(count_));
    }
    bool search(const Options& o, std::vector<RigCamera>* out) {
        count_ = adaptor_.api().EnumCameraObjects(&records_, static_cast<uint8_t>(o.waitSeconds), 1,
                                                  o.logMask.value_or(0));
        if (count_ < 0) return false;
        for (int32_t i = 0; records_ && i < count_; ++i) {
            BlobAddress where = readBlobAddress(records_[i].blob, records_[i].blobSize);
            if (!where.ok) continue;
            RigCamera camera;
            camera.camera.ip = where.ip;
            camera.camera.text = dottedIp(where.ip);
            camera.camera.port = urlPort(where.location);
            if (camera.camera.port == 0) camera.camera.port = kDefaultDescriptionPort;
            camera.record = &records_[i];
            out->push_back(camera);
        }
        return true;
    }

  private:
    Adaptor& adaptor_;
    CameraObjectInfo* records_ = nullptr;
    int32_t count_ = 0;
};

// The folder a command's files go under, "" for a command that writes none.
std::string folderBaseOf(const Options& o) {
    if (o.command == "liveview" && o.servePort) return {};
    if (o.command == "get" || o.command == "capture" || o.command == "liveview" || o.command == "watch")
        return o.outDir;
    return {};
}

}  // namespace

int runOnCameras(App& app, int (*command)(App&)) {
    const Options& o = app.options;
    std::vector<RigCamera> cameras;
    SearchResult search(app.adaptor);
    if (o.cameraList == "discover") {
        status("searching for cameras for %u s...\n", o.waitSeconds);
        if (!search.search(o, &cameras)) return report({kExitUnreachable, "no network adapter to search on"});
        if (cameras.empty()) return report({kExitUnreachable, "no camera answered"});
    } else if (!o.cameraList.empty()) {
        std::ifstream in(o.cameraList, std::ios::binary);
        if (!in) return report({kExitUsage, "cannot read the camera list " + o.cameraList});
        std::ostringstream text;
        text << in.rdbuf();
        std::string error = parseCameraList(text.str(), kDefaultDescriptionPort, &cameras);
        if (!error.empty()) return report({kExitUsage, o.cameraList + ", " + error});
        if (cameras.empty()) return report({kExitUsage, o.cameraList + " names no camera"});
    } else {
        for (const Endpoint& e : o.cameras) cameras.push_back({e, 0, 0, nullptr});
    }
    const std::string base = folderBaseOf(o);
    if (!base.empty() && os::makeFolder(base, 0755) != 0 && errno != EEXIST)
        return report({kExitFailed, "cannot create the folder " + base + ": " + std::strerror(errno)});
    Rig rig(app, std::move(cameras), base);
    if (o.command == "capture" && o.sync) return runSyncCapture(rig);
    if (o.command == "liveview" && o.servePort) return runLiveViewGrid(rig);
    // Events and watches run until they are stopped: every camera at once, none waiting for another.
    if (o.command == "events" || o.command == "watch")
        return rig.run(static_cast<unsigned>(rig.cameras().size()), command);
    return rig.run(o.jobs, command);
}

}  // namespace tsptp
