// Storage and objects: one storage of listed objects (handles 1, 2, ...) beside the special handles, their
// descriptions (ObjectInfo, object properties, the contents list), whole and partial reads, thumbnails,
// pictures taken on demand and folders of real files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <turbojpeg.h>

#include <fstream>

#include "emulator/camera_impl.h"
#include "emulator/liveview_server.h"

namespace emu {

namespace {

// Response codes this file returns beside the shared kResp ones, then the code of the event that
// takePicture queues for a new picture.
constexpr uint16_t kRespInvalidStorageId = 0x2008;
constexpr uint16_t kRespNoThumbnail = 0x2010;
constexpr uint16_t kRespInvalidParentObject = 0x201A;
constexpr uint16_t kEventObjectAdded = 0x4002;
// These two are the exact size of a generated thumbnail. The width is also the target that
// jpegThumbnail scales a real picture towards.
constexpr uint32_t kThumbWidth = 160;
constexpr uint32_t kThumbHeight = 120;

// Handles of the storage; the special handles sit above them.
bool listed(uint32_t handle) {
    // Handle 0 and everything from 0xFFFF0000 up are left out. Counts, listings and used space all
    // pass through this test, so a picture that takePicture also keeps under a special handle is
    // not counted twice. A lookup by handle in objectAnswer does not use it, so special handles
    // can still be read.
    return handle != 0 && handle < 0xFFFF0000u;
}

// Turns each char into one UTF-16 unit without decoding anything, which is exact for ASCII text
// such as the dates and the DSC names made here.
std::u16string widen(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// The bytes [offset, offset + n) of a source as a source of their own.
DataSource slice(const DataSource& src, uint64_t offset, uint64_t n) {
    // The caller must keep offset + n within src, as nothing is checked here. The fill function is
    // copied into the lambda, so the slice does not refer to src afterwards. Offsets are relative
    // to the slice: with offset 100, a read at 20 asks the source for byte 120.
    DataSource s;
    s.size = n;
    auto fill = src.fill;
    s.fill = [fill, offset](uint64_t o, uint8_t* d, size_t k) {
        if (fill) {
            fill(offset + o, d, k);
        } else {
            // A source may carry a size and no fill function, as the one in the short
            // buildObjectInfo does; its bytes read as zeros.
            std::memset(d, 0, k);
        }
    };
    return s;
}

// Bytes [offset, offset + want) of an object, want 0 meaning the rest; none when offset is past the end.
std::optional<DataSource> partial(const DataSource& src, uint64_t offset, uint64_t want) {
    // This test comes first so that the subtraction below cannot wrap. For 1000 bytes, offset 900
    // with want 200 gives the last 100, offset 1000 gives an empty source, and offset 1001 gives
    // nullopt. Comparing want with the remainder, instead of adding it to offset, also avoids an
    // overflow.
    if (offset > src.size) return std::nullopt;
    uint64_t n = src.size - offset;
    if (want != 0 && want < n) n = want;
    return slice(src, offset, n);
}

// Writes just the value, in the width that kObjectProperties announces for it. A property without
// a case writes nothing, which would leave a hole in a list, so callers check the code against
// that table first.
void putValue(Bytes& b, uint16_t property, const ObjectEntry& o, uint32_t storageId, uint32_t parent) {
    switch (property) {
        case kObjPropStorageId:
            putU32(b, storageId);
            break;
        case kObjPropFormat:
            putU16(b, o.format);
            break;
        case kObjPropSize:
            putU64(b, o.content.size);
            break;
        case kObjPropFileName:
            putPtpString(b, o.filename);
            break;
        case kObjPropDateCreated:
            putPtpString(b, widen(o.captureDate));
            break;
        case kObjPropDateModified:
            putPtpString(b, widen(o.modificationDate));
            break;
        case kObjPropParent:
            putU32(b, parent);
            break;
        default:
            break;
    }
}

struct ObjectProperty {
    uint16_t code;
    uint16_t type;
};
constexpr ObjectProperty kObjectProperties[] = {
    {kObjPropStorageId, 0x0006}, {kObjPropFormat, 0x0004},      {kObjPropSize, 0x0008},
    {kObjPropFileName, 0xFFFF},  {kObjPropDateCreated, 0xFFFF}, {kObjPropDateModified, 0xFFFF},
    {kObjPropParent, 0x0006},
};

// Goes by the text after the last dot, in lower case: "a.b.JPG" counts as jpg, and a name without
// a dot is undefined. The result also decides whether loadFolder tries to decode the file for a
// thumbnail.
uint16_t formatForName(const std::string& name) {
    std::string ext;
    size_t dot = name.rfind('.');
    if (dot != std::string::npos)
        for (char c : name.substr(dot + 1)) ext.push_back(static_cast<char>(std::tolower(c)));
    if (ext == "jpg" || ext == "jpeg") return kFormatExifJpeg;
    if (ext == "txt") return kFormatText;
    if (ext == "tif" || ext == "tiff") return 0x380D;
    if (ext == "png") return 0x380B;
    if (ext == "mov") return 0x300D;
    if (ext == "mp4") return 0xB982;
    if (ext == "avi") return 0x300A;
    return kFormatUndefined;
}

// An open file shared by every read of its object; closed with the last copy of the source.
struct OpenFile {
    // Held through a shared_ptr, since a copy of the struct itself would close the same descriptor
    // twice.
    int fd = -1;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

// The size is fixed by the caller's stat and does not follow the file if it grows later. The file
// is opened here, not at the first read, so each object of a loaded folder holds a descriptor for
// as long as a copy of its source lives.
DataSource fileSource(const std::string& path, uint64_t size) {
    auto f = std::make_shared<OpenFile>();
    f->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    DataSource s;
    s.size = size;
    // pread takes its offset as an argument and leaves the file position alone, so reads through
    // different copies of the source do not disturb each other.
    s.fill = [f](uint64_t offset, uint8_t* dst, size_t n) {
        while (n > 0) {
            ssize_t r = f->fd >= 0 ? ::pread(f->fd, dst, n, static_cast<off_t>(offset)) : -1;
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                // A file that shrank or cannot be read: the rest reads as zeros.
                std::memset(dst, 0, n);
                return;
            }
            // pread may return less than asked. If 4096 of 10000 bytes arrive, the destination and
            // offset move on by 4096 and the loop asks for the other 5904.
            dst += r;
            offset += static_cast<uint64_t>(r);
            n -= static_cast<size_t>(r);
        }
    };
    return s;
}

// A JPEG's size and a thumbnail of it at most kThumbWidth wide, scaled while it decodes. False when the
// file is no JPEG the library can read.
bool jpegThumbnail(const std::string& path, ObjectEntry* o) {
    std::ifstream f(path, std::ios::binary);
    std::vector<unsigned char> jpeg((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    tjhandle tj = tjInitDecompress();
    if (!tj) return false;
    int w = 0, h = 0, sub = 0, colour = 0;
    bool ok = !jpeg.empty() && tjDecompressHeader3(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()),
                                                   &w, &h, &sub, &colour) == 0;
    int sw = w, sh = h;
    std::vector<unsigned char> pixels;
    if (ok) {
        int count = 0;
        const tjscalingfactor* factors = tjGetScalingFactors(&count);
        for (int i = 0; i < count; ++i) {  // the largest scale that fits
            const int cw = TJSCALED(w, factors[i]);
            if (cw <= static_cast<int>(kThumbWidth) && cw > 0 &&
                (sw > static_cast<int>(kThumbWidth) || cw > sw)) {
                sw = cw;
                sh = TJSCALED(h, factors[i]);
            }
        }
        pixels.resize(static_cast<size_t>(sw) * sh * 3);
        ok = tjDecompress2(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), pixels.data(), sw, 0, sh,
                           TJPF_RGB, 0) == 0;
    }
    tjDestroy(tj);
    if (!ok) return false;
    tjhandle enc = tjInitCompress();
    if (!enc) return false;
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    ok = tjCompress2(enc, pixels.data(), sw, 0, sh, TJPF_RGB, &out, &outSize, TJSAMP_420, 75, 0) == 0;
    if (ok) o->thumb = DataSource::bytes(std::vector<uint8_t>(out, out + outSize));
    tjFree(out);
    tjDestroy(enc);
    if (!ok) return false;
    o->width = static_cast<uint32_t>(w);
    o->height = static_cast<uint32_t>(h);
    o->thumbWidth = static_cast<uint32_t>(sw);
    o->thumbHeight = static_cast<uint32_t>(sh);
    return true;
}

}  // namespace

// Gives local time with no zone mark: eight digits, a T and six digits. localtime_r writes to the
// caller's own tm, so concurrent calls do not share a buffer.
std::string ptpDate(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &local);
    return text;
}

// The same number goes into the picture, its thumbnail and its name. The name keeps five digits,
// so 100001 gives DSC00001.JPG again; takePicture checks for names already in use before it calls
// this. Two JPEGs are encoded here, which is why that call is made without the lock.
ObjectEntry makePicture(uint32_t number, uint32_t width, uint32_t height) {
    ObjectEntry e;
    e.content = DataSource::bytes(testPatternJpeg(width, height, number));
    e.format = kFormatExifJpeg;
    char name[16];
    std::snprintf(name, sizeof name, "DSC%05u.JPG", number % 100000);
    e.filename = widen(name);
    e.captureDate = e.modificationDate = ptpDate(std::time(nullptr));
    e.width = width;
    e.height = height;
    e.thumb = DataSource::bytes(testPatternJpeg(kThumbWidth, kThumbHeight, number));
    e.thumbWidth = kThumbWidth;
    e.thumbHeight = kThumbHeight;
    return e;
}

bool loadFolder(const std::string& dir, std::vector<ObjectEntry>* out, std::string* error) {
    out->clear();
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        *error = "cannot read the folder " + dir + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    uint32_t index = 0;
    for (const std::string& n : names) {
        const std::string path = dir + "/" + n;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        ObjectEntry o;
        o.content = fileSource(path, static_cast<uint64_t>(st.st_size));
        o.format = formatForName(n);
        o.filename = widen(n);
        o.captureDate = o.modificationDate = ptpDate(st.st_mtime);
        // A picture's own thumbnail; a generated one where it does not decode (or is very large).
        if (o.format == kFormatExifJpeg && (st.st_size > (64 << 20) || !jpegThumbnail(path, &o))) {
            o.thumb = DataSource::bytes(testPatternJpeg(kThumbWidth, kThumbHeight, ++index));
            o.thumbWidth = kThumbWidth;
            o.thumbHeight = kThumbHeight;
        }
        out->push_back(std::move(o));
    }
    return true;
}

std::vector<uint8_t> buildObjectInfo(const ObjectEntry& o, uint32_t storageId) {
    Bytes b;
    putU32(b, storageId);
    putU16(b, o.format);                                                                // 4
    putU16(b, 0);                                                                       // protection status
    putU32(b, static_cast<uint32_t>(std::min<uint64_t>(o.content.size, 0xFFFFFFFFu)));  // 8
    putU16(b, o.thumb ? kFormatJfif : 0);
    putU32(b, o.thumb ? static_cast<uint32_t>(o.thumb->size) : 0);
    putU32(b, o.thumb ? o.thumbWidth : 0);
    putU32(b, o.thumb ? o.thumbHeight : 0);
    putU32(b, o.width);
    putU32(b, o.height);
    putU32(b, o.width ? 24 : 0);  // bit depth
    putU32(b, 0);                 // parent: every object sits at the top
    putU16(b, 0);                 // association type
    putU32(b, 0);                 // association description
    putU32(b, 0);                 // sequence number
    putPtpString(b, o.filename);  // 52
    putPtpString(b, widen(o.captureDate));
    putPtpString(b, widen(o.modificationDate));
    putPtpString(b, u"");  // keywords
    return b;
}

std::vector<uint8_t> buildObjectInfo(uint16_t format, uint32_t compressedSize,
                                     const std::u16string& filename) {
    ObjectEntry e;
    e.format = format;
    // Only the size is set and there are no bytes behind it. That is enough, because the
    // description reads the content's size and not the content.
    e.content.size = compressedSize;
    e.filename = filename;
    return buildObjectInfo(e, kStorageId);
}

std::vector<uint8_t> buildImageWithInfo(const std::vector<uint8_t>& image, uint16_t format,
                                        const std::u16string& filename) {
    Bytes info = buildObjectInfo(format, static_cast<uint32_t>(image.size()), filename);
    Bytes b;
    // The header is three 32-bit numbers: where the image starts, its length, and where the
    // description starts. A 1000-byte image gives 12, 1000 and 1012. The description has no length
    // of its own and runs to the end.
    putU32(b, 12);
    putU32(b, static_cast<uint32_t>(image.size()));
    putU32(b, static_cast<uint32_t>(12 + image.size()));
    b.insert(b.end(), image.begin(), image.end());
    b.insert(b.end(), info.begin(), info.end());
    return b;
}

// Operations on one object by handle (the first parameter).
std::optional<Answer> Camera::Impl::objectAnswer(const Request& req) {
    switch (req.code) {
        case 0x1008:
        case 0x1009:
        case 0x100A:
        case 0x101B:
        case 0x9211:
        case 0x923D:
        case 0x923E:
        case 0x9803:
        case 0x9805:
            break;
        default:
            return std::nullopt;
    }
    std::optional<ObjectEntry> obj;
    std::vector<std::pair<uint32_t, ObjectEntry>> all;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (req.code == 0x9805 && req.param(0) == 0xFFFFFFFF) {
            for (const auto& [h, o] : objects_)
                if (listed(h)) all.emplace_back(h, o);
        } else {
            auto it = objects_.find(req.param(0));
            if (it != objects_.end()) obj = it->second;
        }
    }
    if (req.code == 0x9805) {
        // Object property list: (handle or all, format or 0, property or all, group, depth).
        if (obj) all.emplace_back(req.param(0), *obj);
        if (all.empty() && req.param(0) != 0xFFFFFFFF) return Answer::code(kRespInvalidObjectHandle);
        const uint32_t format = req.param(1);
        const uint32_t property = req.param(2);
        Bytes body;
        uint32_t count = 0;
        for (const auto& [h, o] : all) {
            if (format != 0 && format != o.format) continue;
            for (const ObjectProperty& p : kObjectProperties) {
                if (property != 0xFFFFFFFF && property != p.code) continue;
                putU32(body, h);
                putU16(body, p.code);
                putU16(body, p.type);
                putValue(body, p.code, o, kStorageId, 0);
                ++count;
            }
        }
        Bytes b;
        putU32(b, count);
        b.insert(b.end(), body.begin(), body.end());
        return Answer::withData(std::move(b));
    }
    if (!obj) return Answer::code(kRespInvalidObjectHandle);
    const DataSource& src = obj->content;
    Answer a;
    switch (req.code) {
        case 0x1008:
            a.data =
                DataSource::bytes(obj->objectInfo ? *obj->objectInfo : buildObjectInfo(*obj, kStorageId));
            return a;
        case 0x1009:
            a.data = src;
            return a;
        case 0x100A:
        case 0x923E:
        case 0x9803: {
            const uint32_t kind = req.code == 0x100A ? 1 : req.param(1);
            if (req.code == 0x9803 && kind > 0xFF) {
                // An object property value.
                const uint16_t property = static_cast<uint16_t>(kind);
                bool known = std::any_of(std::begin(kObjectProperties), std::end(kObjectProperties),
                                         [&](const ObjectProperty& p) { return p.code == property; });
                if (!known || kind > 0xFFFF) return Answer::code(kRespInvalidParameter);
                Bytes v;
                putValue(v, property, *obj, kStorageId, 0);
                return Answer::withData(std::move(v));
            }
            if (kind != 1 && kind != 2) return Answer::code(kRespInvalidParameter);
            if (!obj->thumb) return Answer::code(kRespNoThumbnail);
            a.data = *obj->thumb;
            return a;
        }
        default:
            break;
    }
    // Partial reads: 0x101B (handle, offset, bytes); 0x9211 (handle, offset low, offset high, bytes);
    // 0x923D (handle, -, offset, bytes, -).
    uint64_t offset = req.param(1);
    uint64_t want = req.param(2);
    if (req.code == 0x9211) {
        offset = req.param(1) | static_cast<uint64_t>(req.param(2)) << 32;
        want = req.param(3);
    } else if (req.code == 0x923D) {
        offset = req.param(2);
        want = req.param(3);
    }
    std::optional<DataSource> part = partial(src, offset, want);
    if (!part) return Answer::code(kRespInvalidParameter);
    const uint64_t n = part->size;
    a.data = std::move(*part);
    if (req.code == 0x923D) {
        a.params = {static_cast<uint32_t>(src.size), static_cast<uint32_t>(src.size >> 32)};
    } else {
        a.params = {static_cast<uint32_t>(n)};
    }
    return a;
}

