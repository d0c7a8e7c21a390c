// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <unistd.h>

#include <utility>

namespace loadgen {

// Owns a file descriptor and closes it once, on every way out.
struct Descriptor {
    Descriptor() = default;
    explicit Descriptor(int owned) : fd(owned) {}
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }

    int get() const { return fd; }
    // Gives the descriptor up to a new owner.
    int release() { return std::exchange(fd, -1); }
    bool valid() const { return fd >= 0; }

private:
    int fd = -1;
};

}  // namespace loadgen
