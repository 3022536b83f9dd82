// `tsptp demo`: the whole path a host takes, against an emulated camera started in this process on
// loopback (or against the camera given), in a few seconds.
#include <sys/stat.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "emulator/camera.h"
#include "emulator/http_server.h"
#include "tools/commands.h"
#include "tools/demo_image.h"

namespace tsptp {

namespace {

using Clock = std::chrono::steady_clock;

// The demo's narration: on stdout, or on stderr with --json, where stdout carries one JSON document per
// step.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Flushing after each call makes the narration appear as the steps run, even through a pipe, where
// stdio would hold stdout back until its buffer fills.
void say(const char* format, ...) {
    std::FILE* to = outputMode().json ? stderr : stdout;
    va_list args;
    va_start(args, format);
    std::vfprintf(to, format, args);
    va_end(args);
    std::fflush(to);
}

void step(const char* title) {
    say("\n== %s\n", title);
}

// A folder left by an earlier run counts as success through EEXIST. Only the last path component
// is created, so a missing parent gives false.
bool makeDir(const std::string& dir) {
    if (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return true;
    return false;
}

// Compares the file with the object the camera served, byte for byte; reports the first difference.
bool sameBytes(const std::string& path, const emu::DataSource& source, std::string* why) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *why = "cannot read " + path;
        return false;
    }
    // Compares in pieces of 1 MiB. fread returns at most got.size() bytes, so want, which has the
    // same size, can take the matching piece of the object.
    std::vector<uint8_t> got(1 << 20), want(1 << 20);
    uint64_t offset = 0;
    bool same = true;
    while (true) {
        size_t n = std::fread(got.data(), 1, got.size(), f);
        if (n == 0) break;
        // Checked before fill, so the source is not asked for bytes past its end. With an object
        // of 3000000 bytes and a file of 3000001, the third read gives 902849 bytes at offset
        // 2097152, and the sum is one too many.
        if (offset + n > source.size) {
            *why = "the file is longer than the camera's object";
            same = false;
            break;
        }
        source.fill(offset, want.data(), n);
        if (std::memcmp(got.data(), want.data(), n) != 0) {
            // memcmp only says that the piece differs; this scan finds where. Index 5 of the
            // second piece is reported as byte 1048581.
            for (size_t i = 0; i < n; ++i) {
                if (got[i] != want[i]) {
                    *why = "byte " + std::to_string(offset + i) + " differs";
                    break;
                }
            }
            same = false;
            break;
        }
        offset += n;
    }
    std::fclose(f);
    // A file that is too short matches up to its end and leaves the loop with same still true, so
    // only the total size shows that bytes are missing.
    if (same && offset != source.size) {
        *why = "the file has " + std::to_string(offset) + " of " + std::to_string(source.size) + " bytes";
        same = false;
    }
    return same;
}

// Runs discover, then shows whether the emulated camera was among the answers.
bool discoverEmulated(App& app, const std::string& udn) {
    vantor_kestrel::CameraObjectInfo* records = nullptr;
    say("SSDP search on every adapter for 1 s...\n");
    std::fflush(stdout);
    int32_t n = app.adaptor.api().EnumCameraObjects(&records, 1, 1, app.options.logMask.value_or(0));
    bool found = false;
    if (n > 0 && records) {
        std::vector<std::vector<std::string>> rows;
        for (int32_t i = 0; i < n; ++i) {
            // The rows hold strings of their own, so the table can still be printed after
            // ReleaseEnum has taken the records back.
            rows.push_back(recordRow(records[i]));
            // Relies on recordRow putting the UDN in its fourth column; reordering the columns
            // there would make the emulated camera look absent.
            if (rows.back()[3] == udn) found = true;
        }
        app.adaptor.api().ReleaseEnum(records, static_cast<uint32_t>(n));
        say("%s", formatTable(recordHeader(), rows).c_str());
    } else {
        say("%s\n", n < 0 ? "no network adapter to search on" : "no camera answered the search");
    }
    return found;
}

// Runs the steps in order over one connection and returns the exit status of a step that fails.
// For a real camera both pointers are null: without expected there is no byte comparison, and
// without emulated the steps that change a setting, take a picture or send events are left out.
int demoAgainst(App& app, const Endpoint& camera, const emu::DataSource* expected, emu::Camera* emulated) {
    const auto start = Clock::now();
    Options& o = app.options;
    // openConnection takes its target from app.options.camera, so the endpoint has to be stored
    // there before the info step.
    o.camera = camera;

    step("describe (the detector path)");
    Failure failure;
    auto record = describeCamera(app.adaptor, camera, &failure);
    if (!record) return report(failure);
    printResult(recordJson(*record->get()), formatTable(recordHeader(), {recordRow(*record->get())}));

    step("info: connect and read the device information");
    Connection connection(app.adaptor, o);
    {
        Failure f;
        bool ok = openConnection(app, connection, &f, record->get());
        if (!ok) return report(f);
    }
    int rc = showDeviceInfo(connection);
    if (rc != kExitOk) return rc;

    step("get: download the captured image through partial reads");
    if (!makeDir(o.outDir)) return report({kExitFailed, "cannot create the folder " + o.outDir});
    // Generated pattern bytes are no picture, hence .bin for them. runDemo builds the same path
    // again for its closing message, so the two expressions must stay alike.
    const std::string path = o.outDir + "/demo-image" + (o.demoImageBytes ? ".bin" : ".jpg");
    // The demo's own file from an earlier run is replaced (never anything but a regular file).
    o.force = true;
    uint64_t bytes = 0;
    rc = downloadImage(app, connection, path, &bytes);
    if (rc != kExitOk) return rc;
    if (expected) {
        std::string why;
        if (!sameBytes(path, *expected, &why))
            return report({kExitFailed, "the downloaded image is wrong: " + why});
        say("the file equals the camera's object byte for byte (%llu bytes)\n",
            static_cast<unsigned long long>(bytes));
    }

    step("list: the storages and their objects");
    rc = printStorages(app, connection);
    if (rc != kExitOk) return rc;

    // A real camera's settings are read, never changed, and it takes no picture of its own accord.
    step("config: a setting by name");
    if (emulated) {
        rc = configSetByName(app, connection, "whitebalance", "daylight");
        if (rc != kExitOk) return rc;
    }
    rc = configGetByName(app, connection, "whitebalance");
    // A failed read ends the run only with the emulated camera, which was just given this value.
    // With a real camera the demo carries on to the events.
    if (rc != kExitOk && emulated) return rc;

    if (emulated) {
        step("capture: the release control, the camera's ObjectAdded, the new picture downloaded");
        rc = captureTo(app, connection, o.outDir + "/demo-capture.jpg");
        if (rc != kExitOk) return rc;
    }

    step("events");
    // Three matches the number of sendEvent calls below, so the emulated run stops as soon as they
    // arrive and needs the 5 s limit only if one goes missing. Zero sets no count, so a real
    // camera is listened to for the full 3 s.
    const uint32_t wanted = emulated ? 3 : 0;
    // The events are sent from the listening hook because any sent before the callback is
    // registered could be missed, and the wait for three would then run into its time limit.
    printEvents(app, connection, emulated ? 5 : 3, wanted, [emulated] {
        if (!emulated) return;
        // What a capture looks like from the host: the new object, a changed property, the end.
        emulated->sendEvent(0x4002, {emu::kHandleCapturedImage});
        emulated->sendEvent(0x4006, {0x5007});
        emulated->sendEvent(0x400D, {});
    });

    step("release");
    // Ctrl-C during the events step only cuts the listening short; this check turns it into the
    // interrupted exit status instead of a normal finish. app.interrupts may be null.
    if (app.interrupts && app.interrupts->interrupted()) return report({kExitInterrupted, "interrupted"});
    if (!connection.release()) return report({kExitFailed, "the adaptor did not release the connection"});
    if (emulated) {
        // release() reports the host's side only. Waiting up to 3 s for operation 0x1003,
        // CloseSession, confirms that the request reached the camera, and the demo fails without
        // it.
        bool closed = emulated->waitRequest(0x1003, std::chrono::milliseconds(3000));
        say("%s\n", closed ? "connection released; the camera saw CloseSession"
                           : "connection released, but the camera saw no CloseSession");
        if (!closed) return kExitFailed;
    } else {
        say("connection released\n");
    }
    // With the emulated camera runDemo prints the closing line instead, once the servers are down,
    // so that its time covers their start and stop as well.
    if (!emulated) {
        say("\ndemo finished in %.1f s; the image is in %s\n",
            std::chrono::duration<double>(Clock::now() - start).count(), path.c_str());
    }
    return kExitOk;
}

}  // namespace