// Operations on the storage as a whole.
std::optional<Answer> Camera::Impl::storageAnswer(const Request& req) {
    switch (req.code) {
        case 0x1004: {
            Bytes b;
            putU32(b, 1);
            putU32(b, kStorageId);
            return Answer::withData(std::move(b));
        }
        case 0x1005: {
            if (req.param(0) != kStorageId) return Answer::code(kRespInvalidStorageId);
            StorageInfo s = config().storage;
            uint64_t used = 0;
            uint32_t objects = 0;
            uint64_t free = 0;
            {
                // The sum, the count and the free space are taken under one lock, so they describe
                // the same set of objects.
                std::lock_guard<std::mutex> lk(mu_);
                for (const auto& [h, o] : objects_) {
                    if (!listed(h)) continue;
                    used += o.content.size;
                    ++objects;
                }
                free = freeBytesLocked();
            }
            Bytes b;
            putU16(b, s.storageType);
            putU16(b, s.filesystemType);
            putU16(b, s.accessCapability);
            putU64(b, s.maxCapacity);
            putU64(b, free);
            // Free space in pictures, at the size of an average object so far.
            const uint64_t average = objects ? std::max<uint64_t>(used / objects, 1) : 1u << 20;
            // With 3 objects of 12000000 bytes together, the average is 4000000, and 1000000000
            // free bytes make 250 pictures. An empty storage assumes 1 MiB for a picture. The
            // lower bound of 1 on the average prevents a division by zero when the objects are all
            // empty.
            putU32(b, static_cast<uint32_t>(std::min<uint64_t>(free / average, 0xFFFFFFFEu)));
            putPtpString(b, s.description);
            putPtpString(b, s.volumeLabel);
            return Answer::withData(std::move(b));
        }
        case 0x1006:
        case 0x1007:
        case 0x923C:
            break;
        default:
            return std::nullopt;
    }
    // (storage or 0xFFFFFFFF, format or 0, ...): the storage's objects that match.
    const uint32_t storage = req.param(0);
    if (storage != kStorageId && storage != 0xFFFFFFFF) return Answer::code(kRespInvalidStorageId);
    const uint32_t format = req.param(1);
    std::vector<std::pair<uint32_t, ObjectEntry>> match;
    bool parentKnown = true;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Every object sits at the top: a parent of 0 (any) or 0xFFFFFFFF (the top) finds them all,
        // a handle of an object none (nothing lies inside an object).
        const uint32_t parent = req.code == 0x923C ? 0 : req.param(2);
        // A parent that exists gives an empty but successful result, and an unknown one gives an
        // error. The outcome is kept in a flag and answered once the lock is released. 0x923C has
        // no parent parameter, so 0 stands in for it above.
        if (parent != 0 && parent != 0xFFFFFFFF) parentKnown = objects_.count(parent) != 0;
        for (const auto& [h, o] : objects_) {
            if (!listed(h) || (format != 0 && format != o.format)) continue;
            if (parent != 0 && parent != 0xFFFFFFFF) continue;
            match.emplace_back(h, o);
        }
    }
    if (!parentKnown) return Answer::code(kRespInvalidParentObject);
    if (req.code == 0x1006) {
        Answer a;
        a.params = {static_cast<uint32_t>(match.size())};
        return a;
    }
    Bytes b;
    if (req.code == 0x1007) {
        putU32(b, static_cast<uint32_t>(match.size()));
        for (const auto& m : match) putU32(b, m.first);
        return Answer::withData(std::move(b));
    }
    // Contents list: (storage, format, -, first index, entries or 0 for all).
    const uint64_t first = std::min<uint64_t>(req.param(3), match.size());
    // first was capped at the number of matches, so this cannot wrap. With 10 matches, first 8 and
    // 5 entries asked for, n is 2; with first 20 it is 0.
    uint64_t n = match.size() - first;
    if (req.param(4) != 0) n = std::min<uint64_t>(n, req.param(4));
    // The total number of matches goes ahead of the number in this reply, so a client reading in
    // pieces can tell how much is left.
    putU32(b, static_cast<uint32_t>(match.size()));
    putU32(b, static_cast<uint32_t>(n));
    for (uint64_t i = first; i < first + n; ++i) {
        const auto& [h, o] = match[i];
        putU32(b, h);
        putU16(b, o.format);
        putU64(b, o.content.size);
        putPtpString(b, o.filename);
        putPtpString(b, widen(o.modificationDate));
    }
    return Answer::withData(std::move(b));
}

