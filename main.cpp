// SPDX-License-Identifier: Apache-2.0
// The run coordinator: parses the options, starts every requested load as a
// task of its own, ends the run after the duration and prints the total.

#include <pthread.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bandwidth/client.h"
#include "bandwidth/server.h"
#include "base/elapsed.h"
#include "base/system_error.h"
#include "cli/options.h"
#include "load/cpu_admission.h"
#include "load/cpu_worker.h"
#include "load/memory_headroom.h"
#include "load/memory_worker.h"
#include "load/task_room.h"
#include "run/console.h"
#include "run/init_signals.h"
#include "run/messages.h"
#include "run/processors.h"
#include "run/progress_reporter.h"
#include "run/start_gate.h"
#include "run/stop_signal.h"
#include "run/task.h"
#include "run/timer.h"

using namespace loadgen;

namespace {

// Shared by every task of the run, and touched by some after main returns:
// the progress reporter and the timer's thread (the stop signal, the start
// instant), and each counted task between its last count and its thread's
// end (the counter). So it is made once and never destroyed.
struct RunState {
    StopSignal stop;
    // The CPU workers wait here until every one of them has been started
    // and the timer runs: workers that spin from their first instant would
    // starve the thread that starts the rest; and the scheduler shares
    // processors by past use, so a coordinator that had just spent seconds
    // starting thousands of threads would wait behind all of them for a
    // time that grows with the square of their number. Opened last, the
    // coordinator only sleeps from then on.
    StartGate cpuGate;
    RunTasks tasks;
    Clock::time_point start;
};

constexpr int exitClean = 0;
constexpr int exitLoadFailed = 1;
constexpr int exitOptionError = 2;

std::string cpuFailureLine(int64_t started, int64_t cpu, const std::string& why) {
    return failureLine(cpuErrorLabel,
                       "started " + std::to_string(started) + " of " + std::to_string(cpu) + " workers: " + why);
}

// The tasks that startLoads and armDeadline start after the CPU workers:
// the timer, the memory worker, and the client's or the server's.
int64_t tasksAfterCpuWorkers(const Options& options) {
    int64_t tasks = 1 + (options.mem > 0 ? 1 : 0);
    if (options.mode == BandwidthMode::client) tasks += clientTasks;
    if (options.mode == BandwidthMode::server) tasks += serverTasks();
    return tasks;
}

// Starts the CPU workers in index order, as counted tasks; workers the
// system would not start, its memory would not hold or its task limits
// have no room for are refused with one line.
void startCpuWorkers(RunState& run, const Options& options) {
    const int64_t cpu = options.cpu;
    const bool shareProcessors = cpu > usableProcessors();
    const WorkersThatFit fit =
        cpuWorkersThatFit(cpu, availableMemoryBytes(), taskRoom(readTaskFigures(), tasksAfterCpuWorkers(options)));
    TasksStarted started = startLoadTasks(run.tasks, fit.count, Counted::yes, [&run, shareProcessors](int64_t id) {
        run.cpuGate.waitOpen();
        cpuWorker(run.stop, id, shareProcessors);
        return true;
    });
    printMessage(cpuStartedLine);
    if (!started.status.ok()) {
        refuseLoad(run.tasks, cpuFailureLine(started.count, cpu, started.status.error()));
    } else if (started.count < cpu) {
        refuseLoad(run.tasks, cpuFailureLine(started.count, cpu, fit.whyNotAll.error()));
    }
}

// Starts one task whose body returns false after its failure line; when
// the system refuses the task, says so under `label`.
void startOne(RunState& run, Counted counted, std::string_view label, std::function<bool()> body) {
    TasksStarted started = startLoadTasks(run.tasks, 1, counted, [body = std::move(body)](int64_t) { return body(); });
    if (!started.status.ok()) {
        refuseLoad(run.tasks, failureLine(label, callFailure("start task", started.status.errorNumber())));
    }
}

// Arms the stop timer for the duration. Returns the deadline that the
// coordinator must keep itself when no timer task could be made; nothing
// when the timer keeps it, or when the duration never ends.
std::optional<Clock::time_point> armDeadline(RunState& run, int64_t durSeconds) {
    std::optional<Clock::time_point> deadline = durationDeadline(Clock::now(), durSeconds);
    if (deadline && armStopTimer(run.stop, *deadline).ok()) return std::nullopt;
    return deadline;
}

// Waits until every counted task has ended, setting the stop at `untimed`
// where no timer does.
void waitForEnd(RunState& run, std::optional<Clock::time_point> untimed) {
    if (untimed && !run.tasks.counter.waitZeroUntil(*untimed)) run.stop.set();
    run.tasks.counter.waitZero();
}

// A closed console must end the process even when the parent left SIGPIPE
// ignored or blocked; sockets send with MSG_NOSIGNAL instead. Before any
// task starts, since tasks inherit the mask.
void letSigpipeEndTheProcess() {
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t sigpipe;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &sigpipe, nullptr);
}