// With a camera on the command line this only forwards to demoAgainst. Otherwise it starts an
// emulated camera and a description server, points the options at them, runs the same steps and
// stops both whatever the result.
int runDemo(App& app) {
    if (app.options.camera) {
        say("demo against the camera at %s:%u\n", app.options.camera->text.c_str(), app.options.camera->port);
        return demoAgainst(app, *app.options.camera, nullptr, nullptr);
    }

    const auto start = Clock::now();
    step("start an emulated camera on loopback");
    emu::CameraConfig config;
    config.model = u"TS-1 (emulated)";
    // Settings kept and checked, pictures taken on release: the camera tscam runs.
    config.keepProperties = true;
    auto camera = std::make_unique<emu::Camera>(config);
    if (!camera->start()) return report({kExitFailed, "the emulated camera cannot listen on 127.0.0.1"});
    // This one source is both served as the camera's object and passed to demoAgainst as the
    // expected content, which is what makes the byte comparison possible.
    emu::DataSource image = app.options.demoImageBytes
                                ? emu::DataSource::pattern(app.options.demoImageBytes, 7)
                                : emu::DataSource::bytes(demoJpeg(640, 480));
    emu::ObjectEntry object;
    object.content = image;
    object.filename = u"DEMO0001.JPG";
    camera->setObject(emu::kHandleCapturedImage, object);
    camera->addObject(object);  // the same picture on the storage, for list

    emu::HttpServer http;
    emu::DescriptionDocs docs;
    docs.friendlyName = "Demo Camera";
    docs.modelName = "TS-1";
    docs.pairingNecessity = "NotNecessary";
    http.setDescription(docs);
    // Port 0 lets the system pick a free port, so http.port() is read only after the start has
    // succeeded.
    if (!http.start("127.0.0.1", 0))
        return report({kExitFailed, "the description server cannot listen on 127.0.0.1"});
    say("PTP/IP on 127.0.0.1:%u, description on http://127.0.0.1:%u/dd.xml, image %s\n", camera->ptpipPort(),
        http.port(), formatBytes(image.size).c_str());

    step("discover");
    if (!discoverEmulated(app, docs.udn.value_or(""))) {
        // The search leaves the loopback adapter out, as the host platform has none.
        say("the emulated camera is on loopback, which the search leaves out: using the detector path\n");
    }

    Endpoint where;
    where.ip = 0x0100007F;  // 127.0.0.1
    where.port = http.port();
    where.text = "127.0.0.1";
    app.options.ptpPort = camera->ptpipPort();
    // The drawn JPEG is small, so a smaller chunk lets the download show several partial reads:
    // 10000 bytes in chunks of 2048 take five. A chunk size other than the default is left as the
    // user set it.
    if (app.options.chunkSize == kDefaultChunkSize && !app.options.demoImageBytes)
        app.options.chunkSize = 2048;
    int rc = demoAgainst(app, where, &image, camera.get());

    step("stop the emulated camera");
    http.stop();
    camera->stop();
    if (rc == kExitOk) {
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const std::string image =
            app.options.outDir + "/demo-image" + (app.options.demoImageBytes ? ".bin" : ".jpg");
        say("\ndemo finished in %.1f s; the image is in %s\n", seconds, image.c_str());
        // The text argument is empty because say has already told the story; only the JSON
        // document is added.
        if (outputMode().json)
            printResult(Json::object().set("demo", "finished").set("seconds", seconds).set("image", image),
                        "");
    } else {
        say("the demo failed\n");
    }
    return rc;
}

}  // namespace tsptp
