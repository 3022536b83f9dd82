// The emulated camera's storage vocabulary: special object handles, the objects served by handle and the
// datasets that describe them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emulator/framing.h"

namespace emu {

// Special object handles.
constexpr uint32_t kHandleCapturedImage = 0xFFFFC001;
constexpr uint32_t kHandleLiveView = 0xFFFFC002;
constexpr uint32_t kHandleImageWithInfo = 0xFFFFC003;
constexpr uint32_t kHandleSetupFile = 0xFFFFC004;
constexpr uint32_t kHandleFtpSettingFile = 0xFFFFC005;

// An object served by GetObject 0x1009 (handle), GetPartialObject 0x101B (handle, offset, bytes; answers
// with the number of bytes sent), GetContentsData 0x923D (handle, -, offset, bytes or 0 for the rest, -;
// answers with the object's u64 size as two parameters, low half first) and described by GetObjectInfo
// 0x1008 (handle). An unknown handle gets Invalid Object Handle.
struct ObjectEntry {
    DataSource content;
    uint16_t format = 0x3801;  // EXIF/JPEG
    std::u16string filename = u"DSC00001.JPG";
    // Replaces the ObjectInfo dataset built from the fields above.
    std::optional<std::vector<uint8_t>> objectInfo;
};

// A standard ObjectInfo dataset (format at offset 4, size at 8, filename at 52).
std::vector<uint8_t> buildObjectInfo(uint16_t format, uint32_t compressedSize,
                                     const std::u16string& filename);
// The container of handle 0xFFFFC003: u32 image offset, u32 image size, u32 ObjectInfo offset, then both.
std::vector<uint8_t> buildImageWithInfo(const std::vector<uint8_t>& image, uint16_t format,
                                        const std::u16string& filename);

}  // namespace emu
