// GetFingerprint until the SSH facade is in place: every camera reads as one without a fingerprint,
// which is the answer the host gets for a camera it cannot reach. Buffer and length stay untouched.
#include "ts_ptp_ip/exports.h"
#include "ts_ptp_ip/result_codes.h"

extern "C" TS_EXPORT uint32_t GetFingerprint(uint32_t /*address*/, uint16_t /*sshPort*/, uint8_t* /*buffer*/,
                                             uint64_t /*size*/, uint32_t* /*lengthOut*/) {
    return vantor_kestrel::ErrFingerprint;
}
