/*
 * Brings a camera's objects down into options_.outDir, naming each through a template and
 * recording it in a registry so that later passes can recognise it. attach has to succeed first,
 * because it sets the folder name, loads the registry and builds the hook queue that the rest rely
 * on. sync walks a full listing while fetchHandle takes a single object, and both end in fetch,
 * which picks a path, transfers, records and queues the hook. They share before_ and syncTook_,
 * which settle what happens when a listing and a single announcement concern the same object.
 */
#include "tools/tether.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "tools/os.h"
#include "tools/device_info.h"
#include "tools/download.h"
#include "tools/objects.h"
#include "tools/rig.h"
#include "ts_ptp_ip/result_codes.h"

namespace tsptp {

using namespace vantor_kestrel;

namespace {

constexpr uint16_t kFormatAssociation = 0x3001;  // a folder

// Kind and size are the whole test; the contents are not compared.
bool regularFileOfSize(const std::string& path, uint64_t size) {
    os::PathInfo st;
    return os::pathInfo(path, false, &st) == 0 && st.kind == os::Kind::File && st.size == size;
}

bool exists(const std::string& path) {
    os::PathInfo st;
    return os::pathInfo(path, false, &st) == 0;
}

}  // namespace

bool makeFolders(const std::string& root, const std::string& relative, std::string* error) {
    std::string at = root;
    size_t start = 0;
    // With "a/b" the first round makes root/a and moves start to 2, the second makes root/a/b and
    // moves it past the end. An empty relative makes nothing and succeeds.
    while (start < relative.size()) {
        size_t slash = relative.find('/', start);
        if (slash == std::string::npos) slash = relative.size();
        at += "/" + relative.substr(start, slash - start);
        start = slash + 1;
        if (os::makeFolder(at, 0755) == 0) continue;
        // Creating first and looking only on EEXIST also accepts a folder that another process
        // made a moment earlier.
        if (errno == EEXIST && os::isFolder(at, false)) continue;
        *error = errno == EEXIST ? at + " is not a folder"
                                 : "cannot create the folder " + at + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// app and options are kept as references, so both must outlive this object.
Tether::Tether(App& app, const Options& options, std::string label, bool remember)
    : app_(app), options_(options), label_(std::move(label)), remember_(remember) {
    // The options were checked: the template parses.
    FileTemplate::parse(options_.filenameTemplate.empty() ? "{name}" : options_.filenameTemplate, &template_);
}

Tether::~Tether() = default;

void Tether::drainHooks() {
    // The queue is null until attach has run with a hook command configured.
    if (hooks_) hooks_->drain();
}

bool Tether::attach(Connection& connection, Failure* failure) {
    std::string serial;
    uint8_t* data = nullptr;
    uint32_t size = 0;
    // Failing to get or decode the device info is not an error here: serial stays empty and the
    // name alone goes into the folder name.
    if (connection.device()->GetDeviceInfoData(&data, &size) == ErrNone) {
        DecodeResult decoded = decodeDeviceInfo(data, size);
        if (decoded.ok) serial = decoded.info.serialNumber;
    }
    const std::string name = connection.record() ? recordRow(*connection.record())[0] : std::string();
    std::string folder = cameraFolderName(name, serial);
    CameraScope* scope = CameraScope::current();
    if (attached_) {
        // The comparison uses identity_, not folder_, since on a rig folder_ may be a claimed name
        // that differs from what the camera reports.
        if (folder != identity_) {
            *failure = {kExitFailed,
                        label_ + "another camera answers now (" + folder + ", not " + identity_ + ")"};
            return false;
        }
        return true;
    }
    identity_ = folder;
    std::string hookLabel = label_;
    if (scope) {
        // On a rig the camera's folder is claimed once, so two cameras of one name and serial stay apart.
        std::string path;
        if (!scope->connected(connection, &path, failure)) return false;
        // Keeps the last path component: "out/cam" gives "cam". Without a slash, npos + 1 wraps to
        // 0 and the whole string is kept.
        if (!path.empty()) folder = path.substr(path.rfind('/') + 1);
        hookLabel = scope->label() + ": ";
    }
    folder_ = folder;
    std::string notice, error;
    if (!registry_.load(options_.outDir, folder_, &notice, &error)) {
        *failure = {kExitFailed, error};
        return false;
    }
    if (!notice.empty()) std::fprintf(stderr, "tsptp: %s%s\n", label_.c_str(), notice.c_str());
    if (!options_.execWords.empty())
        hooks_ = std::make_unique<HookQueue>(options_.execWords,
                                             std::chrono::seconds(options_.execTimeoutSeconds), hookLabel);
    // Set last, so an attach that failed earlier is redone in full next time, while a reconnect
    // after success keeps the loaded registry and the queue.
    attached_ = true;
    return true;
}

// Neither handle nor storage is part of the key, so objects equal in name, size and date count as
// one. An unknown size counts as 0.
std::string Tether::key(const ObjectSummary& o) const {
    return o.name + "\t" + std::to_string(o.size.value_or(0)) + "\t" + o.date;
}

bool Tether::sync(Connection& connection, bool skip, uint32_t* fetched, Failure* failure) {
    *fetched = 0;
    syncTook_.clear();
    std::vector<StorageListing> storages;
    if (!readStorages(connection, nullptr, &storages, failure)) return false;
    for (const StorageListing& s : storages) {
        for (const ObjectSummary& o : s.objects) {
            // An interrupted pass still returns true, with *fetched holding the count so far.
            if (interrupted(app_)) return true;
            if (o.format == kFormatAssociation) continue;
            // Tested before skip, so with remember_ set, before_ receives only objects the
            // registry lacks.
            if (remember_ && registry_.contains(o.storage, o.name, o.size.value_or(0), o.date)) continue;
            if (skip) {
                before_.insert(key(o));
                continue;
            }
            if (before_.count(key(o))) continue;
            uint32_t one = 0;
            if (!fetch(connection, o, &one, failure)) return false;
            // one stays 0 when fetch kept a file already on disk, so such a handle is not entered.
            if (one) syncTook_.insert(o.handle);
            *fetched += one;
        }
    }
    if (skip && !before_.empty())
        status("%sleaving the %zu objects the camera already holds (--skip-existing)\n", label_.c_str(),
               before_.size());
    return true;
}

bool Tether::fetchHandle(Connection& connection, uint32_t handle, uint32_t* fetched, Failure* failure) {
    *fetched = 0;
    ObjectSummary o;
    if (!readObject(connection, handle, &o, failure)) return false;
    if (o.format == kFormatAssociation) return true;
    // The camera took it during the watch: a sync that listed the camera meanwhile may have downloaded
    // it already (it is still one of the watch's pictures), or, with --skip-existing, taken it for one
    // held before (it is not: it must come down).
    if (syncTook_.erase(handle)) {
        *fetched = 1;
        return true;
    }
    before_.erase(key(o));
    // Unlike sync, this does not consult remember_: a recorded object is passed over either way.
    if (registry_.contains(o.storage, o.name, o.size.value_or(0), o.date)) return true;
    return fetch(connection, o, fetched, failure);
}

bool Tether::fetch(Connection& connection, const ObjectSummary& o, uint32_t* fetched, Failure* failure) {
    *fetched = 0;
    TemplateFields fields;
    fields.camera = folder_;
    fields.objectName = o.name.empty() ? "object-" + hex(o.handle, 8).substr(2) : o.name;
    // Numbering follows the registry: with 4 entries the next object gets 5, and a failed download
    // does not use up a number.
    fields.sequence = registry_.size() + 1;
    fields.captured = parsePtpDateTime(o.date);
    fields.downloaded = std::time(nullptr);
    std::string why;
    const std::string relative = template_.expand(fields, &why);
    if (relative.empty()) {
        *failure = {kExitFailed, label_ + why};
        return false;
    }
    const size_t slash = relative.rfind('/');
    if (slash != std::string::npos && !makeFolders(options_.outDir, relative.substr(0, slash), &why)) {
        *failure = {kExitFailed, label_ + why};
        return false;
    }
    const uint64_t size = o.size.value_or(0);
    RegistryEntry entry{o.storage, o.name, size, o.date, relative};
    std::string error;
    // A file of this object left by an earlier run whose registry was lost: taken as it is.
    const bool registered = registry_.contains(o.storage, o.name, size, o.date);
    // Size 0 means empty or unknown and proves nothing, so it never matches. For an unregistered
    // object, a path the registry already holds belongs to another entry and cannot be adopted.
    if (size > 0 && (registered || !registry_.holdsPath(relative)) &&
        regularFileOfSize(options_.outDir + "/" + relative, size)) {
        if (registered) {
            status("%s%s is already there; kept\n", label_.c_str(), relative.c_str());
            // *fetched stays 0 for kept files, and returning here means no hook runs for them.
            ++kept_;
            return true;
        }
        status("%s%s is already there with the object's size; kept\n", label_.c_str(), relative.c_str());
        ++kept_;
        if (!registry_.add(entry, &error)) {
            *failure = {kExitFailed, error};
            return false;
        }
        return true;
    }
    // Another object's file is never replaced; something else only with --force.
    std::string chosen = relative;
    // Each candidate is built from relative, not from the previous one, so numbers do not pile up.
    // force lifts only the check on disk; a path in the registry is still avoided.
    for (unsigned n = 2;
         registry_.holdsPath(chosen) || (!options_.force && exists(options_.outDir + "/" + chosen)); ++n)
        chosen = numberedPath(relative, n);
    entry.path = chosen;
    const std::string path = options_.outDir + "/" + chosen;
    OutputFile out;
    if (!out.open(path, options_.force, &error)) {
        *failure = {kExitFailed, label_ + error};
        return false;
    }
    const std::string what = o.name.empty() ? "object " + hex(o.handle, 8) : o.name;
    status("%sdownloading %s (%s) to %s\n", label_.c_str(), what.c_str(),
           o.size ? formatBytes(*o.size).c_str() : "size unknown", path.c_str());
    Download d;
    if (!transfer(app_, what, size, contentsReader(connection.device(), o.handle), out, &d, failure,
                  label_.empty())) {
        // transfer has already filled in failure, so only the label is put in front.
        failure->message = label_ + failure->message;
        return false;
    }
    entry.size = d.bytes;
    // Recorded only once the transfer has succeeded, so a failed download leaves no entry.
    if (!registry_.add(entry, &error)) {
        *failure = {kExitFailed, error};
        return false;
    }
    ++downloaded_;
    *fetched = 1;
    if (outputMode().json) {
        Json j = Json::object();
        j.set("camera", folder_)
            .set("handle", o.handle)
            .set("name", o.name)
            .set("path", path)
            .set("bytes", d.bytes)
            .set("seconds", d.seconds);
        printStreamed(j, "");
    } else {
        char line[64];
        std::snprintf(line, sizeof line, ": %llu bytes in %.2f s (", static_cast<unsigned long long>(d.bytes),
                      d.seconds);
        // A zero duration passes -1 instead of dividing by zero; 6000 bytes in 2 s passes 3000.
        printStreamed(Json(), "saved " + path + line +
                                  formatRate(d.seconds > 0 ? static_cast<double>(d.bytes) / d.seconds : -1) +
                                  ")\n");
    }
    // Queued last, when the object is already recorded and reported.
    if (hooks_) hooks_->push(path);
    return true;
}

}  // namespace tsptp
