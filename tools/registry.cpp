/*
 * Keeps the list of finished downloads both in memory and in a text file with a header line and
 * one tab-separated line per entry. load comes first, as it sets the folder and file name that add
 * and rewrite depend on, and fills entries_. Lookups then search entries_ alone, while add extends
 * the file before the list. If load meets damage, it keeps the entries whose files are still on
 * disk and has rewrite replace the whole file.
 */
#include "tools/registry.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/os.h"
#include "tools/file_template.h"

namespace tsptp {

namespace {

// load compares the first line with this exactly; anything else there marks the file as damaged
// and has it rebuilt.
constexpr const char* kHeader = "# tsptp downloads 1";

// Tabs, newlines, '%' and every other control byte as %XX, so one entry is one line of five fields.
std::string escape(const std::string& text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // '%' has to be escaped as well, or a name that really contains "%09" would come back with
        // a tab. "a<tab>b%" is stored as "a%09b%25"; bytes from 0x80 up pass unchanged.
        if (c < 0x20 || c == 0x7F || c == '%') {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool unescape(const std::string& text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // escape never leaves a raw control byte, so one here means the line was not written by
        // formatLine.
        if (c < 0x20 || c == 0x7F) return false;
        if (c != '%') {
            *out += static_cast<char>(c);
            continue;
        }
        // Both digits must be present: in "a%4" the '%' is at 1, and 1 + 2 reaches the size of 3,
        // so the text is refused.
        if (i + 2 >= text.size()) return false;
        int v = 0;
        for (int k = 1; k <= 2; ++k) {
            char h = text[i + static_cast<size_t>(k)];
            // Upper case only, matching the digits escape writes.
            int d = h >= '0' && h <= '9' ? h - '0' : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
            if (d < 0) return false;
            v = v * 16 + d;
        }
        *out += static_cast<char>(v);
        i += 2;
    }
    return true;
}

bool parseU64(const std::string& text, int base, uint64_t max, uint64_t* out) {
    // 20 digits is the length of the largest 64-bit number in decimal.
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        int d = c >= '0' && c <= '9' ? c - '0' : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        // Tests v * base + d <= max without computing it, so nothing can wrap. With max 99 and
        // base 10, v = 9 and d = 9 pass, as (99 - 9) / 10 is 9; a third digit fails, as 99 is
        // above 9.
        if (d < 0 || v > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    *out = v;
    return true;
}

// A path the registry may name: relative, inside the folder.
bool insideFolder(const std::string& path) {
    if (path.empty() || path[0] == '/') return false;
    size_t start = 0;
    // The <= gives a trailing slash one more round: "a/" leaves start at 2, equal to the size, and
    // the empty part found there is refused.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = slash + 1;
    }
    return true;
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string Registry::fileFor(const std::string& dir, const std::string& camera) {
    return dir + "/.tsptp-" + cleanPathElement(camera, "camera") + ".downloads";
}

// Storage 0x10001 and size 5 begin the line as "00010001", a tab and "5". The fixed eight digits
// are what parseLine requires.
std::string Registry::formatLine(const RegistryEntry& e) {
    char storage[16];
    std::snprintf(storage, sizeof storage, "%08x", e.storage);
    return std::string(storage) + "\t" + std::to_string(e.size) + "\t" + escape(e.date) + "\t" +
           escape(e.name) + "\t" + escape(e.path) + "\n";
}

bool Registry::parseLine(const std::string& line, RegistryEntry* e) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        size_t tab = line.find('\t', start);
        // Empty fields are kept, so an entry without a date still has five.
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    if (fields.size() != 5 || fields[0].size() != 8) return false;
    uint64_t storage = 0, size = 0;
    if (!parseU64(fields[0], 16, 0xFFFFFFFFu, &storage) || !parseU64(fields[1], 10, UINT64_MAX, &size))
        return false;
    // Filled aside, so the caller's entry changes only when the whole line is good.
    RegistryEntry out;
    out.storage = static_cast<uint32_t>(storage);
    out.size = size;
    if (!unescape(fields[2], &out.date) || !unescape(fields[3], &out.name) || out.name.empty() ||
        !unescape(fields[4], &out.path) || !insideFolder(out.path))
        return false;
    *e = std::move(out);
    return true;
}

bool Registry::load(const std::string& dir, const std::string& camera, std::string* notice,
                    std::string* error) {
    dir_ = dir;
    file_ = fileFor(dir, camera);
    entries_.clear();
    int fd = os::openForReading(file_);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        *error = "cannot read the download registry " + file_ + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            *error = "cannot read the download registry " + file_ + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t bad = 0, firstBad = 0, lineNo = 0;
    size_t start = 0;
    bool headerSeen = false;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        ++lineNo;
        // A last line without its newline was cut off while it was written.
        const bool whole = nl != std::string::npos;
        const std::string line = text.substr(start, whole ? nl - start : std::string::npos);
        start = whole ? nl + 1 : text.size();
        RegistryEntry e;
        // A first line that is not the header falls through and is tried as an entry, so a file
        // that lost its header keeps its first object.
        if (lineNo == 1) {
            headerSeen = whole && line == kHeader;
            if (headerSeen) continue;
        }
        if (!whole || !parseLine(line, &e)) {
            // The old count is tested, so firstBad takes the first bad line only.
            if (!bad++) firstBad = lineNo;
            continue;
        }
        entries_.push_back(std::move(e));
    }
    // All lines were readable but the header is missing; counting that as damage gets it written
    // back.
    if (!headerSeen && !bad && !text.empty()) {
        bad = 1;
        firstBad = 1;
    }
    // An intact file is taken as it stands, without a look at the disk, so objects whose files
    // were since moved or deleted stay known.
    if (!bad) return true;
    // Only what is still on disk, with the size the camera gave, is kept.
    const size_t read = entries_.size();
    std::vector<RegistryEntry> kept;
    for (RegistryEntry& e : entries_) {
        os::PathInfo st;
        const std::string path = dir_ + "/" + e.path;
        if (os::pathInfo(path, false, &st) == 0 && st.kind == os::Kind::File && st.size == e.size)
            kept.push_back(std::move(e));
    }
    entries_ = std::move(kept);
    *notice = "the download registry " + file_ + " is damaged (line " + std::to_string(firstBad) + ", " +
              std::to_string(bad) + " bad lines); rebuilt with the " + std::to_string(entries_.size()) +
              " of its " + std::to_string(read) + " readable entries whose files are on disk";
    // The rebuilt file ends in a newline again, so the next line add appends does not run into a
    // cut-off one.
    return rewrite(error);
}

bool Registry::contains(uint32_t storage, const std::string& name, uint64_t size,
                        const std::string& date) const {
    // A storage of 0 on either side is a wildcard, but size, name and date must still be equal.
    for (const RegistryEntry& e : entries_)
        if ((e.storage == storage || e.storage == 0 || storage == 0) && e.size == size && e.name == name &&
            e.date == date)
            return true;
    return false;
}

bool Registry::holdsPath(const std::string& path) const {
    for (const RegistryEntry& e : entries_)
        if (e.path == path) return true;
    return false;
}

bool Registry::add(const RegistryEntry& entry, std::string* error) {
    // Asked before opening, since opening may create the file and a new one needs the header
    // first.
    const bool fresh = access(file_.c_str(), F_OK) != 0;
    int fd = os::openForAppending(file_, 0644);
    if (fd < 0) {
        *error = "cannot write the download registry " + file_ + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = (!fresh || writeAll(fd, std::string(kHeader) + "\n")) && writeAll(fd, formatLine(entry));
    // close stands first in the test so that it runs even after a failed write.
    if (::close(fd) != 0 || !ok) {
        *error = "cannot write the download registry " + file_ + ": " + std::strerror(errno);
        return false;
    }
    // Reached only once the line is written, so a failed add does not make the object known.
    entries_.push_back(entry);
    return true;
}

bool Registry::rewrite(std::string* error) {
    std::string text = std::string(kHeader) + "\n";
    for (const RegistryEntry& e : entries_) text += formatLine(e);
    std::string temp = file_ + ".new-XXXXXX";
    int fd = os::makeTempFile(&temp, 0644);
    if (fd < 0) {
        *error = "cannot rebuild the download registry " + file_ + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = writeAll(fd, text);
    // The order matters: the new file takes the old one's place only after it is fully written and
    // closed, and a failure before that leaves the old registry as it was.
    if (::close(fd) != 0 || !ok || os::replaceFile(temp, file_) != 0) {
        *error = "cannot rebuild the download registry " + file_ + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace tsptp
