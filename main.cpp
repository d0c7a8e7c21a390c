// SPDX-License-Identifier: Apache-2.0
// The run coordinator: parses the options, starts every requested load as a
// task of its own, ends the run after the duration and prints the total.

#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "bandwidth/client.h"
#include "bandwidth/server.h"
#include "base/elapsed.h"
#include "base/saturating.h"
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

// What a load kind's start is given: the run, its options, and how many
// tasks the rows after it and the timer will start, which the CPU workers'
// admission leaves room for.
struct LoadStart {
    RunState& run;
    const Options& options;
    int64_t tasksToCome;
};

// Starts one task whose body returns false after its failure line; when
// the system refuses the task, says so under `label`.
void startOne(RunState& run, Counted counted, std::string_view label, std::function<bool()> body) {
    TasksStarted started = startLoadTasks(run.tasks, 1, counted, [body = std::move(body)](int64_t) { return body(); });
    if (!started.status.ok()) {
        refuseLoad(run.tasks, failureLine(label, callFailure("start task", started.status.errorNumber())));
    }
}

// Not counted, but a reporter that ran out of memory has failed too.
void startProgressReporter(const LoadStart& load) {
    startOne(load.run, Counted::no, progressErrorLabel, [&run = load.run] {
        progressReporter(run.stop, run.start);
        return true;
    });
}

// Starts the CPU workers in index order, as counted tasks; workers the
// system would not start, its memory would not hold or its task limits
// have no room for are refused with one line.
void startCpuWorkers(const LoadStart& load) {
    RunState& run = load.run;
    const int64_t cpu = load.options.cpu;
    const bool shareProcessors = cpu > usableProcessors();
    const WorkersThatFit fit =
        cpuWorkersThatFit(cpu, availableMemoryBytes(), taskRoom(readTaskFigures(), load.tasksToCome));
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

void startMemoryBlock(const LoadStart& load) {
    // Printed as the worker is started, not after its fill; first, so that
    // a refusal the worker prints at once always follows it.
    printMessage(memoryAllocatedLine(load.options.mem));
    startOne(load.run, Counted::yes, memoryErrorLabel,
             [&run = load.run, mb = load.options.mem, available = availableMemoryBytes()] {
                 return memoryWorker(mb, available, run.stop);
             });
}

void startBandwidthClient(const LoadStart& load) {
    startOne(load.run, Counted::yes, dialErrorLabel,
             [&run = load.run, addr = load.options.addr] { return startClient(addr, run.stop); });
}

void startBandwidthServer(const LoadStart& load) {
    startOne(load.run, Counted::yes, listenErrorLabel,
             [&run = load.run, port = load.options.port] { return startServer(port, run.stop); });
}

// One kind of load, or the progress reporter: how many tasks the options
// ask of it (none: it is not started), and how it starts them.
struct LoadRow {
    int64_t (*tasks)(const Options&);
    void (*start)(const LoadStart&);
};

// In the order their lines must appear: the CPU workers' started line
// before the memory block's, and the bandwidth run's lines last. The
// reporter comes first: its one-second grid starts when it does, so that
// started first it counts from the run's start, not from after the loads'.
constexpr LoadRow loadRows[] = {
    {[](const Options&) -> int64_t { return 1; }, startProgressReporter},
    {[](const Options& options) { return std::max<int64_t>(options.cpu, 0); }, startCpuWorkers},
    {[](const Options& options) -> int64_t { return options.mem > 0 ? 1 : 0; }, startMemoryBlock},
    {[](const Options& options) { return options.mode == BandwidthMode::client ? clientTasks : 0; },
     startBandwidthClient},
    {[](const Options& options) { return options.mode == BandwidthMode::server ? serverTasks() : 0; },
     startBandwidthServer},
};

// The stop timer's, started once the loads are.
constexpr int64_t timerTasks = 1;

// Each row is started knowing the tasks of the rows after it and the
// timer's, summed from the last row back: a sum held at the largest count
// cannot be taken apart again, so none is subtracted.
void startLoads(RunState& run, const Options& options) {
    constexpr size_t rows = std::size(loadRows);
    int64_t tasks[rows];
    int64_t tasksAfter[rows];
    int64_t later = timerTasks;
    for (size_t i = rows; i-- > 0;) {
        tasks[i] = loadRows[i].tasks(options);
        tasksAfter[i] = later;
        later = saturatingSum(later, tasks[i]);
    }
    for (size_t i = 0; i < rows; ++i) {
        if (tasks[i] > 0) loadRows[i].start({run, options, tasksAfter[i]});
    }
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
    startLoads(run, parsed.options);
    const RunDeadline deadline = armRunDeadline(run.stop, parsed.options.dur);
    run.cpuGate.open();
    waitForRunEnd(deadline, run.stop, run.tasks.counter);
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
