// `tsptp get` and `tsptp capture`: downloads of the captured image (partial image reads) and of objects
// (the contents slots), written through OutputFile so nothing but a regular file is ever replaced.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>

#include "tools/os.h"
#include "tools/commands.h"
#include "tools/download.h"
#include "tools/objects.h"
#include "tools/output_file.h"
#include "facts/property_table.h"
#include "tools/tether.h"
#include "tools/rig.h"
#include "ts_ptp_ip/result_codes.h"

namespace tsptp {

using namespace vantor_kestrel;
using Clock = std::chrono::steady_clock;

namespace {

// contentsReader picks one of these two operations, by what the camera lists.
constexpr uint16_t kOpGetContentsBody = 0x9211;
constexpr uint16_t kOpGetContentsData = 0x923D;
constexpr uint16_t kFormatAssociation = 0x3001;  // a folder
constexpr uint16_t kEventObjectAdded = 0x4002;
// captureTo treats this handle like 0: the picture is fetched through GetImageInfo and
// GetImagePart, not as an object.
constexpr uint32_t kHandleCaptured = 0xFFFFC001;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The bar on a terminal, plain lines every tenth elsewhere; nothing with --quiet.
class ProgressPrinter {
  public:
    // An explicit progressBar option wins; without one the bar is used only when stderr is a
    // terminal.
    ProgressPrinter(const Options& o, uint64_t total)
        : total_(total), quiet_(o.quiet), bar_(o.progressBar.value_or(isatty(STDERR_FILENO) == 1)) {}
    void update(uint64_t done, double seconds) {
        // transfer passes a total of 0 for an unknown size or when progress is not wanted.
        // Returning here also keeps the division below from dividing by zero.
        if (quiet_ || total_ == 0) return;
        Progress p{done, total_, seconds};
        if (bar_) {
            auto now = Clock::now();
            // Redrawn at most ten times a second, but the last update is drawn regardless so the
            // bar ends full. The carriage return goes back over the old bar, the escape sequence
            // clears what a shorter one leaves, and one column less than the terminal keeps it
            // from wrapping.
            if (now - lastDraw_ >= std::chrono::milliseconds(100) || done == total_) {
                std::fprintf(stderr, "\r%s\033[K", progressBar(p, terminalWidth() - 1).c_str());
                lastDraw_ = now;
                drawn_ = true;
            }
        } else {
            // Integer division: 350 of 1000 bytes gives 3. A chunk that crosses several tenths
            // prints one line, and nothing is printed below the first tenth unless the transfer is
            // done.
            int tenth = static_cast<int>(done * 10 / total_);
            if (tenth > lastTenth_ || done == total_) {
                std::fprintf(stderr, "%s\n", progressLine(p).c_str());
                lastTenth_ = tenth;
            }
        }
    }
    // Ends the bar's line on failed transfers as well, so the error message that follows starts on
    // a line of its own.
    ~ProgressPrinter() {
        if (drawn_) std::fputc('\n', stderr);
    }

