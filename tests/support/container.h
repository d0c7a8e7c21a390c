// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace loadgen::testing {

// How a container of the image is run: the program's arguments and what
// the runtime sets around it. Every container runs as uid 65532 with a
// read-only root, no capabilities, no new privileges and the seccomp
// profile of tests/container/seccomp.json.
struct ContainerSpec {
    std::vector<std::string> arguments{};           // after the image's entrypoint
    std::optional<uint64_t> memoryLimitBytes{};     // the container's memory limit
    std::optional<std::string> networkNamespace{};  // a namespace file to join
    std::optional<std::string> hostsFile{};         // bound to /etc/hosts, read-only
    bool withInit = true;                           // false runs /loadgen as PID 1
};

// The image unpacked into a runc bundle, run once. Removed, container and
// bundle, when it goes.
struct Container {
    // Nothing, with the reason in `whyNot`, where the image or the tools
    // are missing or runc cannot run here.
    static std::unique_ptr<Container> make(const ContainerSpec& spec, std::string& whyNot);
    ~Container();
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;

    // `runc run` of the bundle, its output on our pipes.
    std::unique_ptr<Child> start() const;
    // Sends `signal` ("TERM") to the container's first process.
    bool kill(const std::string& signal) const;

    std::string id;
    std::string directory;  // holds layout/ and bundle/

private:
    Container() = default;
};

// The image archive the tests run: this machine's architecture.
std::string imageArchive();
// The archive of the index over every architecture's image.
std::string imageIndexArchive();

}  // namespace loadgen::testing
