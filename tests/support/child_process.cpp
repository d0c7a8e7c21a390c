// SPDX-License-Identifier: Apache-2.0
#include "support/child_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "support/timing.h"

namespace loadgen::testing {

namespace {

// Ends a forked child before exec with status 126 and `why` on its stderr;
// only write(2) and _exit(2), which are safe there.
[[noreturn]] void setupFailed(const char* why) {
    ssize_t ignored = write(STDERR_FILENO, why, strlen(why));
    (void)ignored;
    _exit(126);
}

// Shrinks the pipe behind `writeEnd` to one page and fills it up to `room`
// free bytes, then makes it non-blocking: what the program writes first
// meets a full pipe until the harness reads. The filler is dots.
void fillPipeLeaving(int writeEnd, size_t room) {
    int capacity = fcntl(writeEnd, F_SETPIPE_SZ, 4096);
    if (capacity < 0 || room > static_cast<size_t>(capacity)) throw std::runtime_error("pipe size");
    fcntl(writeEnd, F_SETFL, fcntl(writeEnd, F_GETFL) | O_NONBLOCK);
    std::string filler(static_cast<size_t>(capacity) - room, '.');
    if (write(writeEnd, filler.data(), filler.size()) != static_cast<ssize_t>(filler.size())) {
        throw std::runtime_error("pipe fill");
    }
}

}  // namespace

std::vector<std::string> emulatorWords() {
    std::vector<std::string> words;
    std::string_view rest = emulator;
    while (!rest.empty()) {
        size_t tab = rest.find('\t');
        words.emplace_back(rest.substr(0, tab));
        rest.remove_prefix(tab == std::string_view::npos ? rest.size() : tab + 1);
    }
    return words;
}

std::vector<std::string> programCommand() {
    std::vector<std::string> words = emulatorWords();
    words.emplace_back(LOADGEN_BINARY);
    return words;
}

std::string programShellWords() {
    std::string text;
    for (const std::string& word : programCommand()) text += (text.empty() ? "'" : " '") + word + "'";
    return text;
}

namespace {

// What execve takes: the program, its argument words and its environment.
// Under emulation the emulator is the program, and it takes argument zero
// and the program's environment as options of its own: the host's loader
// must not see a preload built for the target.
struct Command {
    std::string program;
    std::vector<std::string> argv;
    std::vector<std::string> environment;
};

Command commandFor(const std::vector<std::string>& arguments, const SpawnOptions& options) {
    Command command{options.program, {}, options.environment};
    if (emulated && command.program == LOADGEN_BINARY) {
        command.argv = emulatorWords();
        command.program = command.argv.front();
        if (options.argv0) command.argv.insert(command.argv.end(), {"-0", *options.argv0});
        for (const std::string& entry : command.environment) command.argv.insert(command.argv.end(), {"-E", entry});
        command.environment.clear();
        command.argv.emplace_back(LOADGEN_BINARY);
    } else {
        command.argv.push_back(options.argv0.value_or(command.program));
    }
    command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
    return command;
}

// Null-terminated pointer lists for execve, made before fork: the child
// may not allocate.
std::vector<char*> rawWords(std::vector<std::string>& words, std::vector<char*> before = {}) {
    for (std::string& word : words) before.push_back(word.data());
    before.push_back(nullptr);
    return before;
}

// The test's own environment, but for the variables that `replaced` sets
// ("NAME=value" each): the first of two entries is the one a program reads.
std::vector<char*> inheritedEnvironment(const std::vector<std::string>& replaced) {
    auto isReplaced = [&](std::string_view entry) {
        return std::any_of(replaced.begin(), replaced.end(), [&](const std::string& setting) {
            const size_t nameEnd = setting.find('=');
            if (nameEnd == std::string::npos) return false;
            return entry.substr(0, nameEnd + 1) == std::string_view(setting).substr(0, nameEnd + 1);
        });
    };
    std::vector<char*> entries;
    for (char** entry = environ; *entry; ++entry) {
        if (!isReplaced(*entry)) entries.push_back(*entry);
    }
    return entries;
}

// The steps in the child between fork and exec take only async-signal-safe
// calls.

void redirectStandardDescriptors(int outWrite, int errWrite, const SpawnOptions& options) {
    dup2(outWrite, STDOUT_FILENO);
    dup2(errWrite, STDERR_FILENO);
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull >= 0) dup2(devNull, STDIN_FILENO);
    for (int fd : options.closedDescriptors) close(fd);
}

// Private, so that nothing mounted here shows outside the child. What
// failed goes to the child's stderr for the skip to name: in a chroot
// whose / is no mount point, only the second step does.
void bindMountsInOwnNamespace(const SpawnOptions& options) {
    if (options.bindMounts.empty()) return;
    if (unshare(CLONE_NEWNS) != 0) setupFailed("cannot make a mount namespace");
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        setupFailed("made a mount namespace, but cannot make / private in it (is / a mount point?)");
    }
    for (const auto& [source, target] : options.bindMounts) {
        if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            setupFailed("made a mount namespace, but cannot bind-mount in it");
        }
    }
}

