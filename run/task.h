// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/result.h"
#include "run/completion_counter.h"

namespace loadgen {

// Starts `body` on a detached thread of its own. Fails, with the system's
// error number and its text, when no thread could be made (the body is
// then not run).
// A body that runs out of memory (std::bad_alloc) ends its task only, with
// outOfMemoryLine printed.
Result<void> startTask(std::function<void()> body);

// What the coordinator and its loads share about the run's tasks: the
// counted ones still running, which the coordinator waits for, and whether
// any load failed, which makes the run exit 1 after its summary.
struct RunTasks {
    CompletionCounter counter;
    std::atomic<bool> failed{false};
};

// How many tasks of a batch started, and why not the rest: the system's
// refusal of the first that did not.
struct [[nodiscard]] TasksStarted {
    int64_t count = 0;
    Result<void> status;
};

enum class Counted { yes, no };

// The one way a load runs as a task of the run. Starts `count` tasks in
// index order, each running body(index), and stops at the first the system
// refuses; the caller tells the refusal with refuseLoad.
// Counted tasks are all added to the counter before the first starts, and
// those refused are taken off again. Each task ends in this order, however
// its body ends:
//   1. The body returns true (clean) or false (after its failure line), or
//      runs out of memory, and then outOfMemoryLine is printed.
//   2. A body that did not end clean marks the run failed.
//   3. A counted task takes itself off the counter, last of all: the
//      summary follows the last one off, so the task's lines and its mark
//      come before it.
TasksStarted startLoadTasks(RunTasks& run, int64_t count, Counted counted, std::function<bool(int64_t index)> body);

// A load that could not start all it was asked for, whoever refused it
// (the system, or room that the machine or its groups lack): its one line,
// printed after the load's started line where it has one, and the run
// marked failed. The one way every refusal is told.
void refuseLoad(RunTasks& run, std::string_view line);

}  // namespace loadgen
