// The connection object: construction, the settings of the connection request, cancel and the
// event callback, and the timing seam.
#include "ptpip/ptpip_connection.h"

#include <cstdlib>
#include <cstring>

#include "ptpip/packets.h"
#include "ptpip/transport_internal.h"

namespace ts {

using namespace ptpip;
using namespace transport;

namespace {

// Declared as an array rather than a pointer so that sizeof covers all six units, terminator
// included.
const char16_t kDefaultName[] = u"TSSDK";

// Built on first use, so it is ready even for callers that run during static initialization.
PtpipTiming& timingStorage() {
    static PtpipTiming timing;
    return timing;
}

}  // namespace

PtpipTiming& ptpipTiming() {
    return timingStorage();
}
void resetPtpipTiming() {
    // Assigns in place, so references already obtained from ptpipTiming() stay valid and see the
    // defaults again.
    timingStorage() = PtpipTiming{};
}

// ---------------------------------------------------------------------------------------------------
// Construction and settings
// ---------------------------------------------------------------------------------------------------

ptpipconnection::ptpipconnection() : events_(std::make_shared<EventChannel>()) {
    // Puts the default name in place, so the name and its count are usable even if the host never
    // sets one.
    setFriendlyName(nullptr, 0);
}

ptpipconnection::~ptpipconnection() {
    // Runs before the SSH path is closed, so the destructor does not take the tunnel away from
    // under it.
    disconnect();
    closeSshPath();
}

void ptpipconnection::setInitiatorGuid(const uint8_t guid[16]) {
    if (guid)
        std::memcpy(initiatorGuid_, guid, 16);
    else
        std::memset(initiatorGuid_, 0, 16);
}

void ptpipconnection::setFriendlyName(const char16_t* name, uint16_t length) {
    // Clearing the whole buffer removes the rest of a longer earlier name and supplies the
    // terminator that the copy below does not write.
    std::memset(friendlyName_, 0, sizeof(friendlyName_));
    if (!name || length == 0) {
        std::memcpy(friendlyName_, kDefaultName, sizeof(kDefaultName));
        friendlyNameCount_ = 6;
        return;
    }
    // One unit is reserved for the terminator: a length of 50 becomes 43, and the stored count is
    // 44.
    if (length > kFriendlyNameUnits - 1) length = kFriendlyNameUnits - 1;
    std::memcpy(friendlyName_, name, length * sizeof(char16_t));
    friendlyNameCount_ = static_cast<uint16_t>(length + 1);
}

void ptpipconnection::setSshSettings(const char* user, const char* password, const char* fingerprint,
                                     uint32_t fingerprintLength) {
    // Copies: the host's texts need not outlive Connect.
    sshUser_.assign(user ? user : "");
    sshPassword_.assign(password ? password : "");
    sshFingerprint_.assign(fingerprint ? fingerprint : "",
                           fingerprint ? fingerprint + fingerprintLength : nullptr);
    // The range copy above adds no terminator; this one lets the bytes be read as a C string and
    // makes the vector one longer than the given length.
    sshFingerprint_.push_back('\0');
    sshEnabled_ = 1;
}

// Either output may be null when the caller does not want it.
bool ptpipconnection::connectionFacts(uint8_t responderGuid[16], uint32_t* initFailReason) const {
    if (responderGuid) std::memcpy(responderGuid, responderGuid_, 16);
    if (initFailReason) *initFailReason = initFailReason_;
    return commandUp_ != 0;
}

// An index out of range gives 0, and any nonzero which selects the connect ports.
uint16_t ptpipconnection::port(uint32_t which, uint32_t index) const {
    if (index >= 4) return 0;
    return which == 0 ? cameraPorts_[index] : connectPorts_[index];
}

int32_t ptpipconnection::retargetForward(uint16_t localPort, uint16_t destinationPort) {
    if (!ssh_) return -1;  // no tunnel exists on the direct path
    return ssh_->changePortForwarding(localPort, destinationPort);
}

void ptpipconnection::setcancelreceiveretry() {
    LogWrite(log_, kCatProgress, "%s:%d:", "ptpipconnection::setcancelreceiveretry", 2206);
    // Only raises an atomic flag, so another thread may call this; a wait ends when its own code
    // looks at the flag.
    cancel_.store(true);
}

void ptpipconnection::setEventCallback(uint64_t context, PtpEventCallback callback) {
    events_->setCallback(context, callback);
}

// Null is accepted, so a caller can release unconditionally after a transaction that brought no
// data.
void ptpipconnection::releaseData(uint8_t* data) {
    std::free(data);
}

}  // namespace ts
