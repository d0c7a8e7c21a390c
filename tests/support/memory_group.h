#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace loadgen::testing {

// A memory control group made for one test, in cgroup v2 where its memory
// controller can be used, else in the v1 memory hierarchy below the test's
// own group. Removed when it goes; groups that earlier runs left behind are
// removed when the next one is made.
struct MemoryGroup {
    // Nothing, with the reason in `whyNot`, where no group can be made.
    static std::unique_ptr<MemoryGroup> make(uint64_t limitBytes, std::string& whyNot);
    ~MemoryGroup();
    MemoryGroup(const MemoryGroup&) = delete;
    MemoryGroup& operator=(const MemoryGroup&) = delete;

    // Runs the program inside the group to its end.
    ChildResult run(const std::vector<std::string>& arguments) const;

    std::string directory;

private:
    MemoryGroup() = default;
};

}  // namespace loadgen::testing
