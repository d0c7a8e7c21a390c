// SPDX-License-Identifier: Apache-2.0
#include "run/task.h"

#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "base/system_error.h"
#include "run/console.h"
#include "run/messages.h"

namespace loadgen {

namespace {

// Tasks keep little on their stacks: the arithmetic loop, a few socket
// calls, their buffers on the heap. A small stack keeps thousands of
// CPU workers cheap. Sanitizers need the default.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t taskStackBytes = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t taskStackBytes = 0;
#else
constexpr size_t taskStackBytes = size_t{256} * 1024;
#endif
#else
constexpr size_t taskStackBytes = size_t{256} * 1024;
#endif

// What a task's thread runs: its work, which says whether it ended clean,
// and what follows it, told how the work ended.
struct TaskBody {
    std::function<bool()> work;
    std::function<void(bool clean)> then;
};

// The one catch at a task's edge. Out of memory ends the task, never the
// process: what the task holds is released on the way out. It says so,
// since no failure may go without its line, and before `then`: a counted
// task is taken off there, the run's summary follows the last one, and
// nothing is printed after the summary.
void* runTask(void* raw) {
    std::unique_ptr<TaskBody> body(static_cast<TaskBody*>(raw));
    bool clean = false;
    try {
        clean = body->work();
    } catch (const std::bad_alloc&) {
        printMessage(outOfMemoryLine);
    }
    if (body->then) body->then(clean);
    return nullptr;
}

struct ThreadAttributes {
    pthread_attr_t attr;
    ThreadAttributes() {
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        if (taskStackBytes != 0) pthread_attr_setstacksize(&attr, taskStackBytes);
    }
    ~ThreadAttributes() { pthread_attr_destroy(&attr); }
};

Result<void> startTaskBody(TaskBody body) {
    std::unique_ptr<TaskBody> owned(new (std::nothrow) TaskBody(std::move(body)));
    if (!owned) return systemFailure(ENOMEM);
    ThreadAttributes attributes;
    pthread_t thread;
    if (int error = pthread_create(&thread, &attributes.attr, runTask, owned.get()); error != 0) {
        return systemFailure(error);
    }
    static_cast<void>(owned.release());  // the thread owns it now
    return {};
}

// A load task's end, in the order task.h gives, after its work and the
// out-of-memory line.
void endLoadTask(RunTasks& run, Counted counted, bool clean) {
    if (!clean) run.failed.store(true);
    if (counted == Counted::yes) run.counter.done();
}

}  // namespace

Result<void> startTask(std::function<void()> body) {
    return startTaskBody({[body = std::move(body)] {
                              body();
                              return true;
                          },
                          nullptr});
}

TasksStarted startLoadTasks(RunTasks& run, int64_t count, Counted counted, std::function<bool(int64_t index)> body) {
    TasksStarted started;
    if (count <= 0) return started;
    // One body for the whole batch, held by each of its tasks.
    auto shared = std::make_shared<const std::function<bool(int64_t)>>(std::move(body));
    if (counted == Counted::yes) run.counter.add(count);
    for (; started.count < count; ++started.count) {
        const int64_t index = started.count;
        started.status = startTaskBody({[shared, index] { return (*shared)(index); },
                                        [&run, counted](bool clean) { endLoadTask(run, counted, clean); }});
        if (!started.status.ok()) break;
    }
    if (!started.status.ok() && counted == Counted::yes) run.counter.remove(count - started.count);
    return started;
}

void refuseLoad(RunTasks& run, std::string_view line) {
    printMessage(line);
    run.failed.store(true);
}

}  // namespace loadgen
