// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace loadgen::testing {

// What a control group limits: memory in bytes (swap included), the
// number of tasks (processes and threads), or processor time in percent
// of one processor.
enum class Controller { memory, pids, cpu };

// A control group made for one test, with one limit, in cgroup v2 where
// its controller can be used, else in the controller's v1 hierarchy below
// the test's own group. Removed when it goes; groups that earlier runs
// left behind are removed when the next one is made.
struct ControlGroup {
    // Nothing, with the reason in `whyNot`, where no group can be made.
    static std::unique_ptr<ControlGroup> make(Controller controller, uint64_t limit, std::string& whyNot);
    ~ControlGroup();
    ControlGroup(const ControlGroup&) = delete;
    ControlGroup& operator=(const ControlGroup&) = delete;

    // Runs the program inside the group to its end.
    ChildResult run(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout = 30s) const;
    // Starts the program inside the group.
    std::unique_ptr<Child> start(const std::vector<std::string>& arguments) const;
    // Runs a shell script inside the group to its end.
    ChildResult runShell(const std::string& script) const;
    // Tasks in the group now.
    long tasks() const;

    std::string directory;

private:
    ControlGroup() = default;
};

}  // namespace loadgen::testing