ParseResult parseCommandLine(int argc, char** argv) {
    std::vector<std::string_view> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return parseOptions(arguments);
}

// The answer to a help request or an option error, and its exit status.
int answerWithoutRunning(const ParseResult& parsed, std::string_view programName) {
    if (parsed.outcome == ParseOutcome::help) {
        printError(usageText(programName));
        return exitClean;
    }
    printError(parsed.message + "\n" + usageText(programName));
    return exitOptionError;
}

void startProgressReporter(RunState& run) {
    // Not counted, but a reporter that ran out of memory has failed too.
    startOne(run, Counted::no, progressErrorLabel, [&run] {
        progressReporter(run.stop, run.start);
        return true;
    });
}

void startLoads(RunState& run, const Options& options) {
    if (options.cpu > 0) startCpuWorkers(run, options);
    if (options.mem > 0) {
        // Printed as the worker is started, not after its fill; first, so
        // that a refusal the worker prints at once always follows it.
        printMessage(memoryAllocatedLine(options.mem));
        startOne(run, Counted::yes, memoryErrorLabel, [&run, mb = options.mem, available = availableMemoryBytes()] {
            return memoryWorker(mb, available, run.stop);
        });
    }
    if (options.mode == BandwidthMode::client) {
        startOne(run, Counted::yes, dialErrorLabel,
                 [&run, addr = options.addr] { return startClient(addr, run.stop); });
    } else if (options.mode == BandwidthMode::server) {
        startOne(run, Counted::yes, listenErrorLabel,
                 [&run, port = options.port] { return startServer(port, run.stop); });
    }
}

// The run itself; main only adds the last word on running out of memory.
int runLoads(int argc, char** argv) {
    letSigpipeEndTheProcess();
    endOnTerminationSignalsAsInit();
    const ParseResult parsed = parseCommandLine(argc, argv);
    if (parsed.outcome != ParseOutcome::run) return answerWithoutRunning(parsed, argc > 0 ? argv[0] : "loadgen");

    // Held from static storage so that it stays reachable (and is never
    // destroyed) for tasks that run on after main returns.
    static RunState& run = *new RunState;
    run.start = Clock::now();
    startProgressReporter(run);
    startLoads(run, parsed.options);
    const std::optional<Clock::time_point> untimed = armDeadline(run, parsed.options.dur);
    run.cpuGate.open();
    waitForEnd(run, untimed);
    printLastMessage(figureLine(summaryFormat, elapsedSeconds(nanosecondsBetween(run.start, Clock::now()))));
    return run.tasks.failed.load() ? exitLoadFailed : exitClean;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any descriptor is made, so none can take a standard number.
    openMissingStandardDescriptors();
    try {
        return runLoads(argc, argv);
    } catch (const std::bad_alloc&) {
        // Nothing here may allocate: one fixed line, never an abort.
        printError(outOfMemoryLine);
        return exitLoadFailed;
    }
}
