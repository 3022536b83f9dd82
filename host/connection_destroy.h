// Destroying a connection as the host core does: through slot 0 with the free-memory flag. The
// interface has no public destructor, so host code never deletes a connection itself.
#pragma once

#include <memory>

#include "ts_ptp_ip/device_connection.h"

namespace host {

inline void destroyConnection(vantor_kestrel::IDeviceConnection* connection) {
    if (connection != nullptr) connection->Destroy(vantor_kestrel::kDestroyFreeMemory);
}

struct ConnectionDestroyer {
    void operator()(vantor_kestrel::IDeviceConnection* connection) const { destroyConnection(connection); }
};

// A connection the host holds on its own (ReleaseConnection is the adaptor's way; this is slot 0's).
using OwnedConnection = std::unique_ptr<vantor_kestrel::IDeviceConnection, ConnectionDestroyer>;

}  // namespace host