void setSigpipe(Sigpipe sigpipe) {
    signal(SIGPIPE, sigpipe == Sigpipe::ignored ? SIG_IGN : SIG_DFL);
    if (sigpipe == Sigpipe::blocked) {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGPIPE);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
    }
}

// The child gets the standard three descriptors only. What the harness
// itself inherited (ctest's log, make's job server and the pipe a CI stage
// writes to) would otherwise take numbers the program needs at a limit of
// a few descriptors, and a daemon a test starts would hold them open past
// the test: make then waits for that pipe at the end of the run.
void keepOnlyStandardDescriptors() { close_range(STDERR_FILENO + 1, ~0U, 0); }

void setLimits(const SpawnOptions& options) {
    if (options.openFilesLimit) {
        rlimit limit{*options.openFilesLimit, *options.openFilesLimit};
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (options.addressSpaceLimit) {
        rlimit limit{*options.addressSpaceLimit, *options.addressSpaceLimit};
        setrlimit(RLIMIT_AS, &limit);
    }
}

// The parent's end of a pipe, or -1 where the test wants it closed.
int keptUnless(bool closed, int readEnd) {
    if (!closed) return readEnd;
    close(readEnd);
    return -1;
}

}  // namespace

Child::Child(const std::vector<std::string>& arguments, const SpawnOptions& options)
    : readAfterExit(options.readAfterExit) {
    Command command = commandFor(arguments, options);
    std::vector<char*> argv = rawWords(command.argv);
    std::vector<char*> environment = rawWords(command.environment, inheritedEnvironment(command.environment));
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (options.nonBlockingStdoutRoom) fillPipeLeaving(outPipe[1], *options.nonBlockingStdoutRoom);
    // Closed before the child exists, so that its very first write meets a
    // pipe without a reader: closed after the fork, a busy host may let the
    // child write its first line into the pipe before the parent gets to it.
    if (options.closeStdout) outPipe[0] = keptUnless(true, outPipe[0]);
    started = std::chrono::steady_clock::now();
    pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        setpgid(0, 0);
        redirectStandardDescriptors(outPipe[1], errPipe[1], options);
        keepOnlyStandardDescriptors();
        bindMountsInOwnNamespace(options);
        setSigpipe(options.sigpipe);
        setLimits(options);
        execve(command.program.c_str(), argv.data(), environment.data());
        _exit(127);
    }
    // Set here too, so that the group exists before any kill can name it.
    setpgid(pid, pid);
    close(outPipe[1]);
    close(errPipe[1]);
    auto closed = [&](int fd) {
        return std::find(options.closedDescriptors.begin(), options.closedDescriptors.end(), fd) !=
               options.closedDescriptors.end();
    };
    outFd = options.closeStdout ? -1 : keptUnless(closed(STDOUT_FILENO), outPipe[0]);
    errFd = keptUnless(closed(STDERR_FILENO), errPipe[0]);
}

// The child leads a process group of its own, so that what it started
// (a shell's pipeline, say) ends with it. Until the child is reaped, its
// pid names that group and nothing else.
void Child::endGroup() const {
    // Once reaped, pid is -1, and kill(-1) would reach every process.
    if (pid <= 0) return;
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);  // in case it moved to a group of its own
}

Child::~Child() {
    if (pid > 0) {
        endGroup();
        waitpid(pid, nullptr, 0);
    }
    if (outFd >= 0) close(outFd);
    if (errFd >= 0) close(errFd);
}

