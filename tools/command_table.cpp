/*
 * Holds the grammar of the command line as two constant tables, one of commands and one of
 * options, with the checks that belong to them. A command row names the option groups it takes and
 * an option row the groups it belongs to; a shared word is what allows an option on a command. An
 * option's function stores its value in Options and answers with an empty string or the text of
 * the error. A command's finish function then judges the options together and fills in defaults
 * that depend on one another, so it has to run after every option is stored.
 */
#include "tools/command_table.h"

#include <cstring>

#include "tools/cli_format.h"
#include "tools/commands.h"
#include "tools/file_template.h"
#include "tools/hook.h"

namespace tsptp {

namespace {

// "" when text is a number up to max (stored in out), else the reason in the option's words.
std::string number(const char* name, const std::string& text, uint64_t min, uint64_t max, uint64_t& out,
                   const char* what = nullptr) {
    // parseNumber holds the upper bound and the test below it the lower one: --jobs 0 parses, but
    // is under that option's minimum of 1 and so gets the error text. A caller that passes what
    // replaces the general wording with its own.
    auto v = parseNumber(text, max);
    if (!v || *v < min) {
        if (what) return std::string("option ") + name + " takes " + what;
        return std::string("option ") + name + ": '" + text + "' is not a number from " +
               std::to_string(min) + " to " + std::to_string(max);
    }
    // Written on success only. The option functions start their variable at 0 and copy it into
    // Options whatever the outcome, so after an error the field holds 0 and not the refused
    // number; the returned text is what tells the two apart.
    out = *v;
    return {};
}

// A --cameras list counts as several even if it turns out to name a single camera, because only
// its presence is looked at here. The rules for several cameras therefore apply to every use of
// --cameras.
bool severalCameras(const Options& o) {
    return !o.cameraList.empty() || o.cameras.size() > 1;
}

// Several cameras write into --out-dir DIR, one folder each; --out names the file in every folder.
std::string finishSeveral(Options& o, const std::string& defaultName) {
    // Tests outDirGiven and not outDir, since a folder may be set by default without the user
    // having named one. After success outPath is never empty: it is the user's name or
    // defaultName, which the run then uses for each camera.
    if (!o.outDirGiven) return o.command + " on several cameras writes into --out-dir DIR, one folder each";
    if (o.outPath == "-") return "--out - takes one camera; several write into --out-dir DIR";
    if (o.outPath.empty()) o.outPath = defaultName;
    return {};
}

// Needs at least one positional, as the first is read without a look at the size; the command's
// row asks for 1 to 3. The exact number depends on the action and is settled here, with the action
// word counted in: get NAME makes 2, set NAME VALUE makes 3.
std::string finishConfig(Options& o) {
    const std::string& action = o.positional[0];
    const size_t n = o.positional.size();
    if (action == "list") {
        if (n != 1) return "config list takes no further argument";
    } else if (action == "get") {
        if (n != 2) return "config get takes one NAME or CODE";
    } else if (action == "set") {
        if (n != 3) return "config set takes NAME (or CODE) and VALUE";
    } else {
        return "config takes list, get NAME or set NAME VALUE, not '" + action + "'";
    }
    return {};
}

// Settles which of the ways to deliver live view is meant, since standard output, the web page and
// PTP frames exclude one another. --url stays allowed beside --stdout and --serve, because it only
// says where the HTTP stream comes from, and is refused with --ptp, which does not read that
// stream.
std::string finishLiveView(Options& o) {
    if (o.rawJpeg && !o.toStdout) return "--raw goes with --stdout";
    if (o.toStdout) {
        // Standard output carries the pictures and nothing else.
        if (o.json) return "--stdout writes the pictures to standard output, where --json would write too";
        // One output stream can carry one camera's pictures, so a --cameras list is refused here
        // too, whatever its length.
        if (severalCameras(o)) return "--stdout streams one camera; name one";
        if (o.servePort || o.ptpLiveView || o.outDirGiven)
            return "--stdout streams the HTTP live view; --serve, --ptp and --out-dir are other ways";
    }
    if (o.ptpLiveView && (o.servePort || !o.liveViewUrl.empty()))
        return "--ptp saves frames to files; --serve and --url are for the HTTP stream";
    return {};
}

// Shared by property and control, which differ in needValue: property may come without a VALUE,
// and o.value then stays as it was, while control may not. The first positional is read unchecked,
// so the rows of both commands must keep asking for at least one.
std::string finishCode(Options& o, bool needValue) {
    auto code = parseNumber(o.positional[0], 0xFFFFFFFFu);
    if (!code) return "'" + o.positional[0] + "' is not a property or command code";
    o.code = static_cast<uint32_t>(*code);
    if (o.positional.size() > 1) {
        // The largest value that fits the chosen width: 2 bytes give (1 << 16) - 1 = 65535, so
        // 70000 is refused instead of being cut. Eight bytes need a case of their own, because
        // shifting a 64-bit number by 64 is undefined. The width comes from --size, so the options
        // must have been read before this.
        uint64_t max = o.valueBytes == 8 ? UINT64_MAX : ((uint64_t{1} << (8 * o.valueBytes)) - 1);
        auto v = parseNumber(o.positional[1], max);
        if (!v)
            return "'" + o.positional[1] + "' is not a value of " + std::to_string(o.valueBytes) + " bytes";
        o.value = *v;
    } else if (needValue) {
        return "control needs CODE and VALUE";
    }
    return {};
}

// A template the user gave is checked before any connection.
std::string finishTemplate(Options& o) {
    // No template is no error; the command's own naming applies. Otherwise only parse's error text
    // is wanted and the parsed template is dropped.
    if (o.filenameTemplate.empty()) return {};
    FileTemplate t;
    return FileTemplate::parse(o.filenameTemplate, &t);
}

// Several cameras never share a file name: their files go apart by the camera field.
std::string finishWatch(Options& o) {
    if (!o.outDirGiven) return "watch needs --out-dir DIR";
    if (severalCameras(o)) {
        // The default is set before the parse, so it passes through the same check as a template
        // of the user's. With two cameras '{seq}-{name}' is refused and '{camera}-{name}'
        // accepted. usesCamera is asked only after a parse without error, so a malformed template
        // is reported as such and not as one that lacks the field.
        if (o.filenameTemplate.empty()) o.filenameTemplate = "{camera}/{name}";
        FileTemplate t;
        std::string err = FileTemplate::parse(o.filenameTemplate, &t);
        if (err.empty() && !t.usesCamera())
            err =
                "with several cameras the file name template needs {camera}, so that no two cameras share a "
                "file";
        return err;
    }
    return finishTemplate(o);
}

// Sorts a download into three forms: every object into a folder, one picture per camera from
// several cameras, or one picture from one camera to a path. The order of the checks matters, as
// each later one relies on the forms already turned away above it.
std::string finishGet(Options& o) {
    // objectHandle is tested for being set, not for its value, so --object 0 counts as given.
    if (o.allObjects && o.objectHandle) return "get takes --object H or --all, not both";
    if (!o.allObjects && (o.newOnly || !o.filenameTemplate.empty() || !o.execWords.empty()))
        return "--new, --filename and --exec go with get --all";
    if (std::string err = finishTemplate(o); !err.empty()) return err;
    // Several cameras without --all leave the function here, so the --out checks at the end
    // concern one camera only. With --all they go on to the next block, whose rules are the same
    // for one camera and for several. The default file name tells a chosen object, by its handle
    // in hex, from the captured image.
    if (severalCameras(o) && !o.allObjects)
        return finishSeveral(o, o.objectHandle ? "object-" + hex(*o.objectHandle, 8).substr(2) : "image.jpg");
    if (o.allObjects) {
        if (!o.outPath.empty()) return "get --all writes into --out-dir DIR, not --out";
        if (!o.outDirGiven) return "get --all needs --out-dir DIR";
        return {};
    }
    if (o.outPath.empty()) return "get needs --out PATH (- for standard output)";
    if (o.outPath == "-" && o.json) return "--out - and --json would both write to standard output";
    return {};
}

// Splits capture into the folder form that runTimeLapse serves and the form with one named file
// per camera. The first is chosen by --interval, or by --out-dir without --out on a single camera;
// everything else falls through to the second, where --filename, --exec and --count have no use
// and are refused.
std::string finishCapture(Options& o) {
    if (o.compensate && !o.sync) return "--compensate goes with --sync";
    // A time-lapse, or one picture named by the template: into --out-dir over one connection.
    if (o.intervalSeconds || (o.outDirGiven && o.outPath.empty() && !severalCameras(o))) {
        // Several cameras can get here only through --interval, because the other half of the
        // condition asks for one camera.
        if (severalCameras(o) || o.sync) return "capture --interval takes one camera";
        if (!o.outDirGiven || !o.outPath.empty())
            return "capture --interval writes into --out-dir DIR, not --out";
        // One picture into a folder is run as a series of one. The count has to be set, since
        // runTimeLapse takes 0 as a series without end.
        if (!o.intervalSeconds) o.eventCount = 1;
        return finishTemplate(o);
    }
    if (!o.filenameTemplate.empty() || !o.execWords.empty())
        return "--filename and --exec go with capture --out-dir DIR";
    if (o.eventCount) return "--count goes with capture --interval";
    // Has to come before the --sync check: whatever gets past it has a single camera, and a shared
    // instant needs more than one.
    if (severalCameras(o)) return finishSeveral(o, "capture.jpg");
    if (o.sync) return "--sync releases several cameras together: name them (CAMERA..., --cameras)";
    if (o.outPath.empty()) return "capture needs --out PATH (- for standard output)";
    if (o.outPath == "-" && o.json) return "--out - and --json would both write to standard output";
    return {};
}

// Checks only the lower bound; 255 as the upper one is kept by the --wait row's own function.
std::string finishDiscover(Options& o) {
    // The search's MX value: a camera may wait up to this many seconds before it answers, so 0 is none.
    if (o.waitSeconds < 1) return "option --wait takes 1 to 255 seconds";
    return {};
}

// After the texts, each row gives whether a camera is named, its default port, the fewest and most
// further arguments, the option groups, the finish function and the run function. The finish
// functions read their first positional unchecked, so the fewest must not be lowered without
// changing them. nullptr stands where no check across options is needed. A group word is plain
// text: one misspelt here matches no option row, and the command loses those options without any
// diagnostic.
constexpr CommandSpec kCommands[] = {
    {"discover", "discover [--wait S] [--default-adapter]",
     "search the local networks (SSDP) and list the cameras", "", CameraArg::None, 0, 0, 0, "discover",
     finishDiscover, runDiscover},
    {"describe", "describe ADDRESS[:PORT]", "read one camera's description (port 64321 by default)", "",
     CameraArg::Required, kDefaultDescriptionPort, 0, 0, "", nullptr, runDescribe},
    {"info", "info CAMERA", "connect and print the device information", "", CameraArg::Required,
     kDefaultDescriptionPort, 0, 0, "connection rig", nullptr, runInfo},
    {"list", "list CAMERA [--storage ID]", "list the storages and the objects on them",
     "Prints every storage and, per object, its handle, name, size and date.\n", CameraArg::Required,
     kDefaultDescriptionPort, 0, 0, "connection list rig", nullptr, runList},
    {"get", "get CAMERA [--object H | --all] (--out PATH | --out-dir DIR) [--force]",
     "download an object, every object, or the captured image",
     "Without --object or --all it downloads the captured image. --out - writes to standard output.\n"
     "An existing file is replaced only with --force, and never anything but a regular file.\n",
     CameraArg::Required, kDefaultDescriptionPort, 0, 0, "connection download all naming hook rig", finishGet,
     runGet},
    {"capture",
     "capture CAMERA (--out PATH | --out-dir DIR [--interval S --count N]) [--timeout S] [--force]",
     "take a picture and download it",
     "Sends the release control, waits for the camera to announce the new object (ObjectAdded) and\n"
     "downloads it (the captured image where the camera names no object). On several cameras (CAMERA...,\n"
     "--cameras) it writes into --out-dir DIR; --sync connects all first and releases them at one instant.\n"
     "With --out-dir alone (one camera) the picture is named by --filename, as watch names them; with\n"
     "--interval S it takes one every S seconds over one connection, --count N of them (0: until Ctrl-C).\n",
     CameraArg::Required, kDefaultDescriptionPort, 0, 0,
     "connection download capture rig sync interval naming hook", finishCapture, runCapture},
    {"config", "config CAMERA list | get NAME | set NAME VALUE",
     "read and change the camera's settings by name",
     "NAME is a name of the property table (see `tsptp config CAMERA list`) or a raw code such as\n"
     "0xD2FF; VALUE is a choice's label or a number. Raw codes read as bytes and set with --size.\n",
     CameraArg::Required, kDefaultDescriptionPort, 1, 3, "connection value rig", finishConfig, runConfig},
    {"property", "property CAMERA CODE [VALUE] [--size N]", "read a property by its code, or set it", "",
     CameraArg::Required, kDefaultDescriptionPort, 1, 2, "connection value",
     [](Options& o) { return finishCode(o, false); }, runProperty},
    {"control", "control CAMERA CODE VALUE [--size N]", "send a control command", "", CameraArg::Required,
     kDefaultDescriptionPort, 2, 2, "connection value", [](Options& o) { return finishCode(o, true); },
     runControl},
    {"events", "events CAMERA [--for S] [--count N]", "print camera events until Ctrl-C",
     "With --json every event is one JSON object on a line of its own.\n", CameraArg::Required,
     kDefaultDescriptionPort, 0, 0, "connection events rig", nullptr, runEvents},
    {"liveview", "liveview CAMERA [--frames N] [--out-dir DIR] [--force] [--url URL] [--ptp] [--serve PORT]",
     "save live-view frames to files, or show them in a browser",
     "Frames come from the camera's HTTP live-view stream (--url, default http://CAMERA/liveview), or with\n"
     "--ptp from the PTP live-view operation. Each picture is saved as DIR/liveview-NNNN.jpg; existing "
     "files\n"
     "are replaced only with --force. --serve PORT shows the stream on http://127.0.0.1:PORT/ (--bind\n"
     "ADDRESS for another address) until Ctrl-C, or for --frames N frames when given. --stdout writes\n"
     "them to standard output as multipart/x-mixed-replace (--raw: JPEG after JPEG) for ffmpeg and the\n"
     "like, status lines staying on standard error. With several cameras (CAMERA..., --cameras) --serve\n"
     "shows every camera's picture in one grid page; {address} in --url stands for each camera's address.\n",
     CameraArg::Required, kDefaultDescriptionPort, 0, 0, "connection liveview rig", finishLiveView,
     runLiveView},
    {"watch",
     "watch CAMERA... --out-dir DIR [--filename T] [--exec CMD] [--skip-existing] [--count N] [--for S]",
     "download every picture the camera takes, as it takes it",
     "Keeps one connection open: first downloads what the camera holds that the folder's registry of\n"
     "downloads lacks (--skip-existing leaves what it held when the watch began), then every new object\n"
     "the camera announces. Runs until Ctrl-C, --for S seconds or --count N downloads, and reconnects\n"
     "when the camera goes away. Files are named by --filename (default {name}, on several cameras, all\n"
     "watched at once, {camera}/{name}); nothing is replaced\n"
     "without --force, and two pictures of the same name get numbered names.\n"
     "Template fields: {camera} (<name>-<serial>), {name}, {stem}, {ext}, {seq} or {seq:WIDTH}, and\n"
     "{captured:FORMAT} or {downloaded:FORMAT} (strftime); '/' makes subfolders of DIR.\n"
     "--exec 'PROGRAM ARG...' runs once per file, its path in place of {} (else appended); it is\n"
     "split into words by quotes and backslashes only and never run through a shell.\n",
     CameraArg::Required, kDefaultDescriptionPort, 0, 0, "connection rig watch events naming hook",
     finishWatch, runWatch},
    {"fingerprint", "fingerprint ADDRESS[:SSHPORT]", "the camera's SSH host-key fingerprint (port 22)", "",
     CameraArg::Required, kDefaultSshPort, 0, 0, "", nullptr, runFingerprint},
    {"demo", "demo [CAMERA]", "the whole path against an emulated camera (or CAMERA)", "",
     CameraArg::Optional, kDefaultDescriptionPort, 0, 0, "connection download demo", nullptr, runDemo},
};

// A nullptr placeholder marks a flag, whose function ignores the text it is handed. No function
// reads another option's field, so options may come in any order; a rule that joins two of them
// belongs in a finish function. An option given twice overwrites its first value. The lambdas
// capture nothing, which lets them become plain function pointers in a constexpr table.
constexpr OptionSpec kOptions[] = {
    {"--help", nullptr, "common", "this command's help",
     [](Options& o, const std::string&) {
         o.help = true;
         return std::string();
     }},
    {"--json", nullptr, "common", "results as JSON on standard output",
     [](Options& o, const std::string&) {
         o.json = true;
         return std::string();
     }},
    {"--quiet", nullptr, "common", "no progress or status lines; results and errors only",
     [](Options& o, const std::string&) {
         o.quiet = true;
         return std::string();
     }},
    {"--adaptor", "PATH", "common", "the adaptor library (default: found beside this program's build)",
     [](Options& o, const std::string& v) {
         o.adaptorPath = v;
         return v.empty() ? std::string("option --adaptor needs a path") : std::string();
     }},
    {"--log-mask", "MASK", "common", "show the adaptor's log lines of these categories (e.g. 0x3000)",
     [](Options& o, const std::string& v) {
         uint64_t n = 0;
         // The bound is the largest 32-bit number, so the cast below loses nothing. The other rows
         // keep to the same rule: their maximum always fits the field they fill.
         std::string err = number("--log-mask", v, 0, 0xFFFFFFFFu, n);
         o.logMask = static_cast<uint32_t>(n);
         return err;
     }},
    {"--mode", "0|1|2", "connection", "remote, media-server or contents-transfer connection (default 0)",
     [](Options& o, const std::string& v) {
         uint64_t n = 0;
         std::string err = number("--mode", v, 0, 2, n, "0, 1 or 2");
         o.mode = static_cast<uint32_t>(n);
         return err;
     }},
    {"--pairing-wait", nullptr, "connection", "wait up to 180 s for the user to confirm the pairing",
     [](Options& o, const std::string&) {
         o.pairingWait = true;
         return std::string();
     }},
    {"--ptp-port", "PORT", "connection", "PTP/IP port of the camera (default 15740)",
     [](Options& o, const std::string& v) {
         uint64_t n = 0;
         // The limit is what keeps the 16-bit cast honest: 70000 is refused here, where the cast
         // alone would have turned it into 4464.
         std::string err = number("--ptp-port", v, 1, 65535, n, "1-65535");
         o.ptpPort = static_cast<uint16_t>(n);
         return err;
     }},
    {"--ssh-user", "USER", "connection",
     "connect through SSH: the host key by --fingerprint or known_cameras, the password from "
     "TSPTP_SSH_PASSWORD "
     "or a prompt",
     [](Options& o, const std::string& v) {
         o.sshUser = v;
         return std::string();
     }},
    {"--fingerprint", "F", "connection", "the camera's SSH host-key fingerprint, as `fingerprint` prints it",
     [](Options& o, const std::string& v) {
         o.fingerprint = v;
         return std::string();
     }},
    {"--accept-new", nullptr, "connection",
     "SSH without --fingerprint: accept and remember a camera's first host key without asking",
     [](Options& o, const std::string&) {
         o.acceptNew = true;
         return std::string();
     }},
    {"--ssh-port", "PORT", "connection", "SSH port of the camera (default 22)",
     [](Options& o, const std::string& v) {
         uint64_t n = 0;
         std::string err = number("--ssh-port", v, 1, 65535, n, "1-65535");
         o.sshPort = static_cast<uint16_t>(n);
         return err;
     }},
    {"--port-base", "N", "connection", "first local port of the SSH forwarding",
     [](Options& o, const std::string& v) {
         uint64_t n = 0;
         // Unlike the other port options, this one accepts 0.
         std::string err = number("--port-base", v, 0, 65535, n);
         o.portBase = static_cast<uint16_t>(n);
         return err;
     }},
    {"--cameras", "FILE|discover", "rig",
     "the cameras of a file (ADDRESS[:PORT] [--ptp-port P] [--ssh-port P] a line), or the search's",
     [](Options& o, const std::string& v) {
         // Only stored here: the file is not opened and the search not started, so a bad list is
         // not noticed by this function. A non-empty value is enough for severalCameras.
         o.cameraList = v;
         return v.empty() ? std::string("option --cameras needs a file or discover") : std::string();
     }},
    {"--jobs", "N", "rig", "cameras at a time (default 16)",
     [](Options& o, const std::string& v) {
         uint64_t n = 0;
         // At least 1, because runSyncCapture uses the number as the starting count of its
         // semaphores: with 0 no camera's thread could ever get past acquire.
         std::string err = number("--jobs", v, 1, 1024, n, "1 to 1024");
         o.jobs = static_cast<uint32_t>(n);
         return err;
     }},
    {"--sync", nullptr, "sync", "connect every camera first, then release them all at one instant",
     [](Options& o, const std::string&) {
         o.sync = true;
         return std::string();
     }},
    {"--compensate", nullptr, "sync", "with --sync: release far cameras earlier by half their round trip",
     [](Options& o, const std::string&) {
         o.compensate = true;
         return std::string();
     }},
    {"--discover-wait", "S", "rig", "with --cameras discover: the search's MX, 1-255 seconds (default 3)",
     [](Options& o, const std::string& v) {
         uint64_t n = 0;
         // Fills the same field as --wait, and waitGiven as well, which --wait leaves alone. The
         // two rows do not meet on one command line: no command lists both the rig and the
         // discover group.
         std::string err = number("--discover-wait", v, 1, 255, n, "1 to 255 seconds");
         o.waitSeconds = static_cast<uint32_t>(n);
         o.waitGiven = true;
         return err;
     }},
    {"--wait", "S", "discover", "seconds a camera may take to answer (the search's MX, 1-255; default 3)",
     [](Options& o, const std::string& v) {
         uint64_t n = 0;
         std::string err = number("--wait", v, 1, 255, n, "1 to 255 seconds");
         o.waitSeconds = static_cast<uint32_t>(n);
         return err;
     }},
    {"--default-adapter", nullptr, "discover", "one search on the system's default interface only",
     [](Options& o, const std::string&) {
         o.allAdapters = false;
         return std::string();
     }},
    {"--storage", "ID", "list", "only this storage",
     [](Options& o, const std::string& v) {
         uint64_t n = 0;
         std::string err = number("--storage", v, 0, 0xFFFFFFFFu, n);
         o.storage = static_cast<uint32_t>(n);
         return err;
     }},
    {"--out", "PATH", "download", "the file to write (- for standard output)",
     [](Options& o, const std::string& v) {
         o.outPath = v;
         return v.empty() ? std::string("option --out needs a file name") : std::string();
     }},
    {"--object", "H", "download", "the object's handle, as `list` shows it",
     [](Options& o, const std::string& v) {
         uint64_t n = 0;
         std::string err = number("--object", v, 0, 0xFFFFFFFFu, n);
         // The assignment marks the handle as set, which finishGet relies on to tell --object 0
         // from no --object.
         o.objectHandle = static_cast<uint32_t>(n);
         return err;
     }},
    {"--all", nullptr, "download", "every object, into --out-dir",
     [](Options& o, const std::string&) {
         o.allObjects = true;
         return std::string();
     }},
    {"--force", nullptr, "download liveview watch", "replace an existing regular file",
     [](Options& o, const std::string&) {
         o.force = true;
         return std::string();
     }},
    {"--chunk", "BYTES", "download watch", "bytes per partial read (default 1048576)",
     [](Options& o, const std::string& v) {
         uint64_t n = 0;
         // 64u << 20 is 67108864, the number in the message; change both together.
         std::string err = number("--chunk", v, 1, 64u << 20, n, "1 to 67108864 bytes");
         o.chunkSize = static_cast<uint32_t>(n);
         return err;
     }},
    {"--progress", nullptr, "download watch", "always draw the progress bar",
     [](Options& o, const std::string&) {
         // Writes the same field as --no-progress, so where both are given the later one counts.
         o.progressBar = true;
         return std::string();
     }},
    {"--no-progress", nullptr, "download watch", "never draw the progress bar (default: on a terminal)",
     [](Options& o, const std::string&) {
         o.progressBar = false;
         return std::string();
     }},
    {"--timeout", "S", "capture", "seconds to wait for the new picture (default 30)",
     [](Options& o, const std::string& v) {
         uint64_t n = 0;
         std::string err = number("--timeout", v, 1, 3600, n, "1 to 3600 seconds");
         o.timeoutSeconds = static_cast<uint32_t>(n);
         return err;
     }},
    {"--size", "1|2|4|8", "value", "bytes of a raw VALUE (default 2)",
     [](Options& o, const std::string& v) {
         uint64_t n = 0;
         // The range alone would let sizes such as 3 through; the dataTypeForBytes test after it
         // turns away those that have no data type. finishCode shifts by eight times this number
         // and depends on it staying at 8 or less.
         std::string err = number("--size", v, 1, 8, n, "1, 2, 4 or 8");
         if (err.empty() && dataTypeForBytes(static_cast<uint32_t>(n)) == 0)
             err = "option --size takes 1, 2, 4 or 8";
         o.valueBytes = static_cast<uint32_t>(n);
         o.sizeGiven = true;
         return err;
     }},
    {"--show", "N", "value", "bytes of a raw value to print (default: up to the last non-zero)",
     [](Options& o, const std::string& v) {
         uint64_t n = 0;
         std::string err = number("--show", v, 1, 1u << 20, n, "1 to 1048576");
         o.readCapacity = static_cast<uint32_t>(n);
         return err;
     }},
    {"--for", "S", "events", "stop after S seconds",
     [](Options& o, const std::string& v) {
         uint64_t n = 0;
         // 0 is accepted and means no time limit: watch looks at its deadline only when the number
         // is not zero.
         std::string err = number("--for", v, 0, 86400, n, "0 to 86400 seconds");
         o.eventSeconds = static_cast<uint32_t>(n);
         return err;
     }},
    {"--count", "N", "events interval", "stop after N events (watch: N downloaded pictures per camera)",
     [](Options& o, const std::string& v) {
         uint64_t n = 0;
         // 0 is accepted and means no limit, for the time-lapse loop as for watch. It also passes
         // finishCapture without --interval, where any other count is refused.
         std::string err = number("--count", v, 0, 0xFFFFFFFFu, n);
         o.eventCount = static_cast<uint32_t>(n);
         return err;
     }},
    {"--frames", "N", "liveview", "frames to save (default 10)",
     [](Options& o, const std::string& v) {
         uint64_t n = 0;
         std::string err = number("--frames", v, 1, 100000, n, "1 to 100000");
         o.frames = static_cast<uint32_t>(n);
         // Kept apart from the number, since --serve stops after N frames only when the user asked
         // for them; the default of 10 must not end it.
         o.framesGiven = true;
         return err;
     }},
    {"--url", "URL", "liveview",
     "the camera's live-view URL (default http://CAMERA/liveview; {address}: the camera's)",
     [](Options& o, const std::string& v) {
         o.liveViewUrl = v;
         return v.empty() ? std::string("option --url needs the live-view URL") : std::string();
     }},
    {"--ptp", nullptr, "liveview", "live view through the PTP operation instead of the HTTP stream",
     [](Options& o, const std::string&) {
         o.ptpLiveView = true;
         return std::string();
     }},
    {"--stdout", nullptr, "liveview",
     "the pictures on standard output as a multipart JPEG stream (until Ctrl-C)",
     [](Options& o, const std::string&) {
         o.toStdout = true;
         return std::string();
     }},
    {"--raw", nullptr, "liveview", "with --stdout: the JPEG pictures one after another, nothing between",
     [](Options& o, const std::string&) {
         o.rawJpeg = true;
         return std::string();
     }},
    {"--serve", "PORT", "liveview", "show the live picture on a local web page at this port",
     [](Options& o, const std::string& v) {
         uint64_t n = 0;
         std::string err = number("--serve", v, 1, 65535, n, "a port from 1 to 65535");
         o.servePort = static_cast<uint16_t>(n);
         return err;
     }},
    {"--bind", "ADDRESS", "liveview", "the address --serve listens on (default 127.0.0.1)",
     [](Options& o, const std::string& v) {
         o.serveAddress = v;
         return parseEndpoint(v) ? std::string() : std::string("option --bind takes an IPv4 address");
     }},
    {"--out-dir", "DIR", "download liveview demo watch", "the folder for the files (demo, liveview: ./out)",
     [](Options& o, const std::string& v) {
         o.outDir = v;
         // The finish functions ask for this flag and not for the folder, because some commands
         // have a default folder and the text alone would not show whether the user chose one.
         o.outDirGiven = true;
         return v.empty() ? std::string("option --out-dir needs a folder") : std::string();
     }},
    {"--filename", "TEMPLATE", "naming",
     "file names inside --out-dir, e.g. '{captured:%Y-%m-%d}/{seq:4}-{name}'",
     [](Options& o, const std::string& v) {
         o.filenameTemplate = v;
         return v.empty() ? std::string("option --filename needs a template") : std::string();
     }},
    {"--interval", "S", "interval", "capture: one picture every S seconds (a time-lapse into --out-dir)",
     [](Options& o, const std::string& v) {
         uint64_t n = 0;
         // The minimum of 1 leaves 0 free to mean that no interval was given, which is how
         // finishCapture tells a series from a single picture.
         std::string err = number("--interval", v, 1, 86400, n, "1 to 86400 seconds");
         o.intervalSeconds = static_cast<uint32_t>(n);
         return err;
     }},
    {"--skip-existing", nullptr, "watch", "leave the objects the camera held when the watch began",
     [](Options& o, const std::string&) {
         o.skipExisting = true;
         return std::string();
     }},
    {"--new", nullptr, "all", "only the objects the folder's registry of downloads lacks",
     [](Options& o, const std::string&) {
         o.newOnly = true;
         return std::string();
     }},
    {"--exec", "'PROGRAM ARG...'", "hook", "run this per downloaded file, its path at {} or appended",
     [](Options& o, const std::string& v) {
         std::string err;
         // The words are moved into Options only when the split succeeded; otherwise execWords
         // keeps what it had and the error text goes back to the caller.
         auto words = splitCommandWords(v, &err);
         if (words) o.execWords = std::move(*words);
         return err;
     }},
    {"--exec-timeout", "S", "hook", "seconds a hook may run before it is stopped (default 60)",
     [](Options& o, const std::string& v) {
         uint64_t n = 0;
         std::string err = number("--exec-timeout", v, 1, 86400, n, "1 to 86400 seconds");
         o.execTimeoutSeconds = static_cast<uint32_t>(n);
         return err;
     }},
    {"--image-size", "BYTES", "demo", "serve a generated object of this size instead of the picture",
     [](Options& o, const std::string& v) {
         uint64_t n = 0;
         std::string err = number("--image-size", v, 1, 0xFFFFFFFFu, n, "1 to 4294967295 bytes");
         o.demoImageBytes = n;
         return err;
     }},
};

// Looks for one whole word in a list separated by spaces. An empty list, as describe has, matches
// nothing.
bool inGroups(const char* groups, const char* group) {
    const size_t n = std::strlen(group);
    for (const char* p = groups; *p;) {
        while (*p == ' ') ++p;
        const char* end = p;
        while (*end && *end != ' ') ++end;
        // The lengths must agree as well, since strncmp compares only the first n characters:
        // without that test the word live would match liveview.
        if (static_cast<size_t>(end - p) == n && std::strncmp(p, group, n) == 0) return true;
        p = end;
    }
    return false;
}

}  // namespace

// The span points at the constant array itself, so it and pointers to its rows stay valid as long
// as the program runs.
std::span<const CommandSpec> commandTable() {
    return kCommands;
}

std::span<const OptionSpec> optionTable() {
    return kOptions;
}

// Compares the full name, case included, so an abbreviation is not found. The result is nullptr
// for an unknown name and must be tested before use; otherwise it points into the table and is not
// to be freed.
const CommandSpec* findCommand(const std::string& name) {
    for (const CommandSpec& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

// Answers from the command's row alone. The group common is listed in no row, so asking for it
// gives false, although commandTakes allows those options everywhere.
bool commandTakesGroup(const CommandSpec& command, const char* group) {
    return inGroups(command.optionGroups, group);
}

// True when the option's and the command's group lists share a word. For capture, --force
// (download liveview watch) matches at its first word; for liveview the first fails and the second
// matches; list has none of the three and does not take it.
bool commandTakes(const CommandSpec& command, const OptionSpec& option) {
    // Compared with the whole text, so common has to stand alone in an option's row; beside
    // another group it would be looked up like any other word and not be found.
    if (std::strcmp(option.group, "common") == 0) return true;
    // An option row may name several groups; any one of them the command takes will do.
    const char* p = option.group;
    while (*p) {
        while (*p == ' ') ++p;
        const char* end = p;
        while (*end && *end != ' ') ++end;
        // Copied out because inGroups measures its word with strlen and needs it to end in a zero.
        // Spaces at the end of a row leave an empty word, which the next line skips.
        std::string one(p, end);
        if (!one.empty() && inGroups(command.optionGroups, one.c_str())) return true;
        p = end;
    }
    return false;
}

}  // namespace tsptp
