#pragma once
// Private to the image model's file code (reading in io.cpp, saving in save_file.cpp): a descriptor
// that closes itself, and an errno as the library's I/O error.

#include <unistd.h>

#include <utility>

#include "error.hpp"

namespace zarvel::image {

// Closes a descriptor on every path.
class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

inline error::VekError io_errno(int code) { return error::VekError::io(error::IoError::from_errno(code)); }

}  // namespace zarvel::image
