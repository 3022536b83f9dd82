/*
 * Splits a user's file name template into pieces once, then joins those pieces into a relative
 * path for each object. parse has to succeed before expand is called, because expand relies on the
 * kinds, widths and formats it stored. The path is checked at both stages: parse looks at the raw
 * template, expand at the finished text, since a time format can produce slashes or dots that only
 * show after formatting. The time and path helpers hold no state.
 */
#include "tools/file_template.h"

#include <cstring>

#include "tools/output_file.h"

namespace tsptp {

namespace {

constexpr const char* kDefaultTimeFormat = "%Y%m%d-%H%M%S";

// Empty elements are kept for the caller to judge: "a//b" gives "a", "" and "b", and "a/" gives
// "a" and "". An empty path gives one empty element.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

std::string formatTime(std::time_t t, const std::string& format, bool local) {
    std::tm tm{};
    if (local)
        localtime_r(&t, &tm);
    else
        gmtime_r(&t, &tm);
    char buf[256];
    // strftime returns 0 when the text and its terminator do not fit in the 256 bytes, so an
    // overlong result becomes an empty string, not a cut one.
    size_t n = std::strftime(buf, sizeof buf, format.c_str(), &tm);
    return std::string(buf, n);
}

}  // namespace

std::string cleanPathElement(const std::string& text, const std::string& fallback) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) continue;
        out += c == '/' || c == '\\' ? '_' : static_cast<char>(c);
    }
    // Tested after the loop, because dropping a control character from between two dots leaves
    // "..".
    if (out.empty() || out == "." || out == "..") return fallback;
    // A program given a name that starts with '-' could take it for an option.
    if (out[0] == '-') out[0] = '_';
    return out;
}

std::string cameraFolderName(const std::string& name, const std::string& serial) {
    return cleanPathElement(name, "camera") + "-" + cleanPathElement(serial, "unknown");
}

std::time_t parsePtpDateTime(const std::string& text) {
    // The size test comes first so that text[8] exists. Whatever follows the first 15 characters
    // is ignored.
    if (text.size() < 15 || text[8] != 'T') return 0;
    for (size_t i = 0; i < 15; ++i)
        if (i != 8 && (text[i] < '0' || text[i] > '9')) return 0;
    auto num = [&](size_t at, size_t n) { return std::stoi(text.substr(at, n)); };
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so "20260101T120000" gives tm_year 126, tm_mon
    // 0, tm_mday 1 and tm_hour 12.
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(4, 2) - 1;
    tm.tm_mday = num(6, 2);
    tm.tm_hour = num(9, 2);
    tm.tm_min = num(11, 2);
    tm.tm_sec = num(13, 2);
    // timegm would roll an hour of 25 over into the next day instead of failing, so it is refused
    // here. A second of 60 passes, as a leap second has it.
    if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60)
        return 0;
    std::time_t t = timegm(&tm);
    return t == static_cast<std::time_t>(-1) ? 0 : t;
}

std::string numberedPath(const std::string& path, unsigned n) {
    const size_t slash = path.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.rfind('.');
    const std::string tag = "-" + std::to_string(n);
    // A dot counts only inside the last element and not as its first character: "a/b.jpg" with 2
    // gives "a/b-2.jpg", but "a.b/c" gives "a.b/c-2" and ".x" gives ".x-2".
    if (dot == std::string::npos || dot <= base) return path + tag;
    return path.substr(0, dot) + tag + path.substr(dot);
}

