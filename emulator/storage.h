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

// The camera's one storage.
constexpr uint32_t kStorageId = 0x00010001;

// Object formats the camera names.
constexpr uint16_t kFormatUndefined = 0x3000;
constexpr uint16_t kFormatText = 0x3004;
constexpr uint16_t kFormatExifJpeg = 0x3801;
constexpr uint16_t kFormatJfif = 0x3808;

// Object property codes of the object property operations.
constexpr uint16_t kObjPropStorageId = 0xDC01;
constexpr uint16_t kObjPropFormat = 0xDC02;
constexpr uint16_t kObjPropSize = 0xDC04;
constexpr uint16_t kObjPropFileName = 0xDC07;
constexpr uint16_t kObjPropDateCreated = 0xDC08;
constexpr uint16_t kObjPropDateModified = 0xDC09;
constexpr uint16_t kObjPropParent = 0xDC0B;

// An object the camera serves by handle. The special handles above (0xFFFFC001...) are served but never
// listed; handles from Camera::addObject (1, 2, ...) make up the storage and are listed.
//
// Reads by handle, all from the same bytes:
//   GetObject 0x1009 (handle): the whole object.
//   GetPartialObject 0x101B (handle, offset, bytes): answers with the number of bytes sent.
//   GetContentsBody 0x9211 (handle, offset low, offset high, bytes; 0 for the rest): answers with the
//     number of bytes sent.
//   GetContentsData 0x923D (handle, -, offset, bytes or 0 for the rest, -): answers with the object's u64
//     size as two parameters, low half first.
//   GetThumb 0x100A (handle), GetContentsCompressedData 0x923E (handle, kind, -) and the thumbnail read
//     0x9803 (handle, kind): the thumbnail for kind 1, the screennail (the thumbnail again) for kind 2.
//     Objects without a thumbnail answer No Thumbnail Present (0x2010).
// Description: GetObjectInfo 0x1008 (handle): the standard ObjectInfo dataset; GetObjectPropValue 0x9803
// (handle, property) and GetObjectPropList 0x9805 (handle or 0xFFFFFFFF for all, format or 0, property or
// 0xFFFFFFFF for all, group, depth) with the properties above (storage u32, format u16, size u64, names
// and dates as PTP strings, parent u32); the list is u32 count, then per element u32 handle, u16
// property, u16 type, value. GetContentsInfoList 0x923C (storage or 0xFFFFFFFF, format or 0, -, first
// index, entries or 0 for all): u32 objects matching, u32 entries that follow, then per entry u32 handle,
// u16 format, u64 size, PTP string name, PTP string modification date.
// An unknown handle gets Invalid Object Handle (0x2009), an offset past the end Invalid Parameter.
struct ObjectEntry {
    DataSource content;
    uint16_t format = kFormatExifJpeg;
    std::u16string filename = u"DSC00001.JPG";
    std::string captureDate;          // PTP DateTime "YYYYMMDDThhmmss", empty when unknown
    std::string modificationDate;     // the same
    uint32_t width = 0, height = 0;   // picture size, 0 when not a picture
    std::optional<DataSource> thumb;  // a JFIF thumbnail
    uint32_t thumbWidth = 0, thumbHeight = 0;
    // Replaces the ObjectInfo dataset built from the fields above.
    std::optional<std::vector<uint8_t>> objectInfo;
};

// The StorageInfo dataset's fields (GetStorageInfo 0x1005 of kStorageId).
struct StorageInfo {
    uint16_t storageType = 0x0004;       // removable RAM
    uint16_t filesystemType = 0x0002;    // generic hierarchical
    uint16_t accessCapability = 0x0000;  // read-write
    uint64_t maxCapacity = 32000000000ull;
    std::u16string description = u"Memory Card";
    std::u16string volumeLabel = u"TS_CARD";
};

// A standard ObjectInfo dataset (format at offset 4, size at 8, filename at 52).
std::vector<uint8_t> buildObjectInfo(uint16_t format, uint32_t compressedSize,
                                     const std::u16string& filename);
// The same for an object of the storage, every field from the entry.
std::vector<uint8_t> buildObjectInfo(const ObjectEntry& entry, uint32_t storageId);

// A new picture as the camera takes it: a colour JPEG of its test pattern (number shows in it), its
// thumbnail, the name DSCnnnnn.JPG and the dates of now.
ObjectEntry makePicture(uint32_t number, uint32_t width = 640, uint32_t height = 480);
// Regular files of a folder (not its subfolders), by name, each read from the file when asked for; the
// format from the name's extension, the dates from the file's modification time; a JPEG gets its size
// and a thumbnail scaled from it (a generated one when it does not decode). False with error set when
// the folder cannot be read.
bool loadFolder(const std::string& dir, std::vector<ObjectEntry>* out, std::string* error);
// "YYYYMMDDThhmmss" of a time in seconds since 1970, local time.
std::string ptpDate(int64_t seconds);
// The container of handle 0xFFFFC003: u32 image offset, u32 image size, u32 ObjectInfo offset, then both.
std::vector<uint8_t> buildImageWithInfo(const std::vector<uint8_t>& image, uint16_t format,
                                        const std::u16string& filename);

}  // namespace emu
