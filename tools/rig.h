// Several cameras from one command line: the camera list (CAMERA repeated, --cameras FILE, --cameras
// discover), a runner that takes the list and one job per camera and runs the jobs --jobs at a time, the
// output of each camera named by it, and the folder DIR/<name>-<serial> that each camera's files go to.
// A camera that fails never stops the others.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tools/cli_args.h"
#include "tools/commands.h"
#include "tools/json.h"

namespace tsptp {

// One camera of a rig: where its description server is, and the ports its line gave.
struct RigCamera {
    Endpoint camera;
    uint16_t ptpPort = 0;  // 0: --ptp-port, else the record's
    uint16_t sshPort = 0;  // 0: --ssh-port, else the record's
    // The search's record, when the camera came from --cameras discover (owned by the list).
    vantor_kestrel::CameraObjectInfo* record = nullptr;
    size_t position = 0;  // in the rig's list, from 0
};

// A camera list as a file holds it: one camera a line, `ADDRESS[:PORT] [--ptp-port P] [--ssh-port P]`;
// blank lines and lines starting with '#' are skipped. Returns "" or "line N: why" for the first bad line.
std::string parseCameraList(const std::string& text, uint16_t defaultPort, std::vector<RigCamera>* out);

// The folders of one run, DIR/<name>-<serial> (cameraFolderName): made when missing, never the same one for
// two cameras (a second camera of the same name and serial gets "-2" and so on).
class CameraFolders {
  public:
    explicit CameraFolders(std::string base) : base_(std::move(base)) {}
    // The camera's folder, made; false with *error set.
    bool claim(const std::string& name, const std::string& serial, std::string* path, std::string* error);

  private:
    std::string base_;
    std::mutex mutex_;
    std::set<std::string> taken_;
};

class Rig;

// The camera a job runs for, current on the job's thread: the commands' output goes through it, named
// by the camera, and their connection tells it the camera's name and serial number.
class CameraScope {
  public:
    CameraScope(Rig& rig, const RigCamera& camera);
    ~CameraScope();
    CameraScope(const CameraScope&) = delete;
    CameraScope& operator=(const CameraScope&) = delete;

    // Null on a thread that runs no camera of a rig.
    static CameraScope* current();

    const RigCamera& camera() const { return camera_; }
    // "TS Camera 2 (127.0.0.2:64321)", or the address alone until the camera is known.
    std::string label() const;
    // {"address", "name", "serial"} of the camera.
    Json identity() const;

    // Once connected: learns the name and serial and, when the run writes files, claims the camera's
    // folder (into *folder). False with failure set.
    bool connected(Connection& connection, std::string* folder, Failure* failure);

    // Output of the commands.
    void result(const Json& json, const std::string& text);
    void text(const std::string& text);
    void streamed(const Json& json, const std::string& text);
    void failed(const Failure& failure);
    void addBytes(uint64_t n);

    bool hasFailed() const { return failed_; }
    const Failure& failure() const { return failure_; }
    // The camera's own events, which live until the scope ends (after the connection is released).
    EventQueue& events() { return events_; }
    // Writes the camera's closing JSON line (its results, or its failure).
    void finish(int exitCode);

  private:
    Rig& rig_;
    RigCamera camera_;
    std::string name_, serial_;
    std::vector<Json> results_;
    Failure failure_;
    bool failed_ = false;
    EventQueue events_;
    CameraScope* previous_;
};

// Runs one job per camera, jobs at a time. The job gets an App of its own (the camera in its options,
// Ctrl-C reaching its calls) and runs on a thread where CameraScope::current() is its camera.
class Rig {
  public:
    using Job = std::function<int(App& cameraApp)>;

    // folderBase: the DIR files go to, "" when the command writes none.
    Rig(App& app, std::vector<RigCamera> cameras, std::string folderBase);
    ~Rig();

    // Runs job for every camera and returns 0 when all succeeded, else the failures' common exit status
    // (1 when they differ). After Ctrl-C the cameras not yet started are skipped (skipped runs for each).
    int run(unsigned jobs, const Job& job, const std::function<void()>& skipped = {});

    // What the commands share across cameras.
    const std::vector<RigCamera>& cameras() const { return cameras_; }
    CameraFolders* folders() { return folders_.get(); }
    App& app() { return app_; }
    // One line on stdout or stderr, whole, the progress line kept below it.
    void write(FILE* stream, const std::string& line);
    void addBytes(uint64_t n) { bytes_ += n; }

    // A camera's App: its options, the shared adaptor, its share of Ctrl-C.
    struct CameraApp {
        Interrupts interrupts;
        App app;
        CameraApp(App& parent, const RigCamera& camera);
    };

  private:
    void drawProgress(bool final);

    App& app_;
    std::vector<RigCamera> cameras_;
    std::unique_ptr<CameraFolders> folders_;
    std::mutex outputMutex_;
    std::atomic<uint64_t> bytes_{0};
    std::atomic<size_t> done_{0}, failedCount_{0};
    bool bar_ = false;
    bool barShown_ = false;
    size_t lastTenth_ = 0;
    size_t lastShownDone_ = 0;
};

// The connecting commands on several cameras: the list from the command line (CAMERA repeated,
// --cameras FILE or discover), the command once per camera. Refuses a bad list before any connection.
int runOnCameras(App& app, int (*command)(App&));

// Whether the command line names several cameras (and so runs through runOnCameras).
bool namesSeveralCameras(const Options& options);

// capture --sync (tools/cmd_sync.cpp).
int runSyncCapture(Rig& rig);

// liveview --serve: every camera at once on one page (tools/cmd_liveview.cpp).
int runLiveViewGrid(Rig& rig);

}  // namespace tsptp
