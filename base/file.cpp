// SPDX-License-Identifier: Apache-2.0
#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/descriptor.h"
#include "base/system_error.h"

namespace loadgen {

namespace {

// Collects a file in chunks of at most 4096 bytes until read returns 0, and turns a failed open or
// read into a message with its errno.
Failure unreadable(const std::string& path, int error) {
    return {"cannot read " + path + ": " + systemErrorText(error), error};
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
    Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return unreadable(path, errno);
    std::string contents;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd.get(), buffer, sizeof buffer);
        // A signal can interrupt read before it delivers a byte; nothing is lost, so it is tried
        // again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return unreadable(path, errno);
        if (got == 0) break;
        contents.append(buffer, static_cast<size_t>(got));
    }
    return contents;
}

}  // namespace loadgen
