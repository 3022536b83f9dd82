// Storage and objects: the objects served by handle, their ObjectInfo, whole and partial reads.
#include "emulator/camera_impl.h"

namespace emu {

std::optional<Answer> Camera::Impl::objectAnswer(const Request& req) {
    switch (req.code) {
        case 0x1008:
        case 0x1009:
        case 0x101B:
        case 0x923D: {
            std::optional<ObjectEntry> obj;
            {
                std::lock_guard<std::mutex> lk(mu_);
                auto it = objects_.find(req.param(0));
                if (it != objects_.end()) obj = it->second;
            }
            if (!obj) return Answer::code(kRespInvalidObjectHandle);
            const DataSource& src = obj->content;
            Answer a;
            if (req.code == 0x1008) {
                a.data = DataSource::bytes(
                    obj->objectInfo
                        ? *obj->objectInfo
                        : buildObjectInfo(obj->format,
                                          static_cast<uint32_t>(std::min<uint64_t>(src.size, 0xFFFFFFFFu)),
                                          obj->filename));
                return a;
            }
            if (req.code == 0x1009) {
                a.data = src;
                return a;
            }
            // Partial reads: 0x101B (handle, offset, bytes); 0x923D (handle, -, offset, bytes, -).
            uint64_t offset = req.code == 0x101B ? req.param(1) : req.param(2);
            uint64_t want = req.code == 0x101B ? req.param(2) : req.param(3);
            if (offset > src.size) return Answer::code(kRespInvalidParameter);
            uint64_t n = src.size - offset;
            if (want != 0 && want < n) n = want;
            DataSource slice;
            slice.size = n;
            auto fill = src.fill;
            slice.fill = [fill, offset](uint64_t o, uint8_t* d, size_t k) {
                if (fill) {
                    fill(offset + o, d, k);
                } else {
                    std::memset(d, 0, k);
                }
            };
            a.data = std::move(slice);
            if (req.code == 0x101B) {
                a.params = {static_cast<uint32_t>(n)};
            } else {
                a.params = {static_cast<uint32_t>(src.size), static_cast<uint32_t>(src.size >> 32)};
            }
            return a;
        }
        default:
            return std::nullopt;
    }
}

void Camera::setObject(uint32_t handle, ObjectEntry entry) {
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->objects_[handle] = std::move(entry);
}

void Camera::removeObject(uint32_t handle) {
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->objects_.erase(handle);
}

std::vector<uint8_t> buildObjectInfo(uint16_t format, uint32_t compressedSize,
                                     const std::u16string& filename) {
    Bytes b;
    putU32(b, 0x00010001);      // storage id
    putU16(b, format);          // 4
    putU16(b, 0);               // protection status
    putU32(b, compressedSize);  // 8
    putU16(b, 0);               // thumb format
    putU32(b, 0);               // thumb size
    putU32(b, 0);               // thumb width
    putU32(b, 0);               // thumb height
    putU32(b, 0);               // image width
    putU32(b, 0);               // image height
    putU32(b, 0);               // bit depth
    putU32(b, 0);               // parent
    putU16(b, 0);               // association type
    putU32(b, 0);               // association description
    putU32(b, 0);               // sequence number
    putPtpString(b, filename);  // 52
    putPtpString(b, u"");       // capture date
    putPtpString(b, u"");       // modification date
    putPtpString(b, u"");       // keywords
    return b;
}

std::vector<uint8_t> buildImageWithInfo(const std::vector<uint8_t>& image, uint16_t format,
                                        const std::u16string& filename) {
    Bytes info = buildObjectInfo(format, static_cast<uint32_t>(image.size()), filename);
    Bytes b;
    putU32(b, 12);
    putU32(b, static_cast<uint32_t>(image.size()));
    putU32(b, static_cast<uint32_t>(12 + image.size()));
    b.insert(b.end(), image.begin(), image.end());
    b.insert(b.end(), info.begin(), info.end());
    return b;
}

}  // namespace emu