bool Child::pump(std::chrono::milliseconds wait) {
    pollfd fds[2];
    int* owners[2];
    std::string* sinks[2];
    nfds_t count = 0;
    if (outFd >= 0) fds[count] = {outFd, POLLIN, 0}, owners[count] = &outFd, sinks[count++] = &out;
    if (errFd >= 0) fds[count] = {errFd, POLLIN, 0}, owners[count] = &errFd, sinks[count++] = &err;
    if (count == 0) return false;
    int ready = poll(fds, count, static_cast<int>(wait.count()));
    if (ready <= 0) return ready == 0 || errno == EINTR;
    for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        char buffer[65536];
        ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
        if (got > 0) {
            sinks[i]->append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            close(*owners[i]);
            *owners[i] = -1;
        }
    }
    return true;
}

bool Child::readUntilClosed(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while ((outFd >= 0 || errFd >= 0) && std::chrono::steady_clock::now() < deadline) pump(10ms);
    return outFd < 0 && errFd < 0;
}

bool Child::waitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !pump(std::min(left, std::chrono::milliseconds(100)))) {
            return out.find(needle) != std::string::npos;
        }
    }
    return true;
}

ChildResult Child::finish(std::chrono::milliseconds timeout) {
    ChildResult result;
    if (pid <= 0) {  // finished before: what it printed, and nothing to wait for
        result.out = out;
        result.err = err;
        return result;
    }
    auto deadline = started + timeout;
    // Reads while the child runs. Seen ended but not yet reaped, it keeps
    // its pid, and with it the number of its group, for the kill of what
    // it left running.
    for (;;) {
        siginfo_t ended{};
        if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timedOut = true;
            endGroup();
            break;
        }
        if (!pump(2ms)) usleep(2000);
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // What the child started may still be writing, or becoming a daemon:
    // one that has not yet left the group must not be killed for it. Only
    // a process that still holds the pipes when the time is up is left
    // over from the test's command, and may hold them for good; the group
    // is ended then, and whatever left the group gets no longer wait.
    if (!readUntilClosed(readAfterExit)) {
        kill(-pid, SIGKILL);
        readUntilClosed(readAfterExit);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    result.out = out;
    result.err = err;
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

void Child::sendSignal(int signal) const {
    if (pid > 0) kill(pid, signal);
}

ChildResult runProgram(const std::vector<std::string>& arguments, const SpawnOptions& options,
                       std::chrono::milliseconds timeout) {
    Child child(arguments, options);
    return child.finish(timeout);
}

int freePort() {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    static_cast<void>(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin6_port);
}

namespace {

// A field of /proc/PID/status as a number ("VmRSS:" in kB, "Threads:"),
// -1 when it cannot be read.
long statusField(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name, 0) == 0) {
            std::istringstream fields(line.substr(name.size()));
            long value = -1;
            fields >> value;
            return value;
        }
    }
    return -1;
}

}  // namespace

long residentBytes(pid_t pid) {
    long kb = statusField(pid, "VmRSS:");
    return kb < 0 ? -1 : kb * 1024;
}

long threadCount(pid_t pid) { return statusField(pid, "Threads:"); }

double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold blanks; fields count from after it.
    size_t afterName = text.rfind(')');
    if (afterName == std::string::npos) return -1;
    std::istringstream fields(text.substr(afterName + 2));
    std::string field;
    long long userTicks = -1, systemTicks = -1;
    // State is field 3; utime and stime are fields 14 and 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) userTicks = std::stoll(field);
        if (number == 15) systemTicks = std::stoll(field);
    }
    if (userTicks < 0 || systemTicks < 0) return -1;
    return static_cast<double>(userTicks + systemTicks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool processRuns(pid_t pid, const std::string& program) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The command name in parentheses may hold blanks; the state follows it.
    const size_t name = line.find('(');
    const size_t state = line.rfind(") ");
    if (name == std::string::npos || state == std::string::npos || state + 2 >= line.size()) return false;
    if (!program.empty() && line.substr(name + 1, state - name - 1) != program) return false;
    return line[state + 2] != 'Z';
}

}  // namespace loadgen::testing
