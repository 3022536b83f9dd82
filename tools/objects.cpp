#include "tools/objects.h"

#include <functional>

#include "ts_ptp_ip/result_codes.h"

namespace tsptp {

using namespace vantor_kestrel;

namespace {

constexpr uint16_t kOpGetObjectPropList = 0x9805;
constexpr uint16_t kOpGetContentsInfoList = 0x923C;
constexpr int kMaxPages = 10000;
constexpr uint32_t kFirstCapacity = 64 * 1024;
constexpr uint32_t kMaxCapacity = 64u << 20;

// Runs a read slot that reports the size it received even when it did not fit, again with room for
// that size once.
uint32_t readGrowing(std::vector<uint8_t>* buffer,
                     const std::function<uint32_t(uint32_t capacity, uint8_t* data, int32_t* size)>& slot,
                     int32_t* size) {
    buffer->assign(kFirstCapacity, 0);
    *size = 0;
    uint32_t rc = slot(static_cast<uint32_t>(buffer->size()), buffer->data(), size);
    if (rc != ErrNone && *size > 0 && static_cast<uint32_t>(*size) > buffer->size() &&
        static_cast<uint32_t>(*size) <= kMaxCapacity) {
        buffer->assign(static_cast<size_t>(*size), 0);
        rc = slot(static_cast<uint32_t>(buffer->size()), buffer->data(), size);
    }
    return rc;
}

bool readProperty(IDeviceConnection* dev, uint32_t handle, uint16_t property, uint16_t type,
                  ObjectPropElement* element) {
    std::vector<uint8_t> buffer;
    int32_t size = 0;
    uint32_t rc = readGrowing(
        &buffer,
        [&](uint32_t capacity, uint8_t* data, int32_t* got) {
            return dev->GetObjectPropValue(handle, property, static_cast<int32_t>(capacity), data, got);
        },
        &size);
    if (rc != ErrNone || size <= 0 || static_cast<size_t>(size) > buffer.size()) return false;
    // The value comes without its type: sizes are u64 (or u32 from a small camera), names and dates
    // strings.
    if (type != 0xFFFF) type = size >= 8 ? 0x0008 : size >= 4 ? 0x0006 : 0x0004;
    size_t used = 0;
    element->handle = handle;
    element->property = property;
    return decodeValue(type, buffer.data(), static_cast<size_t>(size), &element->value, &used);
}

// Every object of a storage from the contents information list, page by page where the camera sends
// fewer entries than match. False when the camera does not give the list (the caller then asks object
// by object); true with failure set when the list is malformed.
bool readContentsList(IDeviceConnection* dev, uint32_t storage, StorageListing* out, Failure* failure) {
    uint32_t first = 0;
    for (int page = 0; page < kMaxPages; ++page) {
        std::vector<uint8_t> buffer(kFirstCapacity, 0);
        uint64_t size = 0;
        // storage, any format, -, first index, as many entries as the camera gives
        uint32_t rc = dev->GetContentsInfoList(storage, 0, 0, first, 0, buffer.size(), buffer.data(), &size);
        if (rc != ErrNone && size > buffer.size() && size <= kMaxCapacity) {
            buffer.assign(static_cast<size_t>(size), 0);
            rc = dev->GetContentsInfoList(storage, 0, 0, first, 0, buffer.size(), buffer.data(), &size);
        }
        if (rc != ErrNone || size == 0 || size > buffer.size()) {
            if (page == 0) return false;
            *failure = {exitForResult(rc), "the contents list of storage " + hex(storage, 8) +
                                               " broke off after " + std::to_string(first) + " entries"};
            return true;
        }
        auto list = decodeContentsInfoList(buffer.data(), static_cast<size_t>(size));
        if (!list) {
            *failure = {kExitFailed,
                        "the camera's contents list of storage " + hex(storage, 8) + " is malformed"};
            return true;
        }
        for (ObjectSummary& o : list->entries) {
            o.storage = storage;
            out->objects.push_back(std::move(o));
        }
        first += static_cast<uint32_t>(list->entries.size());
        if (list->entries.empty() || first >= list->matching) return true;
    }
    return true;
}

}  // namespace

bool readObject(Connection& connection, uint32_t handle, ObjectSummary* out, Failure* failure) {
    IDeviceConnection* dev = connection.device();
    *out = {};
    out->handle = handle;
    std::vector<ObjectPropElement> elements;
    bool listed = false;
    if (dev->IsOperationSupported(kOpGetObjectPropList)) {
        // handle, any format, every property, no group, this object only
        uint32_t params[5] = {handle, 0, 0xFFFFFFFF, 0, 0};
        std::vector<uint8_t> buffer;
        int32_t size = 0;
        uint32_t rc = readGrowing(
            &buffer,
            [&](uint32_t capacity, uint8_t* data, int32_t* got) {
                return dev->GetObjectPropList(params, 5, capacity, data, got);
            },
            &size);
        if (rc == ErrNone && size > 0 && static_cast<size_t>(size) <= buffer.size()) {
            auto decoded = decodeObjectPropList(buffer.data(), static_cast<size_t>(size));
            if (!decoded) {
                *failure = {kExitFailed,
                            "the camera's property list of object " + hex(handle, 8) + " is malformed"};
                return false;
            }
            elements = std::move(*decoded);
            listed = true;
        }
    }
    if (!listed) {
        const std::pair<uint16_t, uint16_t> wanted[] = {
            {kPropFileName, 0xFFFF}, {kPropObjectSize, 0x0008}, {kPropDateModified, 0xFFFF}};
        bool any = false;
        for (const auto& [property, type] : wanted) {
            ObjectPropElement e;
            if (readProperty(dev, handle, property, type, &e)) {
                elements.push_back(std::move(e));
                any = true;
            }
        }
        if (!any) {
            *failure = {kExitFailed, "the camera describes no object " + hex(handle, 8)};
            return false;
        }
    }
    applyElements(elements, out);
    return true;
}

bool readStorages(Connection& connection, const uint32_t* only, std::vector<StorageListing>* out,
                  Failure* failure) {
    IDeviceConnection* dev = connection.device();
    out->clear();
    // The storage slot reports no size: a zeroed block, read up to the count the camera wrote.
    std::vector<uint8_t> ids(16 * 1024, 0);
    uint32_t rc = dev->GetStorageIDs(static_cast<uint32_t>(ids.size()), ids.data());
    if (rc != ErrNone) {
        *failure = {exitForResult(rc), "the camera lists no storage: " + describeResult(rc)};
        return false;
    }
    auto storages = decodeU32Array(ids.data(), ids.size());
    if (!storages) {
        *failure = {kExitFailed, "the camera's storage list is malformed"};
        return false;
    }
    for (uint32_t id : *storages) {
        if (only && id != *only) continue;
        StorageListing listing;
        listing.id = id;
        if (dev->IsOperationSupported(kOpGetContentsInfoList)) {
            Failure listFailure;
            if (readContentsList(dev, id, &listing, &listFailure)) {
                if (!listFailure.message.empty()) {
                    *failure = listFailure;
                    return false;
                }
                out->push_back(std::move(listing));
                continue;
            }
            listing.objects.clear();
        }
        std::vector<uint8_t> buffer;
        int32_t size = 0;
        // Every object of the storage, of any format, wherever it sits.
        rc = readGrowing(
            &buffer,
            [&](uint32_t capacity, uint8_t* data, int32_t* got) {
                return dev->GetObjectHandles(id, 0, 0, capacity, data, got);
            },
            &size);
        if (rc != ErrNone || size <= 0 || static_cast<size_t>(size) > buffer.size()) {
            *failure = {exitForResult(rc),
                        "the objects of storage " + hex(id, 8) + " cannot be read: " + describeResult(rc)};
            return false;
        }
        auto handles = decodeU32Array(buffer.data(), static_cast<size_t>(size));
        if (!handles) {
            *failure = {kExitFailed, "the camera's object list of storage " + hex(id, 8) + " is malformed"};
            return false;
        }
        for (uint32_t h : *handles) {
            // An object the camera does not describe is still listed, by its handle.
            ObjectSummary o;
            Failure ignored;
            if (!readObject(connection, h, &o, &ignored)) {
                o = {};
                o.handle = h;
            }
            listing.objects.push_back(std::move(o));
        }
        out->push_back(std::move(listing));
    }
    if (only && out->empty()) {
        *failure = {kExitFailed, "the camera has no storage " + hex(*only, 8)};
        return false;
    }
    return true;
}

}  // namespace tsptp