// Pieces are appended while the text is scanned, so after a refusal *out may hold a part of the
// template and must not be expanded.
std::string FileTemplate::parse(const std::string& text, FileTemplate* out) {
    *out = {};
    if (text.empty()) return "the file name template is empty";
    if (text[0] == '/')
        return "the file name template '" + text + "' is an absolute path; it names a path inside --out-dir";
    for (const std::string& part : splitPath(text))
        if (part == "..") return "the file name template '" + text + "' leaves --out-dir with '..'";
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        if (c == '}') {
            if (i + 1 < text.size() && text[i + 1] == '}') {
                out->pieces_.push_back({Piece::Text, "}", 0});
                i += 2;
                continue;
            }
            return "the file name template '" + text + "' has a '}' without its '{' (write '}}' for one)";
        }
        if (c != '{') {
            // The character at i is no brace here, so the run has at least one character and the
            // loop moves on.
            size_t end = text.find_first_of("{}", i);
            if (end == std::string::npos) end = text.size();
            out->pieces_.push_back({Piece::Text, text.substr(i, end - i), 0});
            i = end;
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '{') {
            out->pieces_.push_back({Piece::Text, "{", 0});
            i += 2;
            continue;
        }
        size_t close = text.find('}', i);
        if (close == std::string::npos)
            return "the file name template '" + text + "' has a '{' without its '}'";
        std::string field = text.substr(i + 1, close - i - 1);
        std::string spec;
        bool hasSpec = false;
        // Only the first colon separates, so {captured:%H:%M} keeps "%H:%M" as its format.
        if (size_t colon = field.find(':'); colon != std::string::npos) {
            spec = field.substr(colon + 1);
            field.resize(colon);
            hasSpec = true;
        }
        Piece p;
        if (field == "camera") {
            p.kind = Piece::Camera;
            out->usesCamera_ = true;
        } else if (field == "name") {
            p.kind = Piece::Name;
        } else if (field == "stem") {
            p.kind = Piece::Stem;
        } else if (field == "ext") {
            p.kind = Piece::Ext;
        } else if (field == "seq") {
            p.kind = Piece::Sequence;
            p.width = 4;
            if (hasSpec) {
                // Length and digits are tested before std::stoi, which throws on text that is no
                // number. "04" gives a width of 4, while "004" is refused for its length.
                if (spec.empty() || spec.size() > 2 ||
                    spec.find_first_not_of("0123456789") != std::string::npos || std::stoi(spec) < 1 ||
                    std::stoi(spec) > 12)
                    return "{seq:WIDTH} takes a width from 1 to 12, not '" + spec + "'";
                p.width = std::stoi(spec);
            }
        } else if (field == "captured" || field == "downloaded") {
            p.kind = field == "captured" ? Piece::Captured : Piece::Downloaded;
            p.text = hasSpec ? spec : kDefaultTimeFormat;
            if (p.text.empty()) return "{" + field + ":FORMAT} needs a strftime format";
            // The format is used up, so the check after this chain, which refuses a spec as in
            // {name:x}, lets the field pass.
            hasSpec = false;
        } else {
            return "the file name template has an unknown field {" + field +
                   "} (camera, name, stem, ext, seq, captured, downloaded)";
        }
        if (hasSpec && p.kind != Piece::Sequence) return "the field {" + field + "} takes no ':'";
        out->pieces_.push_back(p);
        i = close + 1;
    }
    return {};
}

std::string FileTemplate::expand(const TemplateFields& f, std::string* why) const {
    const std::string name = safeFileName(f.objectName, "object");
    const size_t dot = name.rfind('.');
    // A dot at the start makes no extension: ".profile" is all stem. "a.tar.gz" has the stem
    // "a.tar" and the extension "gz", without the dot.
    const bool hasExt = dot != std::string::npos && dot > 0;
    std::string path;
    for (const Piece& p : pieces_) {
        switch (p.kind) {
            case Piece::Text:
                path += p.text;
                break;
            case Piece::Camera:
                path += cleanPathElement(f.camera, "camera");
                break;
            case Piece::Name:
                path += name;
                break;
            case Piece::Stem:
                path += hasExt ? name.substr(0, dot) : name;
                break;
            case Piece::Ext:
                path += hasExt ? name.substr(dot + 1) : "";
                break;
            case Piece::Sequence: {
                std::string digits = std::to_string(f.sequence);
                // The width is a minimum: with 4, number 12 becomes "0012" and 12345 stays whole.
                if (digits.size() < static_cast<size_t>(p.width))
                    digits.insert(0, static_cast<size_t>(p.width) - digits.size(), '0');
                path += digits;
                break;
            }
            case Piece::Captured:
                // The capture time holds the camera's clock fields as if they were UTC, so
                // formatting it as local time would shift them. The download time is a real
                // instant and is shown in local time.
                path += f.captured ? formatTime(f.captured, p.text, false)
                                   : formatTime(f.downloaded, p.text, true);
                break;
            case Piece::Downloaded:
                path += formatTime(f.downloaded, p.text, true);
                break;
        }
    }
    // What the formats made is checked again: every element a plain name inside the folder.
    std::string clean;
    // Dropping empty elements turns "/a//b" into "a/b", so a field that expands to nothing cannot
    // make the path absolute. Slashes from a format such as %Y/%m stay as folders.
    for (const std::string& part : splitPath(path)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            *why = "the file name '" + path + "' would leave the folder";
            return {};
        }
        for (unsigned char c : part) {
            if (c < 0x20 || c == 0x7F) {
                *why = "the file name '" + path + "' has a control character";
                return {};
            }
        }
        if (!clean.empty()) clean += '/';
        clean += part;
    }
    // The first test also keeps back() off an empty path. A final slash means the last element
    // came out empty: "shots/{ext}" for a name without extension must not become a file called
    // "shots".
    if (clean.empty() || path.back() == '/') {
        *why = "the file name template makes no file name of '" + f.objectName + "'";
        return {};
    }
    return clean;
}

}  // namespace tsptp
