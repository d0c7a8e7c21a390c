// SPDX-License-Identifier: Apache-2.0
#include "run/console.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "base/descriptor.h"
#include "base/mutex.h"

namespace loadgen {

namespace {

// Its destructor is trivial (base/mutex.h), so tasks that still print
// while the process exits never meet a destroyed lock.
Mutex consoleMutex;
bool consoleClosed GUARDED_BY(consoleMutex) = false;

// Waits until `fd` takes more, for a console that a parent handed over
// non-blocking. Returns false when the wait itself fails.
bool waitWritable(int fd) {
    pollfd wait{fd, POLLOUT, 0};
    for (;;) {
        if (poll(&wait, 1, -1) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

// Writes all of `text` to `fd`, continuing partial writes, retrying on
// EINTR and waiting out a full non-blocking pipe. Returns false when the
// system refused the rest.
bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t written = write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable(fd)) continue;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// `last` closes the console behind the message; a set `unlessStopped`
// drops it.
void printTo(int fd, std::string_view text, bool last = false, const StopSignal* unlessStopped = nullptr) {
    MutexLock lock(consoleMutex);
    if (consoleClosed || (unlessStopped && unlessStopped->isSet())) return;
    writeAll(fd, text);
    consoleClosed = last;
}

}  // namespace

void openMissingStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // open takes the lowest free number, which is this one. Where
        // /dev/null cannot be opened (a minimal /dev), the root folder as a
        // bare path holds the number: reads and writes on it fail with
        // EBADF, which loses a message and nothing else.
        int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened < 0) opened = open("/", O_PATH);
        // Any other number is a stray, closed again at once.
        if (opened != fd) Descriptor stray(opened);
    }
}

void printMessage(std::string_view text) { printTo(STDOUT_FILENO, text); }

void printError(std::string_view text) { printTo(STDERR_FILENO, text); }

void printMessageUnlessStopped(std::string_view text, const StopSignal& stop) {
    printTo(STDOUT_FILENO, text, false, &stop);
}

void printLastMessage(std::string_view text) { printTo(STDOUT_FILENO, text, true); }

std::string failureLine(std::string_view label, std::string_view text) {
    std::string line;
    line.reserve(label.size() + text.size() + 2);
    line.append(label).append(" ").append(text).append("\n");
    return line;
}

}  // namespace loadgen
