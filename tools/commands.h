// The verbs of tsptp, each run against the loaded adaptor.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tools/cli_args.h"
#include "tools/interrupt.h"
#include "tools/session.h"

namespace tsptp {

struct App {
    Options options;
    Adaptor adaptor;
    Interrupts* interrupts = nullptr;
};

// Prints "tsptp: MESSAGE" on stderr and returns the failure's exit status.
int report(const Failure& failure);

int runDiscover(App& app);
int runDescribe(App& app);
int runInfo(App& app);
int runGet(App& app);
int runProperty(App& app);
int runControl(App& app);
int runEvents(App& app);
int runLiveView(App& app);
int runFingerprint(App& app);
int runDemo(App& app);

// Connects to app.options.camera (through record when given), Ctrl-C cancelling the attempt.
bool openConnection(App& app, Connection& connection, Failure* failure,
                    vantor_kestrel::CameraObjectInfo* record = nullptr);

// The steps below run on an open connection; demo reuses them.
int showDeviceInfo(Connection& connection);
// Downloads the captured image to path; sets *bytes to the size written.
int downloadImage(App& app, Connection& connection, const std::string& path, uint64_t* bytes);
// Prints events until interrupted, the time is up (seconds, 0: no limit) or count arrived (0: no limit).
// onListening runs once the callback is registered.
int printEvents(App& app, Connection& connection, uint32_t seconds, uint32_t count,
                const std::function<void()>& onListening = {});

// The whole program: parse, load the adaptor, run the verb.
int runProgram(const std::vector<std::string>& args);

}  // namespace tsptp
