// The connection Connect is building, as published in the host's ConnectContext for CancelConnection.
#pragma once

#include "ts_ptp_ip/connect.h"
#include "ts_ptp_ip/device_connection.h"

namespace ts::adaptor {

void publishInProgress(vantor_kestrel::ConnectContext* context,
                       vantor_kestrel::IDeviceConnection* connection);
// Once this returns, no CancelConnection still uses the connection that was published.
void withdrawInProgress(vantor_kestrel::ConnectContext* context);
// Cancels the published connection, if any; false when there is none.
bool cancelInProgress(vantor_kestrel::ConnectContext* context);

}  // namespace ts::adaptor
