// `tsptp fingerprint`: the camera's SSH host-key fingerprint through the adaptor's export.
#include "tools/commands.h"
#include "ts_ptp_ip/result_codes.h"

namespace tsptp {

using namespace vantor_kestrel;

// Reads a camera's SSH host-key fingerprint through the adaptor, without opening a Connection, and
// prints it with the address in JSON. The camera option must be set.
int runFingerprint(App& app) {
    LeaveOnInterrupt leave(app);
    const Endpoint& ep = *app.options.camera;
    uint8_t text[128] = {};
    uint32_t length = 0;
    uint32_t rc = app.adaptor.api().GetFingerprint(ep.ip, ep.port, text, sizeof text, &length);
    const std::string where = ep.text + ":" + std::to_string(ep.port);
    // The length is checked before it is used to build the string, which would otherwise read past
    // the buffer.
    if (rc != ErrNone || length == 0 || length > sizeof text) {
        return report(
            {kExitUnreachable, "no SSH host key could be read from " + where + ": " + describeResult(rc)});
    }
    const std::string fingerprint(reinterpret_cast<const char*>(text), length);
    printResult(Json::object().set("address", where).set("fingerprint", fingerprint), fingerprint + "\n");
    return kExitOk;
}

}  // namespace tsptp
