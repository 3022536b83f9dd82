// The connection object itself: construction, the connect sequence with its SSH choice, mode checks and
// error mapping, the identity check, the release disconnect, destruction, and the slots that only read
// what the transport cached or keep host settings.
#include "device/device_connection_ptp.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "discovery/description.h"
#include "support/url.h"
#include "discovery/description_fetch.h"
#include "liveview/live_view_client.h"
#include "support/little_endian.h"
#include "support/wide_field.h"
#include "ts_ptp_ip/result_codes.h"

namespace vantor_kestrel {

namespace {

constexpr uint32_t kInitiatorNameMax = 40;  // characters of the settings' name field
constexpr uint32_t kNoExtDeviceInfo = 0xFFFFFFFE;
constexpr uint32_t kOperationDescriptionFile = 0x923A;
constexpr uint32_t kDescriptionFileKind = 2;

uint16_t portOrDefault(uint32_t field, uint16_t fallback) {
    uint16_t port = static_cast<uint16_t>(field);
    return port != 0 ? port : fallback;
}

// The text between <tag> and </tag> compared with "Enable" over the value's own length, so an empty
// value or a beginning of "Enable" counts as enabled.
bool checkSupportTag(const char* text, const char* openTag, const char* closeTag, uint8_t* enabled) {
    if (enabled) *enabled = 0;
    if (!text) return false;
    const char* open = std::strstr(text, openTag);
    const char* close = std::strstr(text, closeTag);
    if (!open || !close) return false;
    const char* value = open + std::strlen(openTag);
    bool match;
    if (close >= value) {
        match = std::strncmp(value, "Enable", static_cast<size_t>(close - value)) == 0;
    } else {
        // A closing tag only before the opening one leaves no bounded value: the rest of the text is it.
        match = std::strcmp(value, "Enable") == 0;
    }
    if (match && enabled) *enabled = 1;
    return true;
}

}  // namespace

void LiveViewClientDeleter::operator()(ts::LiveViewClient* client) const {
    delete client;
}

DeviceConnectionPTP::DeviceConnectionPTP()
    : transferSetting_(kDefaultTransferSetting),
      transport_(),
      isConnected_(false),
      log_(),
      liveViewClient_(nullptr),
      liveViewRefused_(false) {
    // Set before Connect publishes the object: a cancel from another thread logs through it at once.
    transport_.setLogTarget(&log_);
}

DeviceConnectionPTP::~DeviceConnectionPTP() {
    if (isConnected_) transport_.disconnect();
    liveViewClient_.reset();
    // The transport is destroyed with the object; its destructor closes whatever is still open.
}

void* DeviceConnectionPTP::Destroy(uint32_t flags) {
    // Connect made the object with new; the host asks for the memory back with the flag.
    if (flags & kDestroyFreeMemory) {
        delete this;
    } else {
        this->~DeviceConnectionPTP();
    }
    return this;
}

uint32_t DeviceConnectionPTP::connectSequence(CameraObjectInfo* record, ConnectContext* ctx,
                                              ConnectionSettings** settingsRef, uint32_t mode,
                                              const char* user, const char* password, const char* fingerprint,
                                              uint32_t fingerprintLength, uint16_t portBase) {
    if (!record || !ctx || !settingsRef || !*settingsRef) return ErrInvalidArgument;
    ConnectionSettings* settings = *settingsRef;

    ts::AssignLogTarget(log_, reinterpret_cast<uint64_t>(ctx->hostDevice), ctx->logMask);

    static const uint8_t kZeroGuid[16] = {};
    transport_.setInitiatorGuid(settings->initiatorGuid ? settings->initiatorGuid : kZeroGuid);
    uint16_t nameLength = settings->initiatorNameLength;
    if (nameLength > kInitiatorNameMax) nameLength = kInitiatorNameMax;
    transport_.setFriendlyName(settings->initiatorName, nameLength);
    transport_.setHostValue(settings->hostValue);

    ts::DeviceDescription desc;
    bool parsed = parseDescriptionBlob(desc, record->blob, record->blobSize);
    char address[64] = {};
    ts::dottedAddress(desc, address, sizeof(address));

    const uint16_t ports[4] = {portOrDefault(record->sshPort, kDefaultSshPort),
                               portOrDefault(record->descriptionPort, kDefaultDescriptionPort),
                               portOrDefault(record->ptpipPort, kDefaultPtpipPort),
                               portOrDefault(record->liveViewPort, kDefaultLiveViewPort)};

    if (record->sshSupport == 1 && user && password && fingerprint && fingerprintLength > 1) {
        transport_.setSshSettings(user, password, fingerprint, fingerprintLength);
    }

    uint32_t result = ErrNone;
    bool fillOutputs = true;
    // A record without a readable description names no camera: never connect to the empty address.
    ts::PtpipResult r = parsed
                            ? transport_.openPTPIP(address, settings->pairingWait, mode, ports, 4, portBase)
                            : ts::PTPIP_ERR_CONNECT;
    if (r == ts::PTPIP_OK) {
        uint32_t modeResult = checkConnectMode(mode);
        if (modeResult != ErrNone) return modeResult;
        r = transport_.openSession(mode);
        if (r == ts::PTPIP_OK) {
            isConnected_ = true;
            ts::LogWrite(&log_, ts::logcat::kProgress, "Connect.");
        }
    }
    if (r != ts::PTPIP_OK) {
        const ConnectFailure failure = connectFailureFor(r);
        result = failure.result;
        fillOutputs = failure.fillOutputs;
        if (failure.stored != 0) settings->errorCode = failure.stored;
    }

    if (fillOutputs) {
        ts::storeWide(record->udn, desc.udn());
        ts::storeWide(record->pairingNecessity, desc.pairingNecessity());
        uint8_t responderGuid[16];
        uint32_t reason = 0;
        settings->initAcknowledged = transport_.connectionFacts(responderGuid, &reason) ? 1 : 0;
        settings->initFailReason = reason;
        static_assert(sizeof(settings->deviceUdn) == ts::kUdnSize);
        std::memcpy(settings->deviceUdn, desc.udn(), ts::kUdnSize);
    }
    return result;
}

// Modes 1 and 2 ask the camera's own description file whether the connection kind is allowed.
uint32_t DeviceConnectionPTP::checkConnectMode(uint32_t mode) {
    if (mode != ConnectModeMediaServer && mode != ConnectModeContentsTransfer) return ErrNone;
    const uint32_t failure =
        mode == ConnectModeContentsTransfer ? ErrContentsTransferUnsupported : ErrMediaServerUnsupported;
    if (!IsOperationSupported(kOperationDescriptionFile)) {
        return mode == ConnectModeContentsTransfer ? failure : ErrNone;
    }
    // One byte more than the capacity keeps the text terminated when the file fills the block.
    std::vector<uint8_t> file(kDescriptionFileBytes + 1, 0);
    uint64_t size = 0;
    uint32_t got = GetDeviceDescriptionFile(kDescriptionFileKind, kDescriptionFileBytes, file.data(), &size);
    if (got != ErrNone) return failure;
    const char* text = reinterpret_cast<const char*>(file.data());
    uint8_t enabled = 0;
    bool found = mode == ConnectModeContentsTransfer ? CheckContentsTransferSupport(text, &enabled)
                                                     : CheckMediaServerSupport(text, &enabled);
    return found && enabled == 1 ? ErrNone : failure;
}

void DeviceConnectionPTP::checkIdentity(CameraObjectInfo* record, ConnectionSettings* settings) {
    if (!record || !settings) return;
    ts::DeviceDescription desc;
    parseDescriptionBlob(desc, record->blob, record->blobSize);
    if (desc.location()[0] == '\0') return;
    uint8_t mac[6] = {};
    uint32_t code = ts::fetchMacAddress(desc.ipAddress(), static_cast<uint16_t>(record->descriptionPort), mac,
                                        desc.location());
    if (code != 0) {
        settings->errorCode = code;
        return;
    }
    const uint8_t* stored = desc.macAddress();
    if (std::memcmp(mac, stored, 4) != 0 || std::memcmp(mac + 4, stored + 4, 2) != 0) {
        settings->errorCode = ErrDeviceChanged;
    }
}

uint32_t DeviceConnectionPTP::releaseDisconnect() {
    if (transport_.disconnect() != ts::PTPIP_OK) return ErrConnection;
    isConnected_ = false;
    return ErrNone;
}

// --- slots that read the transport's caches or keep host settings ------------------------------------

bool DeviceConnectionPTP::GetConnectPorts(uint16_t ports[4], uint32_t* count) {
    if (ports) {
        for (uint32_t i = 0; i < 4; ++i) ports[i] = transport_.port(1, i);
    }
    if (count) *count = 4;
    return true;
}

uint32_t DeviceConnectionPTP::GetExtDeviceInfoVersion(uint32_t* version) {
    uint32_t v = 0;
    transport_.getExtDeviceInfoVersion(&v);
    if (version) *version = v < 300 ? 300 : v;
    return ErrNone;
}

uint32_t DeviceConnectionPTP::GetVendorProtocolVersion() {
    return transport_.vendorProtocolVersion();
}

uint32_t DeviceConnectionPTP::GetDeviceInfoData(uint8_t** data, uint32_t* size) {
    const uint8_t* cached = nullptr;
    uint32_t n = 0;
    if (transport_.getDeviceInfo(&cached, &n) != ts::PTPIP_OK) return ErrGetFailed;
    if (data) *data = const_cast<uint8_t*>(cached);
    if (size) *size = n;
    return ErrNone;
}

uint32_t DeviceConnectionPTP::ReservedSlot6() {
    return ReservedSlot1();
}

uint32_t DeviceConnectionPTP::SetTransferSetting(uint32_t value) {
    transferSetting_ = value;
    return ErrNone;
}

void DeviceConnectionPTP::SetEventCallback(uint64_t context, EventCallback callback) {
    transport_.setEventCallback(context, callback);
}

void DeviceConnectionPTP::Cancel() {
    transport_.setcancelreceiveretry();
}

uint32_t DeviceConnectionPTP::GetExtDeviceInfoData(uint8_t** data, uint32_t* size) {
    const uint8_t* cached = nullptr;
    uint32_t n = 0;
    if (transport_.getExtDeviceInfo(&cached, &n) != ts::PTPIP_OK) return kNoExtDeviceInfo;
    if (data) *data = const_cast<uint8_t*>(cached);
    if (size) *size = n;
    return ErrNone;
}

bool DeviceConnectionPTP::IsOperationSupported(uint16_t operationCode) {
    std::vector<uint8_t> block(ts::PTPIP_OPERATION_LIST_BYTES, 0);
    if (transport_.readSupportedOperations(block.data(), ts::PTPIP_OPERATION_LIST_BYTES) != 0) return false;
    uint32_t count = ts::readU32(block.data());
    const uint32_t fit = (ts::PTPIP_OPERATION_LIST_BYTES - 4) / 2;
    if (count > fit) count = fit;
    for (uint32_t i = 0; i < count; ++i) {
        if (ts::readU16(block.data() + 4 + 2 * i) == operationCode) return true;
    }
    return false;
}

void DeviceConnectionPTP::GetAdaptorParameters(AdaptorParameterRecord* record) {
    if (!record) return;
    record->value0 = 1000;
    record->value32 = 1;
    record->value56 = 16000;
    record->value64 = 100;
}

bool DeviceConnectionPTP::CheckContentsTransferSupport(const char* text, uint8_t* enabled) {
    return checkSupportTag(text, "<X_PTP_ContentsTransferSupport>", "</X_PTP_ContentsTransferSupport>",
                           enabled);
}

bool DeviceConnectionPTP::CheckMediaServerSupport(const char* text, uint8_t* enabled) {
    return checkSupportTag(text, "<X_PTP_MediaServerSupport>", "</X_PTP_MediaServerSupport>", enabled);
}

// --- HTTP live view ----------------------------------------------------------------------------------

uint32_t DeviceConnectionPTP::StartHttpLiveView(const char* url, CameraObjectInfo* record) {
    // Out of memory, the stream does not start; the host gets the code, not an exception.
    try {
        return startLiveView(url, record);
    } catch (const std::bad_alloc&) {
        liveViewClient_.reset();
        return ErrHttpStream;
    }
}

uint32_t DeviceConnectionPTP::startLiveView(const char* url, CameraObjectInfo* record) {
    if (liveViewRefused_) return ErrHttpStream;
    liveViewClient_.reset();
    if (!url || !record) return ErrHttpStream;

    ts::DeviceDescription desc;
    parseDescriptionBlob(desc, record->blob, record->blobSize);
    char address[64] = {};
    ts::dottedAddress(desc, address, sizeof(address));
    const bool viaSsh = transport_.sshEnabled();
    // The stream must come from the camera itself; through SSH the tunnel only reaches the camera.
    if (!viaSsh && !ts::urlNamesAddress(url, address)) {
        liveViewRefused_ = true;
        return ErrHttpStream;
    }

    liveViewClient_.reset(new ts::LiveViewClient());
    const uint16_t urlPort = ts::portFromUrl(url, kDefaultStreamPort);
    const uint16_t configured = transport_.port(0, 3);
    const uint16_t connectPort = transport_.port(1, 3);
    const bool special = configured == kDefaultStreamPort || configured == kDefaultLiveViewPort;
    uint16_t streamPort = connectPort;
    if (!viaSsh) {
        if (special) streamPort = urlPort;
    } else if (special && urlPort != (liveViewForwardPort_ ? liveViewForwardPort_ : configured)) {
        // The camera streams on another port than the one the forward points at now: point it there.
        if (transport_.retargetForward(connectPort, urlPort) != 0) return ErrHttpStream;
        liveViewForwardPort_ = urlPort;
    }
    return liveViewClient_->setupStream(url, viaSsh, streamPort) ? ErrNone : ErrHttpStream;
}

uint32_t DeviceConnectionPTP::WaitHttpLiveViewReady() {
    ts::LiveViewClient* client = liveViewClient_.get();
    if (!client) return ErrConnection;
    const ts::LiveViewTiming& timing = client->timing();
    for (uint32_t attempt = 0; attempt < timing.readyAttempts; ++attempt) {
        if (client->stopPending()) return ErrConnection;
        plat::sleepMs(timing.readyPauseMs);
        if (client->openStream()) return ErrNone;
    }
    return ErrConnection;
}

uint32_t DeviceConnectionPTP::StopHttpLiveView() {
    // The client stays until the next slot 72 or the connection's end; only its stream stops.
    if (ts::LiveViewClient* client = liveViewClient_.get()) {
        client->requestStop();
        client->closeStream();
    }
    return ErrNone;
}

uint32_t DeviceConnectionPTP::GetHttpLiveViewBufferSize() {
    return kHttpLiveViewBufferSize;
}

uint32_t DeviceConnectionPTP::GetHttpLiveViewFrame(uint8_t* buffer, uint32_t capacity) {
    ts::LiveViewClient* client = liveViewClient_.get();
    if (!client) return ErrHttpStream;
    return client->readFrame(buffer, capacity) != 0 ? ErrNone : ErrHttpStream;
}

}  // namespace vantor_kestrel