// The caller must hold mu_, which is not recursive and so is not taken here. Objects larger in
// total than the capacity give 0 instead of a wrapped, huge number.
uint64_t Camera::Impl::freeBytesLocked() const {
    uint64_t used = 0;
    for (const auto& [h, o] : objects_)
        if (listed(h)) used += o.content.size;
    return cfg_.storage.maxCapacity > used ? cfg_.storage.maxCapacity - used : 0;
}

// The caller must hold mu_. Handles already occupied, for example through setObject, are stepped
// over so that no existing object is overwritten.
uint32_t Camera::Impl::addObjectLocked(ObjectEntry entry) {
    while (objects_.count(nextHandle_) != 0) ++nextHandle_;
    const uint32_t h = nextHandle_++;
    objects_[h] = std::move(entry);
    return h;
}

// Works in two locked steps with the encoding between them. Raising pictureNumber_ in the first
// step reserves the number, so two callers at once do not get the same one. The event is handed
// back and not sent, and events may be null.
uint32_t Camera::Impl::takePicture(std::vector<EventSpec>* events) {
    CameraConfig cfg = config();
    uint32_t number;
    {
        // The next number whose name no object of the storage has (a folder may hold DSC00001.JPG).
        std::lock_guard<std::mutex> lk(mu_);
        auto taken = [&](uint32_t n) {
            char name[16];
            // Must stay the same format as in makePicture, or the search would miss names that are
            // in use.
            std::snprintf(name, sizeof name, "DSC%05u.JPG", n % 100000);
            const std::u16string wide = widen(name);
            return std::any_of(objects_.begin(), objects_.end(),
                               [&](const auto& o) { return listed(o.first) && o.second.filename == wide; });
        };
        do {
            // With DSC00001.JPG and DSC00002.JPG loaded and the counter at 0, this stops at 3.
            number = ++pictureNumber_;
        } while (taken(number));
    }
    // Encoding takes a while: outside the lock.
    ObjectEntry picture = makePicture(number, cfg.pictureWidth, cfg.pictureHeight);
    uint32_t h;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // The copy must come before the move on the next line, which empties picture. Both happen
        // under one lock, so no reader finds the new capture without its listed object.
        objects_[kHandleCapturedImage] = picture;
        h = addObjectLocked(std::move(picture));
        countPictureLocked();
    }
    if (events) events->push_back({kEventObjectAdded, {h}});
    return h;
}