  private:
    uint64_t total_;
    bool quiet_, bar_;
    bool drawn_ = false;
    // Set a second back so that the first update draws at once.
    Clock::time_point lastDraw_ = Clock::now() - std::chrono::seconds(1);
    int lastTenth_ = 0;
};

}  // namespace

// Copies from read to out chunk by chunk and commits at the end. With a chunk of 1000 and a total
// of 2500 it asks for 1000, 1000 and 500 bytes; a total of 0 means the size is unknown and reading
// goes on until a short chunk. On failure it returns before a successful commit, with *done
// unchanged.
bool transfer(App& app, const std::string& what, uint64_t total, const ChunkReader& read, OutputFile& out,
              Download* done, Failure* failure, bool showProgress) {
    const uint32_t chunk = app.options.chunkSize;
    // Large enough for any want below: a known total under one chunk needs only that many bytes.
    std::vector<uint8_t> buffer(total ? std::min<uint64_t>(chunk, total) : chunk);
    ProgressPrinter progress(app.options, showProgress ? total : 0);
    const auto start = Clock::now();
    uint64_t at = 0;
    while (total == 0 || at < total) {
        const uint32_t want = static_cast<uint32_t>(total ? std::min<uint64_t>(chunk, total - at) : chunk);
        uint32_t got = 0;
        uint32_t rc = read(at, want, buffer.data(), &got);
        // Tested before rc, because a cancelled read can also return an error and would then be
        // reported as a failed read.
        if (interrupted(app)) {
            *failure = {kExitInterrupted, "interrupted: the download was cancelled"};
            return false;
        }
        if (rc != ErrNone) {
            *failure = {exitForResult(rc) == kExitBusy ? kExitBusy : kExitFailed,
                        "reading bytes " + std::to_string(at) + "+" + std::to_string(want) + " of " + what +
                            " failed: " + describeResult(rc)};
            return false;
        }
        // Keeps the write inside the buffer, and at within a known total, should the reader report
        // more than was asked for.
        if (got > want) got = want;
        // With a known total an empty read would leave at where it is and the loop would never
        // end. With an unknown total it is the normal end, caught by the short-chunk test below.
        if (got == 0 && total != 0) {
            *failure = {kExitFailed,
                        "the camera sent no bytes of " + what + " at offset " + std::to_string(at)};
            return false;
        }
        std::string error;
        if (got > 0 && !out.write(buffer.data(), got, &error)) {
            *failure = {kExitFailed, error};
            return false;
        }
        at += got;
        countBytes(got);
        progress.update(at, secondsSince(start));
        // A size that is an exact multiple of the chunk takes one more read: 2000 bytes in chunks
        // of 1000 arrive as 1000, 1000 and 0.
        if (total == 0 && got < want) break;
    }
    std::string error;
    if (!out.commit(&error)) {
        *failure = {kExitFailed, error};
        return false;
    }
    done->bytes = at;
    done->seconds = secondsSince(start);
    return true;
}

namespace {

// "saved PATH: N bytes in S s (R)" on stdout, or on stderr when the bytes went to stdout.
void announceSaved(const OutputFile& out, const Download& d, Json* json) {
    const std::string where = out.toStdout() ? std::string("standard output") : out.path();
    char line[512];
    // The buffer cuts a very long path in this line, while the JSON has it whole. A duration of
    // zero passes -1 as the rate instead of dividing by it.
    std::snprintf(line, sizeof line, "saved %s: %llu bytes in %.2f s (%s)\n", where.c_str(),
                  static_cast<unsigned long long>(d.bytes), d.seconds,
                  formatRate(d.seconds > 0 ? static_cast<double>(d.bytes) / d.seconds : -1).c_str());
    json->set("path", out.toStdout() ? "-" : out.path()).set("bytes", d.bytes).set("seconds", d.seconds);
    // With the bytes on stdout this line must not be mixed into them, so it goes out as a status.
    // In JSON mode nothing is printed for a saved file, because the caller prints the object
    // filled here.
    if (out.toStdout()) {
        status("%s", line);
    } else if (!outputMode().json) {
        printText(line);
    }
}

}  // namespace

// GetContentsData is used only when the camera lists it and not GetContentsBody. If it lists
// neither, GetContentsBody is tried and its error is what the user sees. The reader keeps the bare
// dev pointer, so the connection must outlive it.
ChunkReader contentsReader(IDeviceConnection* dev, uint32_t handle) {
    if (dev->IsOperationSupported(kOpGetContentsBody) || !dev->IsOperationSupported(kOpGetContentsData)) {
        return [dev, handle](uint64_t offset, uint32_t want, uint8_t* buffer, uint32_t* got) {
            return dev->GetContentsBody(handle, offset, want, buffer, got);
        };
    }
    return [dev, handle](uint64_t offset, uint32_t want, uint8_t* buffer, uint32_t* got) {
        // Only size counts as the bytes received; whole is there because the call takes it. The
        // minimum with want lets the 64-bit size fit the 32-bit got.
        uint64_t size = 0, whole = 0;
        uint32_t rc = dev->GetContentsData(handle, 0, offset, want, 0, want, buffer, &size, &whole);
        *got = static_cast<uint32_t>(std::min<uint64_t>(size, want));
        return rc;
    };
}

namespace {

// Downloads an object by handle into out (already open); fills json on success.
int downloadObject(App& app, Connection& connection, uint32_t handle, OutputFile& out, Json* json) {
    CancelOnInterrupt guard(app, connection);
    ObjectSummary object;
    Failure failure;
    if (!readObject(connection, handle, &object, &failure)) return report(failure);
    if (object.format == kFormatAssociation)
        return report({kExitFailed, "object " + hex(handle, 8) + " is a folder"});
    // The substitute name is for messages only; the JSON gets the object's name even when it is
    // empty.
    const std::string what = object.name.empty() ? "object " + hex(handle, 8) : object.name;
    status("downloading %s (%s) to %s\n", what.c_str(),
           object.size ? formatBytes(*object.size).c_str() : "size unknown",
           out.toStdout() ? "standard output" : out.path().c_str());
    Download d;
    // A missing size becomes 0, so transfer reads until a short chunk instead of stopping at a
    // known end.
    if (!transfer(app, what, object.size.value_or(0), contentsReader(connection.device(), handle), out, &d,
                  &failure))
        return report(failure);
    json->set("handle", handle).set("name", object.name);
    announceSaved(out, d, json);
    return kExitOk;
}

// Takes the size and name from GetImageInfo, then reads the image by offset with GetImagePart.
// Unlike downloadObject it needs the size beforehand, so a reported 0 is refused rather than
// handed to transfer as unknown.
int downloadCaptured(App& app, Connection& connection, OutputFile& out, Json* json,
                     uint64_t* bytes = nullptr) {
    IDeviceConnection* dev = connection.device();
    CancelOnInterrupt guard(app, connection);
    ImageInfoRecord info{};
    // The call wants a pointer to a pointer, but the code below reads info itself, so the record
    // has to be filled in place.
    ImageInfoRecord* infoPtr = &info;
    uint32_t rc = dev->GetImageInfo(&infoPtr);
    if (rc != ErrNone) {
        if (interrupted(app)) return report({kExitInterrupted, "interrupted"});
        return report({exitForResult(rc) == kExitBusy ? kExitBusy : kExitFailed,
                       "the camera has no captured image to give: " + describeResult(rc)});
    }
    const uint32_t total = info.objectSize;
    // The cap limits how much of the name field is read, whatever length the record carries.
    const std::string name = toUtf8(info.name, std::min<uint32_t>(info.nameLength, kImageInfoMaxName));
    if (total == 0) return report({kExitFailed, "the camera reports an empty image"});
    status("downloading %s (%s, format %s) to %s\n", name.empty() ? "the image" : name.c_str(),
           formatBytes(total).c_str(), hex(info.objectFormat).c_str(),
           out.toStdout() ? "standard output" : out.path().c_str());
    ChunkReader read = [dev](uint64_t offset, uint32_t want, uint8_t* buffer, uint32_t* got) {
        // Narrowing the offset loses nothing: total is a 32-bit value and transfer asks only for
        // offsets below it.
        DataRecord part{static_cast<uint32_t>(offset), want, buffer};
        uint32_t r = dev->GetImagePart(&part);
        // A connection that reports the bytes it placed says so in size; otherwise all were placed.
        *got = part.size > 0 && part.size <= want ? part.size : want;
        return r;
    };
    Download d;
    Failure failure;
    if (!transfer(app, "the image", total, read, out, &d, &failure)) return report(failure);
    json->set("name", name);
    announceSaved(out, d, json);
    if (bytes) *bytes = d.bytes;
    return kExitOk;
}

bool openOutput(OutputFile& out, const std::string& path, bool force, Failure* failure) {
    std::string error;
    if (out.open(path, force, &error)) return true;
    *failure = {kExitFailed, error};
    return false;
}

}  // namespace

// Opens the output before asking the camera for anything. *bytes stays 0 on every failure, since
// downloadCaptured sets it only after the file is committed.
int downloadImage(App& app, Connection& connection, const std::string& path, uint64_t* bytes) {
    *bytes = 0;
    OutputFile out;
    Failure failure;
    if (!openOutput(out, path, app.options.force, &failure)) return report(failure);
    Json json = Json::object();
    return downloadCaptured(app, connection, out, &json, bytes);
}

namespace {

// Downloads the objects of all storages into one folder, skipping folders. A file in the way is
// noted in kept and passed over, but a failed open or download ends the run with its code, before
// the summary is printed.
int getAll(App& app, Connection& connection) {
    const Options& o = app.options;
    CancelOnInterrupt guard(app, connection);
    std::vector<StorageListing> storages;
    Failure failure;
    if (!readStorages(connection, nullptr, &storages, &failure)) return report(failure);
    // Names given out in this run, so that two objects with the same name are told apart from a
    // file that was in the folder before.
    std::set<std::string> used;
    Json files = Json::array(), kept = Json::array();
    size_t written = 0;
    for (const StorageListing& s : storages) {
        for (const ObjectSummary& obj : s.objects) {
            if (obj.format == kFormatAssociation) continue;
            // The name is the camera's: only its last part, made safe, and made unique in this run.
            std::string name = safeFileName(obj.name, "object-" + hex(obj.handle, 8).substr(2));
            // The handle goes before the extension: a second IMG.JPG with handle 0x00000012
            // becomes IMG-00000012.JPG. A name without a dot, or with its last dot in front, gets
            // it at the end.
            if (used.count(name)) {
                size_t dot = name.rfind('.');
                std::string tag = "-" + hex(obj.handle, 8).substr(2);
                name = dot == std::string::npos || dot == 0 ? name + tag
                                                            : name.substr(0, dot) + tag + name.substr(dot);
            }
            used.insert(name);
            const std::string path = o.outDir + "/" + name;
            // Asked ahead of openOutput because a refusal here skips one object, while a failed
            // open stops everything.
            std::string why = OutputFile::check(path, o.force);
            if (!why.empty()) {
                status("%s: %s\n", hex(obj.handle, 8).c_str(), why.c_str());
                kept.push(Json::object().set("handle", obj.handle).set("path", path).set("reason", why));
                continue;
            }
            OutputFile out;
            if (!openOutput(out, path, o.force, &failure)) return report(failure);
            Json one = Json::object();
            int rc = downloadObject(app, connection, obj.handle, out, &one);
            if (rc != kExitOk) return rc;
            files.push(one);
            ++written;
        }
    }
    char line[160];
    std::snprintf(line, sizeof line, "%zu files written to %s, %zu kept as they were\n", written,
                  o.outDir.c_str(), kept.size());
    if (outputMode().json) {
        printResult(Json::object().set("files", files).set("kept", kept), "");
    } else {
        printText(line);
    }
    return kExitOk;
}

}  // namespace

// get --all through the folder's registry: named by the template, --new leaving what it holds.
static int getAllNamed(App& app, Connection& connection) {
    const Options& o = app.options;
    CancelOnInterrupt guard(app, connection);
    Tether tether(app, o, "", o.newOnly);
    Failure failure;
    uint32_t fetched = 0;
    int rc = kExitOk;
    // sync runs only if attach succeeded; either failure ends up in the same report.
    if (!tether.attach(connection, &failure) || !tether.sync(connection, false, &fetched, &failure))
        rc = report(failure);
    // Runs after a failure too, hence before the early return.
    tether.drainHooks();
    if (rc != kExitOk) return rc;
    char line[160];
    std::snprintf(line, sizeof line, "%zu files written to %s, %zu kept as they were\n", tether.downloaded(),
                  o.outDir.c_str(), tether.kept());
    // This path gives only counts, where getAll lists each file.
    if (outputMode().json) {
        printResult(Json::object().set("written", tether.downloaded()).set("kept", tether.kept()), "");
    } else {
        std::fputs(line, stdout);
        std::fflush(stdout);
    }
    return kExitOk;
}

bool prepareFolder(const std::string& dir, Failure* failure) {
    // Creating first and looking only on EEXIST means that a folder made by someone else in
    // between is accepted as well.
    if (os::makeFolder(dir, 0755) == 0) return true;
    if (errno == EEXIST && os::isFolder(dir, true)) return true;
    *failure = {kExitFailed, errno == EEXIST
                                 ? dir + " is not a folder"
                                 : "cannot create the folder " + dir + ": " + std::strerror(errno)};
    return false;
}

int runGet(App& app) {
    const Options& o = app.options;
    Failure failure;
    // What would be refused at the end is refused before anything is transferred (on several cameras,
    // once each camera's folder is known).
    if (o.allObjects) {
        if (!prepareFolder(o.outDir, &failure)) return report(failure);
    } else if (std::string why = CameraScope::current() ? "" : OutputFile::check(o.outPath, o.force);
               !why.empty()) {
        return report({kExitFailed, why});
    }
    Connection connection(app.adaptor, o);
    if (!openConnection(app, connection, &failure)) return report(failure);
    int rc;
    // New-only, a filename template or a command to run each lead to the Tether path; without them
    // getAll uses the camera's names.
    if (o.allObjects && (o.newOnly || !o.filenameTemplate.empty() || !o.execWords.empty())) {
        rc = getAllNamed(app, connection);
    } else if (o.allObjects) {
        rc = getAll(app, connection);
    } else {
        // Opened only after the connection is up, so an unreachable camera is reported before the
        // output is touched.
        OutputFile out;
        if (!openOutput(out, o.outPath, o.force, &failure)) {
            rc = report(failure);
        } else {
            Json json = Json::object();
            rc = o.objectHandle ? downloadObject(app, connection, *o.objectHandle, out, &json)
                                : downloadCaptured(app, connection, out, &json);
            // Only a single download is printed here; getAll and getAllNamed print their own
            // results.
            if (rc == kExitOk && outputMode().json) printResult(json, "");
        }
    }
    // Reached by failed downloads as well, since they only set rc.
    connection.release();
    return rc;
}

// Takes a picture and saves it. The device callback fills the queue, the loop here pops from it
// until an object-added event gives the handle, and that handle decides how the picture is
// downloaded. Nothing is downloaded if the release is refused, the wait times out or the user
// interrupts.
int captureTo(App& app, Connection& connection, const std::string& path, const CaptureSteps& steps) {
    const Options& o = app.options;
    IDeviceConnection* dev = connection.device();
    EventQueue& queue = EventQueue::forThisCamera();
    // A leftover object-added event would be taken for the new picture and its old handle
    // downloaded.
    queue.clear();
    // Listening before the release, so the new object cannot be announced unheard.
    dev->SetEventCallback(reinterpret_cast<uint64_t>(&queue), &EventQueue::callback);
    int rc = kExitOk;
    uint32_t handle = 0;
    {
        // The guard covers the release and the wait only; the two download functions set up their
        // own.
        CancelOnInterrupt guard(app, connection);
        uint32_t r = steps.release ? steps.release(dev) : sendRelease(dev);
        if (r != ErrNone) {
            rc = report(
                {exitForResult(r), "the camera did not take the release control: " + describeResult(r)});
        } else {
            status("release sent; waiting up to %u s for the new picture\n", o.timeoutSeconds);
            // The timeout starts once the camera has accepted the release, so the time spent
            // sending it does not count.
            const auto deadline = Clock::now() + std::chrono::seconds(o.timeoutSeconds);
            bool added = false;
            while (!added && !interrupted(app) && Clock::now() < deadline) {
                EventQueue::Event e;
                // Short waits let the loop notice Ctrl-C and the deadline; events other than the
                // one looked for are dropped.
                if (!queue.pop(&e, std::chrono::milliseconds(50))) continue;
                if (e.code == kEventObjectAdded) {
                    added = true;
                    handle = e.p1;
                }
            }
            // Checked first, so an interrupt wins even when the picture has just been announced.
            if (interrupted(app)) {
                rc = report({kExitInterrupted, "interrupted"});
            } else if (!added) {
                rc = report({kExitFailed, "the camera announced no new picture within " +
                                              std::to_string(o.timeoutSeconds) + " s"});
            }
        }
    }
    // Reached on every outcome of the block above, so the callback does not stay registered after
    // the wait.
    dev->SetEventCallback(0, nullptr);
    if (rc != kExitOk) return rc;
    OutputFile out;
    Json json = Json::object();
    Failure failure;
    // Opening waits until there is a picture, so a failed capture does not touch the path.
    if (!openOutput(out, path, o.force, &failure)) return report(failure);
    if (steps.beforeDownload) steps.beforeDownload();
    // An event with handle 0 or 0xFFFFC001 leads to the captured-image calls, one with 0x00000012
    // to a download of that object.
    rc = handle == 0 || handle == kHandleCaptured ? downloadCaptured(app, connection, out, &json)
                                                  : downloadObject(app, connection, handle, out, &json);
    // Runs after a failed download too, so it pairs with beforeDownload; neither runs if the
    // output cannot be opened.
    if (steps.afterDownload) steps.afterDownload();
    if (rc == kExitOk && outputMode().json) printResult(json, "");
    return rc;
}

// The property code goes as the only parameter, and the width of the value follows from the type
// in the property table. The table must hold kReleaseControl, since its entry is used directly.
uint32_t sendRelease(IDeviceConnection* dev) {
    const tsprop::PropertyDef* release = tsprop::findProperty(tsprop::kReleaseControl);
    uint32_t params[1] = {tsprop::kReleaseControl};
    return dev->SendControlCommand(params, 1, dataTypeForBytes(tsprop::valueSize(release->type)),
                                   static_cast<uint64_t>(tsprop::kReleaseCapture));
}

int runCapture(App& app) {
    const Options& o = app.options;
    // A folder without a file name means a time lapse, except under a CameraScope, where one
    // picture is taken.
    if (o.outDirGiven && o.outPath.empty() && !CameraScope::current()) return runTimeLapse(app);
    // Refuses a path in the way before the camera takes a picture. Under a CameraScope this is
    // left to the open in captureTo.
    if (std::string why = CameraScope::current() ? "" : OutputFile::check(o.outPath, o.force); !why.empty())
        return report({kExitFailed, why});
    return withConnection(app, [&](Connection& connection) { return captureTo(app, connection, o.outPath); });
}

}  // namespace tsptp
