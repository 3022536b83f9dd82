// KsCommandData's four members as a host built with Microsoft's compiler calls them: the object in
// RCX, the other object in RDX, and the constructors hand the object back in RAX, which g++'s own
// constructors do not. The .def file exports these under the Microsoft names.
#include <new>

#include "adaptor/ks_command_copy.h"

using vantor_kestrel::KsCommandData;

extern "C" {

KsCommandData* TsKsDefaultConstruct(KsCommandData* self) {
    self->code = 0;
    self->size = 0;
    self->data = nullptr;
    return self;
}

// Memory running out leaves data null and size 0: an exception must not reach the host.
KsCommandData* TsKsAssign(KsCommandData* self, const KsCommandData* other) {
    if (!vantor_kestrel::copyCommandData(*self, *other)) {
        self->data = nullptr;
        self->size = 0;
    }
    return self;
}

KsCommandData* TsKsCopyConstruct(KsCommandData* self, const KsCommandData* other) {
    TsKsDefaultConstruct(self);
    return TsKsAssign(self, other);
}

void TsKsDestroy(KsCommandData* self) {
    vantor_kestrel::releaseCommandData(*self);
}

}  // extern "C"
