// The SSH path of the connection: a tunnel to the camera whose local ends the command and event
// channels connect to. Everything the transport does with SSH goes through these two functions.
#include "ptpip/ptpip_connection.h"

#include "ptpip/transport_internal.h"

namespace ts {

// Brings the tunnel up and points the connect ports at its local ends: 0, or one of
// PTPIP_ERR_SSH_CREATE .. PTPIP_ERR_SSH_FORWARD with the tunnel stopped and the SSH settings cleared.
int32_t ptpipconnection::openSshPath(const char*, uint16_t) {
    // No tunnel is part of this build yet: the SSH context cannot be created.
    closeSshPath();
    return PTPIP_ERR_SSH_CREATE;
}

// Stops the tunnel (when one runs) and forgets the SSH settings.
void ptpipconnection::closeSshPath() {
    if (sshEnabled_) ssh_.reset();
    sshEnabled_ = 0;
    sshUser_ = nullptr;
    sshPassword_ = nullptr;
    sshFingerprint_.clear();
}

}  // namespace ts
