// The host's entry points for socket library start and stop, cancelling, and the adaptor's names.
// Nothing here throws into the host.
#include "ts_ptp_ip/exports.h"

#include "adaptor/connection_in_progress.h"
#include "platform/platform.h"
#include "ts_ptp_ip/host_device.h"

using namespace vantor_kestrel;

namespace {

// Copies text with its terminator when the buffer holds all of it; otherwise writes nothing.
template <std::size_t N>
bool copyName(char16_t* buffer, uint64_t size, const char16_t (&text)[N]) {
    if (buffer == nullptr || size == 0) return false;
    if (size / 2 < N) return false;
    for (std::size_t i = 0; i < N; ++i) buffer[i] = text[i];
    return true;
}

}  // namespace

extern "C" {

TS_EXPORT bool Init() {
    plat::netStartup();  // its result is of no use to the host
    return true;
}

TS_EXPORT bool Release() {
    plat::netCleanup();
    return true;
}

TS_EXPORT bool CancelConnection(bool cancel, ConnectContext* context) {
    if (!cancel) return true;
    if (context == nullptr) return false;
    if (ts::adaptor::cancelInProgress(context)) return true;
    HostDevice* host = context->hostDevice;
    if (host == nullptr) return false;
    IDeviceConnection* current = host->GetDeviceConnection();
    if (current == nullptr) return false;
    current->Cancel();
    return true;
}

TS_EXPORT bool GetAdaptorName(char16_t* buffer, uint64_t size) {
    return copyName(buffer, size, kAdaptorName);
}

TS_EXPORT bool GetConnectionTypeName(char16_t* buffer, uint64_t size) {
    return copyName(buffer, size, kConnectionTypeName);
}

}  // extern "C"