// Accepts a special handle as well as a listed one and replaces what was there. No event is sent.
void Camera::setObject(uint32_t handle, ObjectEntry entry) {
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->objects_[handle] = std::move(entry);
}

void Camera::removeObject(uint32_t handle) {
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->objects_.erase(handle);
}

uint32_t Camera::addObject(ObjectEntry entry) {
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->addObjectLocked(std::move(entry));
}

// A snapshot: objects can come and go once the lock is released, so a handle from it may no longer
// exist when it is used.
std::vector<uint32_t> Camera::objectHandles() const {
    std::lock_guard<std::mutex> lk(impl_->mu_);
    std::vector<uint32_t> out;
    for (const auto& [h, o] : impl_->objects_)
        if (listed(h)) out.push_back(h);
    return out;
}

std::optional<ObjectEntry> Camera::object(uint32_t handle) const {
    std::lock_guard<std::mutex> lk(impl_->mu_);
    auto it = impl_->objects_.find(handle);
    if (it == impl_->objects_.end()) return std::nullopt;
    return it->second;
}

std::vector<uint8_t> Camera::objectBytes(uint32_t handle) const {
    std::optional<ObjectEntry> entry = object(handle);
    if (!entry) return {};
    std::vector<uint8_t> out(static_cast<size_t>(entry->content.size));
    if (entry->content.fill && !out.empty()) entry->content.fill(0, out.data(), out.size());
    return out;
}

uint32_t Camera::takePicture(bool notify) {
    std::vector<EventSpec> events;
    uint32_t h = impl_->takePicture(&events);
    // The lock taken in Impl::takePicture is already released here. Without notify the picture is
    // still stored and counted, and only the event is dropped.
    if (notify) impl_->sendEvents(events);
    return h;
}

}  // namespace emu
