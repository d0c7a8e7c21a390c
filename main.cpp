// SPDX-License-Identifier: Apache-2.0
// The run coordinator: parses the options, starts every requested load as a
// task of its own, ends the run after the duration and prints the total.

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <new>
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
#include "run/completion_counter.h"
#include "run/console.h"
#include "run/init_signals.h"
#include "run/messages.h"
#include "run/processors.h"
#include "run/progress_reporter.h"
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
    // Opened once every CPU worker has been started and the timer runs:
    // workers that spin from their first instant would starve the thread
    // that starts the rest; and the scheduler shares processors by past
    // use, so a coordinator that had just spent seconds starting thousands
    // of threads would wait behind all of them for a time that grows with
    // the square of their number. Released last, it only sleeps from then
    // on. A bare futex word: thousands of workers wake from it without
    // queueing for a lock one by one.
    std::atomic<int> cpuWorkersStarted{0};
    CompletionCounter counter;
    Clock::time_point start;
    // Set by any load that failed: the run then exits 1 after its summary,
    // so a script, a unit or a Job can tell.
    std::atomic<bool> failed{false};
};

constexpr int exitClean = 0;
constexpr int exitLoadFailed = 1;
constexpr int exitOptionError = 2;

void printCpuFailure(int64_t started, int64_t cpu, const std::string& why) {
    printMessage(failureLine(cpuErrorLabel,
                             "started " + std::to_string(started) + " of " + std::to_string(cpu) + " workers: " + why));
}

// Adds `cpu` to the counter and starts the CPU workers in index order;
// workers the system would not start, its memory would not hold or its
// task limits have no room for are taken off again.
void startCpuWorkers(RunState& run, int64_t cpu) {
    const bool shareProcessors = cpu > usableProcessors();
    const WorkersThatFit fit = cpuWorkersThatFit(cpu, availableMemoryBytes(), taskRoom(readTaskFigures()));
    run.counter.add(cpu);
    int64_t id = 0;
    for (; id < fit.count; ++id) {
        int error = startCountedTask(run.counter, [&run, id, shareProcessors] {
            run.cpuWorkersStarted.wait(0);
            cpuWorker(run.stop, id, shareProcessors);
        });
        if (error != 0) {
            printCpuFailure(id, cpu, systemErrorText(error));
            break;
        }
    }
    if (id == fit.count && id < cpu) printCpuFailure(id, cpu, fit.whyNotAll);
    if (id < cpu) {
        run.counter.remove(cpu - id);
        run.failed.store(true);
    }
    printMessage(cpuStartedLine);
}

// Lets the CPU workers begin their batches.
void openCpuGate(RunState& run) {
    run.cpuWorkersStarted.store(1);
    run.cpuWorkersStarted.notify_all();
}

// Marks the run failed on the way out unless `clean` was set: a body that
// ends by an exception (out of memory) has failed too.
struct MarkUnlessClean {
    RunState& run;
    bool clean = false;
    ~MarkUnlessClean() {
        if (!clean) run.failed.store(true);
    }
};

// Starts one counted task whose body returns false after a failure line;
// when the system refuses the task, says so and takes it off. A body that
// ends any other way (out of memory) has failed too.
void startOneCounted(RunState& run, std::string_view label, std::function<bool()> body) {
    run.counter.add(1);
    int error = startCountedTask(run.counter, [&run, body = std::move(body)] {
        MarkUnlessClean mark{run};
        mark.clean = body();
    });
    if (error != 0) {
        run.counter.done();
        run.failed.store(true);
        printMessage(failureLine(label, callFailure("start task", error)));
    }
}

// Ends the run at the deadline. When no timer task can be made the
// coordinator keeps the deadline itself.
//
// The CPU workers are let go only after the timer was armed, and from then
// on this thread only sleeps. The scheduler shares the processors fairly:
// a thread that has just spent seconds starting thousands of workers (and
// waking them all) is far ahead of its share, and while they spin it would
// wait its turn for a time that grows with the square of their number.
void waitForEnd(RunState& run, int64_t durSeconds) {
    std::optional<Clock::time_point> deadline = durationDeadline(Clock::now(), durSeconds);
    bool timed = deadline && armStopTimer(run.stop, *deadline) == 0;
    openCpuGate(run);
    if (deadline && !timed && !run.counter.waitZeroUntil(*deadline)) run.stop.set();
    run.counter.waitZero();
}

std::string summaryText(double seconds) {
    char text[128];
    std::snprintf(text, sizeof text, summaryFormat, seconds);
    return text;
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
    startTask([&run] {
        // Not counted, but a reporter that ran out of memory has failed too.
        MarkUnlessClean mark{run};
        progressReporter(run.stop, run.start);
        mark.clean = true;
    });
}

void startLoads(RunState& run, const Options& options) {
    if (options.cpu > 0) startCpuWorkers(run, options.cpu);
    if (options.mem > 0) {
        // Printed as the worker is started, not after its fill; first, so
        // that a refusal the worker prints at once always follows it.
        printMessage(memoryAllocatedLine(options.mem));
        startOneCounted(run, memoryErrorLabel, [&run, mb = options.mem, available = availableMemoryBytes()] {
            return memoryWorker(mb, available, run.stop);
        });
    }
    if (options.mode == BandwidthMode::client) {
        startOneCounted(run, dialErrorLabel, [&run, addr = options.addr] { return startClient(addr, run.stop); });
    } else if (options.mode == BandwidthMode::server) {
        startOneCounted(run, listenErrorLabel, [&run, port = options.port] { return startServer(port, run.stop); });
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
    waitForEnd(run, parsed.options.dur);
    printLastMessage(summaryText(elapsedSeconds(nanosecondsBetween(run.start, Clock::now()))));
    return run.failed.load() ? exitLoadFailed : exitClean;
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
