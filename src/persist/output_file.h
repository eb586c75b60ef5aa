// Output files that replace their target only once complete: the bytes go to a temporary file in the target's
// directory, which is renamed over the target on success, so a failed or interrupted write never destroys the
// previous file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tandrel {

/// A buffered output file. Writes are buffered and the first failure is remembered; `commit` reports it.
/// Targets that are not regular files (a device such as /dev/null, a FIFO) are written in place, since renaming
/// over them would replace the device itself.
class OutputFile {
  public:
    /// The buffer size when none is given.
    static constexpr size_t DEFAULT_BUFFER_BYTES = 1 << 16;

    /// Opens the temporary file (or the target itself, see above). Fails with FileError "Failed to create file: "
    /// and the operating system's text. With `buffer_bytes` 0 every `write` goes straight to the file (for
    /// callers that buffer themselves).
    explicit OutputFile(const std::string& path, size_t buffer_bytes = DEFAULT_BUFFER_BYTES);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(std::string_view bytes);
    /// Flushes, closes and renames the file into place. A failure of any write or of these steps throws
    /// FormatError `failure_prefix` + the operating system's text, and leaves the target as it was.
    void commit(std::string_view failure_prefix);

  private:
    void flush();

    std::string target_;
    std::string temp_;  // empty when writing in place
    int fd_ = -1;
    int error_ = 0;  // errno of the first failed write
    size_t capacity_;
    std::string buf_;
};

}  // namespace tandrel
