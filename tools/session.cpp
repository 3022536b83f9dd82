#include "tools/session.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>

#include "tools/known_cameras.h"
#include "tools/os.h"
#include "ts_ptp_ip/result_codes.h"

namespace tsptp {

using namespace vantor_kestrel;

namespace {

// What tsptp tells the user about the connect failures the settings' error code carries.
struct ConnectExplanation {
    uint32_t code;
    int exit;
    const char* text;
    const char* afterAddress;  // non-null: the text is followed by the address and this
};
const ConnectExplanation kConnectExplanations[] = {
    {ErrSessionAlreadyOpen, kExitBusy,
     "the camera is busy: it already has a session open (is another host connected?)", nullptr},
    {ErrPairingTimeout, kExitRefused, "the pairing was not confirmed on the camera within 180 seconds",
     nullptr},
    {ErrSshStart, kExitUnreachable, "the SSH connection to the camera could not be started", nullptr},
    {ErrSshHostKey, kExitRefused, "the camera's SSH host key does not match the fingerprint given", nullptr},
    {ErrSshAuth, kExitRefused, "the camera refused the SSH user name or password", nullptr},
    {ErrSshForward, kExitFailed, "no local ports could be forwarded through the SSH connection", nullptr},
    {ErrDeviceChanged, kExitFailed, "a different camera answers at ", " (its MAC address changed)"},
    {ErrDescriptionFetch, kExitUnreachable,
     "the camera's description could not be read again after connecting", nullptr},
    {ErrDescriptionParse, kExitFailed, "the camera's description names no MAC address", nullptr},
};

}  // namespace

Failure explainConnectFailure(const ConnectOutcome& o, uint32_t mode, Probe probe, const std::string& address,
                              uint16_t ptpPort) {
    const std::string where = address + ":" + std::to_string(ptpPort);
    for (const ConnectExplanation& e : kConnectExplanations) {
        if (e.code != o.errorCode) continue;
        // The one text that names the address carries the rest of its sentence after it.
        return {e.exit, e.afterAddress ? e.text + address + e.afterAddress : std::string(e.text)};
    }
    if (o.errorCode != 0)
        return {exitForResult(o.errorCode), "the connection failed: " + describeResult(o.errorCode)};
    if (o.initFailReason != 0) {
        // Reasons of the PTP/IP Init Fail packet.
        if (o.initFailReason == 2) return {kExitBusy, "the camera is busy and refused the connection"};
        if (o.initFailReason == 1)
            return {kExitRefused, "the camera rejected this computer (Init Fail: rejected initiator)"};
        return {kExitRefused, "the camera refused the connection (Init Fail reason " +
                                  std::to_string(o.initFailReason) + ")"};
    }
    if (o.initAcknowledged == ConnectOutcome::kUntouched && mode != 0) {
        // The camera was reached, but its own description does not allow this kind of connection.
        return {kExitWrongMode, mode == 1 ? "the camera does not allow media-server connections (--mode 1)"
                                          : "the camera does not offer contents transfer (--mode 2)"};
    }
    if (o.initAcknowledged == 1) {
        return {kExitFailed, "the camera accepted the connection at " + where +
                                 " but the PTP session could not be opened"};
    }
    switch (probe) {
        case Probe::Refused:
            return {kExitUnreachable,
                    "nothing listens on " + where + " (connection refused): is --ptp-port right?"};
        case Probe::Connected:
            return {kExitUnreachable, "the camera at " + where + " did not answer the PTP/IP handshake"};
        default:
            return {kExitUnreachable, "the camera at " + where + " cannot be reached"};
    }
}

Failure explainDescribeFailure(const std::string& address, uint16_t port, Probe probe) {
    const std::string where = address + ":" + std::to_string(port);
    switch (probe) {
        case Probe::Refused:
            return {kExitUnreachable, "nothing answers at " + where + " (connection refused)"};
        // The port accepts connections yet no record came of it, so this is a failure and not an
        // unreachable camera.
        case Probe::Connected:
            return {kExitFailed, where + " answered, but not with a camera description (/dd.xml)"};
        default:
            return {kExitUnreachable, where + " cannot be reached"};
    }
}

bool readSshPassword(std::string* out) {
    if (const char* env = std::getenv("TSPTP_SSH_PASSWORD")) {
        *out = env;
        return true;
    }
    return os::readHidden("SSH password: ", out);
}

Adaptor::~Adaptor() {
    // Release is called only after load has run Init; an Adaptor that never loaded has nothing to
    // stop.
    if (started_ && loader_.Release) loader_.Release();
}

bool Adaptor::load(const std::string& path, Failure* failure) {
    std::vector<std::string> candidates;
    if (!path.empty()) {
        candidates.push_back(path);
    } else {
#ifdef TS_ADAPTOR_FILE
        candidates = adaptorCandidates(executableDir(), TS_ADAPTOR_FILE);
#else
        candidates = adaptorCandidates(executableDir(), "libTs_PTP_IP.so");
#endif
    }
    std::string errors;
    for (const std::string& c : candidates) {
        // A bare file name goes to the loader's search; a path must exist.
        if (c.find_first_of(os::kPathSeparators) != std::string::npos && access(c.c_str(), F_OK) != 0) {
            if (!path.empty()) errors += "\n  " + c + ": no such file";
            continue;
        }
        if (loader_.load(c)) {
            path_ = c;
            loader_.Init();
            started_ = true;
            return true;
        }
        errors += "\n  " + c + ": " + loader_.error();
    }
    failure->exitCode = kExitFailed;
    failure->message =
        path.empty()
            ? "the adaptor library was not found beside this program; give it with --adaptor PATH" + errors
            : "the adaptor library cannot be loaded:" + errors;
    return false;
}

CameraRecord::~CameraRecord() {
    if (record_) adaptor_->api().ReleaseEnum(record_, 1);
}

std::vector<std::string> recordHeader() {
    return {"NAME", "MODEL", "ADDRESS", "UDN", "SSH", "PAIRING"};
}

// The columns must stay in the order of recordHeader, and cameraName picks the first three by
// index.
std::vector<std::string> recordRow(const CameraObjectInfo& r) {
    BlobAddress where = readBlobAddress(r.blob, r.blobSize);
    // The address stays "?" when the blob cannot be read. The port is taken from the location URL,
    // and is left off when that yields 0.
    std::string address = "?";
    if (where.ok) {
        address = dottedIp(where.ip);
        uint16_t port = urlPort(where.location);
        if (port) address += ":" + std::to_string(port);
    }
    std::string pairing = toUtf8(r.pairingNecessity, 30);
    return {toUtf8(r.friendlyName, 256), toUtf8(r.modelName, 256),         address,
            toUtf8(r.udn, 37),           r.sshSupport == 1 ? "yes" : "no", pairing.empty() ? "-" : pairing};
}

std::unique_ptr<CameraRecord> describeCamera(Adaptor& adaptor, const Endpoint& camera, Failure* failure) {
    uint8_t address[6];
    std::memcpy(address, &camera.ip, 4);  // the first octet in the lowest byte, as the host keeps it
    address[4] = static_cast<uint8_t>(camera.port & 0xFF);
    address[5] = static_cast<uint8_t>(camera.port >> 8);
    CameraObjectInfo* record = adaptor.api().GetCameraObjectInfofromDetector(address, kConnectionTypeIp);
    if (!record) {
        *failure = explainDescribeFailure(camera.text, camera.port, probeTcp(camera.ip, camera.port, 1000));
        return nullptr;
    }
    return std::make_unique<CameraRecord>(adaptor, record);
}

// Both arguments are kept as references and must outlive the connection.
Connection::Connection(Adaptor& adaptor, const Options& options) : adaptor_(adaptor), options_(options) {}

Connection::~Connection() {
    // Runs while the members still exist, so the context, host device, settings and GUID given to
    // the adaptor are valid during the release.
    release();
}

bool Connection::open(const Endpoint& camera, Failure* failure, CameraObjectInfo* record) {
    record_ = record;
    if (!record_) {
        owned_ = describeCamera(adaptor_, camera, failure);
        if (!owned_) return false;
        record_ = owned_->get();
    }
    if (options_.ptpPort) record_->ptpipPort = options_.ptpPort;
    if (options_.sshPort) record_->sshPort = options_.sshPort;
    if (!options_.sshUser.empty() && record_->sshSupport != 1) {
        // SSH was asked for: the connection must not quietly go out unencrypted instead.
        if (!options_.quiet)
            std::fprintf(stderr, "tsptp: the camera's description does not offer SSH; trying SSH as asked\n");
        record_->sshSupport = 1;
    }

    context_ = {};
    context_.hostDevice = &hostDevice_;
    context_.logMask = options_.logMask.value_or(0);
    settings_ = {};
    static const char16_t kName[] = u"tsptp";
    std::memcpy(settings_.initiatorName, kName, sizeof kName - sizeof(char16_t));
    settings_.initiatorNameLength = static_cast<uint16_t>(sizeof kName / sizeof(char16_t) - 1);
    settings_.pairingWait = options_.pairingWait ? 1 : 0;
    GuidResult guid = initiatorGuid(configFolder(), machineId());
    if (!guid.warning.empty() && !options_.quiet)
        std::fprintf(stderr, "tsptp: the initiator GUID is not kept (%s); using one made from this machine\n",
                     guid.warning.c_str());
    guid_ = guid.guid;
    settings_.initiatorGuid = guid_.data();
    settings_.initAcknowledged = ConnectOutcome::kUntouched;
    ConnectionSettings* settings = &settings_;

    const bool ssh = !options_.sshUser.empty();
    // Without --fingerprint the camera's key is checked against the known cameras (or accepted once).
    std::string fingerprint = options_.fingerprint;
    KnownCamera remember;
    if (ssh && fingerprint.empty()) {
        BlobAddress at = readBlobAddress(record_->blob, record_->blobSize);
        const uint16_t sshPort = record_->sshPort ? static_cast<uint16_t>(record_->sshPort) : kDefaultSshPort;
        if (!fingerprintToTrust(adaptor_, options_, at.ok ? at.ip : camera.ip, sshPort,
                                recordRow(*record_)[3], &fingerprint, &remember, failure))
            return false;
    }
    std::string password;
    if (ssh && !readSshPassword(&password)) {
        *failure = {kExitUsage, "no SSH password: set TSPTP_SSH_PASSWORD or run on a terminal to be asked"};
        return false;
    }
    IDeviceConnection* c = adaptor_.api().Connect(
        record_, &context_, &settings, options_.mode, ssh ? options_.sshUser.c_str() : nullptr,
        ssh ? password.c_str() : nullptr, ssh ? fingerprint.c_str() : nullptr,
        static_cast<uint32_t>(fingerprint.size()), options_.portBase);
    // The password is not kept once the connection is made.
    if (!password.empty()) os::wipe(password.data(), password.size());
    if (!c) {
        ConnectOutcome o;
        o.errorCode = settings_.errorCode;
        o.initAcknowledged = settings_.initAcknowledged;
        o.initFailReason = settings_.initFailReason;
        uint16_t port = record_->ptpipPort ? static_cast<uint16_t>(record_->ptpipPort) : 15740;
        BlobAddress where = readBlobAddress(record_->blob, record_->blobSize);
        uint32_t ip = where.ok ? where.ip : camera.ip;
        Probe probe = Probe::NotTried;
        if (o.errorCode == 0 && o.initFailReason == 0 && o.initAcknowledged != 1)
            probe = probeTcp(ip, port, 1000);
        *failure = explainConnectFailure(o, options_.mode, probe, dottedIp(ip), port);
        return false;
    }
    // Only a connection that stands makes a camera known.
    if (!remember.where.empty()) {
        std::string error;
        if (KnownCameras known(configFolder()); !known.add(remember, &error))
            std::fprintf(stderr, "tsptp: the camera is not remembered: %s\n", error.c_str());
        else if (!options_.quiet)
            std::fprintf(stderr, "tsptp: %s is now a known camera (%s)\n", remember.where.c_str(),
                         known.file().c_str());
    }
    std::lock_guard<std::mutex> lock(cancelMutex_);
    connection_ = c;
    return true;
}

void Connection::cancel() {
    std::lock_guard<std::mutex> lock(cancelMutex_);
    adaptor_.api().CancelConnection(true, &context_);
}

bool Connection::release() {
    // The pointer is taken out under the lock and released outside it. A second call, such as the
    // destructor's after an explicit release, finds null and returns false.
    IDeviceConnection* c = nullptr;
    {
        // After this no cancel can reach the object that is about to go.
        std::lock_guard<std::mutex> lock(cancelMutex_);
        c = connection_;
        connection_ = nullptr;
        hostDevice_.clear();
    }
    if (!c) return false;
    return adaptor_.api().ReleaseConnection(&c);
}

std::string Connection::cameraName() const {
    if (!record_) return {};
    std::vector<std::string> row = recordRow(*record_);
    return row[0] + " (" + row[1] + ") at " + row[2];
}

}  // namespace tsptp
