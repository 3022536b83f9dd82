// The bodies of KsCommandData's members, shared by the class (which throws when memory runs out) and
// the Windows DLL's exported members (which cannot throw into a host built with another compiler).
#pragma once

#include "ts_ptp_ip/ks_command_data.h"

namespace vantor_kestrel {

// Copies code and size, and a new block of size bytes (zeroes when source has no data; none for size 0).
// False when the block cannot be allocated: code and size are copied then, data is left as it was.
bool copyCommandData(KsCommandData& target, const KsCommandData& source);
// Frees the block (host heap) and clears the pointer.
void releaseCommandData(KsCommandData& target);

}  // namespace vantor_kestrel
