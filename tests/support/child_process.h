// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace loadgen::testing {

using namespace std::chrono_literals;

// What the parent leaves SIGPIPE as for the child.
enum class Sigpipe { defaultAction, ignored, blocked };

struct SpawnOptions {
    std::string program = LOADGEN_BINARY;
    std::optional<std::string> argv0;             // argument zero, the program path if unset
    std::optional<unsigned long> openFilesLimit;  // RLIMIT_NOFILE for the child
    bool closeStdout = false;                     // the read end of stdout is closed at once
    Sigpipe sigpipe = Sigpipe::defaultAction;
    std::vector<std::string> environment;  // "NAME=value", set over the test's own
    // Files mounted over others (source, target) in a mount namespace of
    // the child's own; the child exits with 126 when that cannot be done.
    std::vector<std::pair<std::string, std::string>> bindMounts;
    // Standard descriptors (0, 1, 2) the program starts with closed; the
    // harness then reads nothing from them.
    std::vector<int> closedDescriptors;
    // Standard output is a non-blocking pipe that has only this many bytes
    // of room when the program starts; unset, a plain blocking pipe.
    std::optional<size_t> nonBlockingStdoutRoom;
    std::optional<unsigned long> addressSpaceLimit;  // RLIMIT_AS for the child, in bytes
    // How long finish() reads the pipes after the child exits, and again
    // after it ends the group of a child that left them held.
    std::chrono::milliseconds readAfterExit = 10s;
};

struct ChildResult {
    std::string out;
    std::string err;
    int exitCode = -1;  // -1 when ended by a signal
    int signal = 0;     // the signal that ended it, or 0
    bool timedOut = false;
    double seconds = 0;  // from spawn to exit
};

// A running child with its stdout and stderr on pipes, leading a process
// group of its own.
struct Child {
    Child(const std::vector<std::string>& arguments, const SpawnOptions& options = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Reads until stdout holds `needle` (true) or the time is up (false).
    bool waitForOutput(const std::string& needle, std::chrono::milliseconds timeout = 10s);
    // Reads until the child exits, killing its group when `timeout` has
    // passed since it was spawned; then reads what is left, for up to
    // readAfterExit, and kills the group if something of it still holds the
    // pipes (as long again at most). A second call returns what was read.
    ChildResult finish(std::chrono::milliseconds timeout = 30s);
    // To the child alone, not its group; nothing once it was finished.
    void sendSignal(int signal) const;

    pid_t pid = -1;
    std::string out;
    std::string err;

private:
    bool pump(std::chrono::milliseconds wait);
    // Reads until both pipes close (true) or `bound` has passed.
    bool readUntilClosed(std::chrono::milliseconds bound);
    void endGroup() const;
    int outFd = -1;
    int errFd = -1;
    std::chrono::milliseconds readAfterExit;
    std::chrono::steady_clock::time_point started;
};

// The emulator's words that run a target's program in a cross build; none
// in a native one.
std::vector<std::string> emulatorWords();
// The program under test as a command line's first words: in a cross
// build the emulator's come before it.
std::vector<std::string> programCommand();
// The same, quoted for sh -c.
std::string programShellWords();

// Runs the program to its end.
ChildResult runProgram(const std::vector<std::string>& arguments, const SpawnOptions& options = {},
                       std::chrono::milliseconds timeout = 30s);

// A TCP port that nothing listens on right now, on any local address.
int freePort();

// The resident size of a process, in bytes, from /proc/PID/status.
long residentBytes(pid_t pid);

// The threads of a process now, from /proc/PID/status; -1 when unknown.
long threadCount(pid_t pid);

// The processor time a process has used so far, user and system, in
// seconds, from /proc/PID/stat; -1 when it cannot be read.
double cpuSeconds(pid_t pid);

// Whether a process runs, from /proc/PID/stat: there, and not a zombie
// waiting for its parent; and, where `program` is given, under that
// command name, since a pid may have gone to another program since.
bool processRuns(pid_t pid, const std::string& program = "");

}  // namespace loadgen::testing
