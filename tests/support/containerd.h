// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace loadgen::testing {

// A containerd of the test's own: its root, state and sockets in a
// temporary folder, the CRI plugin off (no kubelet talks to it here), so
// that nothing of the machine's own images or daemon is touched. Stopped,
// and its folder removed, when it goes.
struct Containerd {
    // Nothing, with the reason in `whyNot`, where containerd is missing or
    // does not answer.
    static std::unique_ptr<Containerd> start(std::string& whyNot);
    ~Containerd();
    Containerd(const Containerd&) = delete;
    Containerd& operator=(const Containerd&) = delete;

    // `ctr` against this daemon, in the namespace the kubelet's images
    // live in (k8s.io).
    ChildResult ctr(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout = 60s) const;

    std::string directory;

private:
    Containerd() = default;
    std::unique_ptr<Child> daemon;
};

}  // namespace loadgen::testing
