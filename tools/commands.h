// The commands of tsptp, each run against the loaded adaptor, and what they share: the output rules
// (results on stdout as text or JSON, status lines on stderr unless --quiet), Ctrl-C, the connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tools/cli_args.h"
#include "tools/interrupt.h"
#include "tools/json.h"
#include "tools/session.h"

namespace tsptp {

struct App {
    Options options;
    Adaptor& adaptor;
    Interrupts* interrupts = nullptr;
};

// How results and failures are printed; set once by runProgram from the options.
struct OutputMode {
    bool json = false;
    bool quiet = false;
};
OutputMode& outputMode();

// Prints "tsptp: MESSAGE" on stderr (and, with --json, {"error": ..., "exitCode": ...} on stdout) and
// returns the failure's exit status.
int report(const Failure& failure);
// A status line on stderr, unless --quiet.
void status(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The result: the JSON document with --json, else the text; both on stdout.
void printResult(const Json& json, const std::string& text);
// Text on stdout that is not the result (the saved files, the frames), whatever the output mode.
void printText(const std::string& text);
// One item of a stream of results (events): a JSON object a line with --json, else the text line.
void printStreamed(const Json& json, const std::string& text);
// Bytes that arrived from a camera, for the progress of a run over several cameras.
void countBytes(uint64_t n);

bool interrupted(const App& app);

// A camera record as discover and describe print it with --json.
Json recordJson(const vantor_kestrel::CameraObjectInfo& record);

// Runs the connection's cancel while the guard lives, so Ctrl-C reaches a running call.
class CancelOnInterrupt {
  public:
    CancelOnInterrupt(App& app, Connection& connection);
    ~CancelOnInterrupt();

  private:
    App& app_;
};

// Searches and description reads hold nothing to release: Ctrl-C ends them at once.
class LeaveOnInterrupt {
  public:
    explicit LeaveOnInterrupt(App& app);
    ~LeaveOnInterrupt();

  private:
    App& app_;
};

int runDiscover(App& app);
int runDescribe(App& app);
int runInfo(App& app);
int runList(App& app);
int runGet(App& app);
int runCapture(App& app);
int runConfig(App& app);
int runProperty(App& app);
int runControl(App& app);
int runEvents(App& app);
int runLiveView(App& app);
int runWatch(App& app);
// capture --out-dir: pictures over one connection, named and recorded as watch does them.
int runTimeLapse(App& app);
int runFingerprint(App& app);
int runDemo(App& app);

// Connects to app.options.camera (through record when given), Ctrl-C cancelling the attempt.
bool openConnection(App& app, Connection& connection, Failure* failure,
                    vantor_kestrel::CameraObjectInfo* record = nullptr);

// Connects to app.options.camera, runs body with Ctrl-C cancelling its calls, releases the connection;
// the body's exit status (or the connect failure's).
int withConnection(App& app, const std::function<int(Connection&)>& body);

// The steps below run on an open connection; demo reuses them.
int showDeviceInfo(Connection& connection);
// Downloads the captured image to path ("-": stdout); sets *bytes to the size written.
int downloadImage(App& app, Connection& connection, const std::string& path, uint64_t* bytes);
// list's table of every storage and its objects.
int printStorages(App& app, Connection& connection);
// A setting by name or code (config get / config set).
int configGetByName(App& app, Connection& connection, const std::string& name);
int configSetByName(App& app, Connection& connection, const std::string& name, const std::string& value);
// The steps of a capture that a run over several cameras changes: how the release goes out (default:
// sendRelease at once) and what brackets the download.
struct CaptureSteps {
    std::function<uint32_t(vantor_kestrel::IDeviceConnection*)> release;
    std::function<void()> beforeDownload, afterDownload;
};
// Release control, the wait for ObjectAdded, the download of the new picture to path.
int captureTo(App& app, Connection& connection, const std::string& path, const CaptureSteps& steps = {});
// The release control (take a picture); a host result code.
uint32_t sendRelease(vantor_kestrel::IDeviceConnection* dev);
// How printEvents ended when the caller handles a lost camera itself.
struct EventsEnd {
    bool lost = false;  // the camera stopped answering, or the network to it went down
    uint32_t seen = 0;
};
// Prints events until interrupted, the time is up (seconds, 0: no limit) or count arrived (0: no limit).
// onListening runs once the callback is registered. With end, a lost camera is left to the caller;
// without, it is reported as a failure.
int printEvents(App& app, Connection& connection, uint32_t seconds, uint32_t count,
                const std::function<void()>& onListening = {}, EventsEnd* end = nullptr);

// Events arrive on the adaptor's event thread; the callback only queues them. The queue lives as long
// as the process: a callback may still be running on that thread when the host stops listening.
class EventQueue {
  public:
    struct Event {
        uint16_t code;
        uint32_t p1, p2, p3;
    };
    static EventQueue& shared();
    // The queue of the camera this thread runs for: its own when several run at once, else shared().
    static EventQueue& forThisCamera();
    static void callback(uint64_t context, uint16_t code, uint32_t p1, uint32_t p2, uint32_t p3);
    void clear();
    // Waits up to d for an event.
    bool pop(Event* out, std::chrono::milliseconds d);

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Event> events_;
};

// "12:03:04.567" now, local time.
std::string localTime();
int terminalWidth();

// The whole program: parse, load the adaptor, run the command.
int runProgram(const std::vector<std::string>& args);

}  // namespace tsptp
