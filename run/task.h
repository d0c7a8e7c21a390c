// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <string_view>

#include "run/completion_counter.h"

namespace loadgen {

// Starts `body` on a detached thread of its own. Returns 0, or the system's
// error number when no thread could be made (the body is then not run).
// A body that runs out of memory (std::bad_alloc) ends its task only, with
// outOfMemoryLine printed.
int startTask(std::function<void()> body);

// Like startTask, but the task takes one off `counter` when `body` returns.
// The caller adds to the counter first, and takes one off itself when the
// start fails.
int startCountedTask(CompletionCounter& counter, std::function<void()> body);

}  // namespace loadgen
