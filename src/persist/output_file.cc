#include "persist/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/errors.h"

namespace tandrel {

namespace {

/// The process's file mode creation mask, read without changing it (umask() would, for a moment, for every
/// thread of the process).
mode_t current_umask() {
    if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(f);
        if (found) return mode_t(mask);
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

OutputFile::OutputFile(const std::string& path, size_t buffer_bytes) : target_(path), capacity_(buffer_bytes) {
    // A symbolic link is followed, so that the file it points to is the one replaced.
    std::string resolved = path;
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        resolved = real;
        std::free(real);
    }
    struct stat st {};
    const bool exists = ::stat(resolved.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        fd_ = ::open(resolved.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd_ < 0) throw FileError("Failed to create file: " + os_error_text(errno));
        target_ = resolved;
        buf_.reserve(capacity_);
        return;
    }
    // Where the target's directory does not exist, open() gives the error the user expects to see.
    std::string temp = directory_of(resolved) + "/.tandrel-XXXXXX";
    fd_ = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd_ < 0) {
        const int err = errno;
        const int probe = ::open(resolved.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (probe >= 0) {
            // The target is writable but its directory is not: write in place, as the only way left.
            ::close(probe);
            fd_ = ::open(resolved.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (fd_ < 0) throw FileError("Failed to create file: " + os_error_text(errno));
            target_ = resolved;
            buf_.reserve(capacity_);
            return;
        }
        throw FileError("Failed to create file: " + os_error_text(errno != 0 ? errno : err));
    }
    const mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~current_umask());
    if (::fchmod(fd_, mode) != 0) error_ = errno;
    target_ = resolved;
    temp_ = std::move(temp);
    buf_.reserve(capacity_);
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

void OutputFile::write(std::string_view bytes) {
    if (buf_.size() + bytes.size() > capacity_) flush();
    buf_.append(bytes.data(), bytes.size());
    if (buf_.size() >= capacity_) flush();
}

void OutputFile::flush() {
    const char* p = buf_.data();
    size_t left = buf_.size();
    while (left > 0 && error_ == 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
        } else {
            p += n;
            left -= size_t(n);
        }
    }
    buf_.clear();
}

void OutputFile::commit(std::string_view failure_prefix) {
    flush();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && error_ == 0) error_ = errno;
    if (error_ == 0 && !temp_.empty()) {
        if (::rename(temp_.c_str(), target_.c_str()) != 0)
            error_ = errno;
        else
            temp_.clear();
    }
    if (error_ != 0) throw FormatError(std::string(failure_prefix) + os_error_text(error_));
}

}  // namespace tandrel
