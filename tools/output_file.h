// Where a download goes. The target is checked before the transfer starts: standard output for "-", else
// a file that either does not exist or, with force, is a regular file; a folder, a device, a pipe or a
// link is never replaced. The bytes go into a new temporary file beside the target, which takes the
// target's name only once the whole object has arrived, so a failed or cancelled download leaves nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tsptp {

class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile();  // discards an uncommitted file
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // "" when path may be written (with force, an existing regular file may be replaced), else why not.
    static std::string check(const std::string& path, bool force);

    // Checks again and creates the temporary file; false with *error set.
    bool open(const std::string& path, bool force, std::string* error);
    bool write(const uint8_t* data, size_t size, std::string* error);
    // Moves the file into place (without force only where nothing has appeared meanwhile).
    bool commit(std::string* error);
    // Removes the temporary file.
    void discard();

    bool toStdout() const { return stdout_; }
    const std::string& path() const { return path_; }

  private:
    std::string path_, temp_;
    int fd_ = -1;
    bool stdout_ = false;
    bool force_ = false;
};

// A file name from the camera made safe to use inside a folder: the last path element, without control
// characters, not "." or ".."; fallback when nothing usable is left.
std::string safeFileName(const std::string& name, const std::string& fallback);

}  // namespace tsptp
