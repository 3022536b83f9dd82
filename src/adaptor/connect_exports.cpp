// Connect and ReleaseConnection: the life of one DeviceConnectionPTP as the host sees it.
#include <memory>
#include <new>

#include "adaptor/connection_in_progress.h"
#include "device/device_connection_ptp.h"
#include "ts_ptp_ip/exports.h"
#include "ts_ptp_ip/host_device.h"
#include "ts_ptp_ip/result_codes.h"

using namespace vantor_kestrel;

extern "C" {

TS_EXPORT IDeviceConnection* Connect(CameraObjectInfo* record, ConnectContext* context,
                                     ConnectionSettings** settings, uint32_t mode, const char* user,
                                     const char* password, const char* fingerprint,
                                     uint32_t fingerprintLength, uint16_t portBase) {
    // Without these there is nothing to connect with nor anywhere to report to.
    if (record == nullptr || context == nullptr || settings == nullptr || *settings == nullptr)
        return nullptr;
    ConnectionSettings* out = *settings;

    // Destroyed through slot 0, as the host would.
    struct Destroyer {
        void operator()(DeviceConnectionPTP* c) const { c->Destroy(kDestroyFreeMemory); }
    };
    std::unique_ptr<DeviceConnectionPTP, Destroyer> connection;
    bool published = false;
    try {
        connection.reset(new DeviceConnectionPTP());
        ts::adaptor::publishInProgress(context, connection.get());
        published = true;
        uint32_t result = connection->connectSequence(record, context, settings, mode, user, password,
                                                      fingerprint, fingerprintLength, portBase);
        ts::adaptor::withdrawInProgress(context);
        published = false;
        if (result != ErrNone) return nullptr;  // the destructor closes whatever was opened
        connection->checkIdentity(record, out);
        if (out->errorCode != ErrNone) return nullptr;
    } catch (const std::bad_alloc&) {
        // Out of memory inside the sequence: the host gets a failed connect, not an exception.
        if (published) ts::adaptor::withdrawInProgress(context);
        return nullptr;
    }

    IDeviceConnection* made = connection.release();
    if (HostDevice* host = context->hostDevice) host->SetDeviceConnection(made);
    return made;
}

TS_EXPORT bool ReleaseConnection(IDeviceConnection** connection) {
    if (connection == nullptr || *connection == nullptr) return false;
    // Only connections made by Connect reach here.
    auto* own = static_cast<DeviceConnectionPTP*>(*connection);
    // A failed disconnect is retried by the destructor, and so is one cut short by lack of memory.
    try {
        own->releaseDisconnect();
    } catch (const std::bad_alloc&) {
    }
    own->Destroy(kDestroyFreeMemory);
    *connection = nullptr;
    return true;
}

}  // extern "C"
