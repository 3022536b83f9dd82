// Where a downloaded object goes inside the output folder: a user's template of literal text and
// {fields}, checked before any connection, expanded per object with every text from the camera cleaned.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace tsptp {

// What the fields of one object expand to. Texts from the camera are taken as they came; expand cleans them.
struct TemplateFields {
    std::string camera;      // the camera's folder name, <name>-<serial>
    std::string objectName;  // the camera's file name
    uint64_t sequence = 0;   // this camera's download number in the folder, from 1
    // The camera's own clock as it shows it, fields taken as UTC (parsePtpDateTime); 0: unknown, the
    // download time stands in.
    std::time_t captured = 0;
    std::time_t downloaded = 0;
};

class FileTemplate {
  public:
    // "" when text is a usable template (stored in *out), else the reason. Refused: empty, absolute,
    // a ".." element, an unknown field, an unbalanced brace.
    static std::string parse(const std::string& text, FileTemplate* out);

    bool usesCamera() const { return usesCamera_; }
    // The path relative to the folder; "" when the expansion leaves no usable file name (*why set).
    std::string expand(const TemplateFields& fields, std::string* why) const;

  private:
    struct Piece {
        enum Kind { Text, Camera, Name, Stem, Ext, Sequence, Captured, Downloaded } kind = Text;
        std::string text;  // the literal, or the strftime format
        int width = 0;     // sequence digits
    };
    std::vector<Piece> pieces_;
    bool usesCamera_ = false;
};

// A text from the camera as one path element: separators, control characters and a leading '-' replaced,
// "." and ".." (and nothing at all) become fallback.
std::string cleanPathElement(const std::string& text, const std::string& fallback);

// The camera's folder name: "<name>-<serial>", each cleaned.
std::string cameraFolderName(const std::string& name, const std::string& serial);

// A PTP DateTime ("20260101T120000", optional tenths and zone) with its fields taken as UTC, so that
// formatting it back shows the camera's own clock (no time zone is consulted); 0 when it is not one.
std::time_t parsePtpDateTime(const std::string& text);

// path with "-N" before the extension of its last element (N from 2).
std::string numberedPath(const std::string& path, unsigned n);

}  // namespace tsptp
