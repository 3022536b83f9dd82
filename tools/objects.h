// Storages and objects read through the slots (storage IDs, object handles, object property list or
// values), shared by `list`, `get` and `capture`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/object_data.h"
#include "tools/session.h"

namespace tsptp {

struct StorageListing {
    uint32_t id = 0;
    std::vector<ObjectSummary> objects;
};

// Every storage (or only `only` when given) with its objects. False with failure set.
bool readStorages(Connection& connection, const uint32_t* only, std::vector<StorageListing>* out,
                  Failure* failure);
// One object's name, size and date. False with failure set.
bool readObject(Connection& connection, uint32_t handle, ObjectSummary* out, Failure* failure);

}  // namespace tsptp
