#include "adaptor/connection_in_progress.h"

#include <atomic>
#include <mutex>

namespace ts::adaptor {

namespace {

// Held while the connection in progress is withdrawn and while a cancel uses it, so that a cancel
// racing with the end of Connect never reaches a destroyed object. The cancel only sets a flag.
std::mutex g_lock;

std::atomic_ref<vantor_kestrel::IDeviceConnection*> slot(vantor_kestrel::ConnectContext* context) {
    return std::atomic_ref<vantor_kestrel::IDeviceConnection*>(context->connectionInProgress);
}

}  // namespace

void publishInProgress(vantor_kestrel::ConnectContext* context,
                       vantor_kestrel::IDeviceConnection* connection) {
    slot(context).store(connection);
}

void withdrawInProgress(vantor_kestrel::ConnectContext* context) {
    std::lock_guard<std::mutex> lock(g_lock);
    slot(context).store(nullptr);
}

bool cancelInProgress(vantor_kestrel::ConnectContext* context) {
    std::lock_guard<std::mutex> lock(g_lock);
    vantor_kestrel::IDeviceConnection* connecting = slot(context).load();
    if (connecting == nullptr) return false;
    connecting->Cancel();
    return true;
}

}  // namespace ts::adaptor
