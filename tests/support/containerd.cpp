// SPDX-License-Identifier: Apache-2.0
#include "support/containerd.h"

#include <signal.h>
#include <stdlib.h>  // mkdtemp
#include <unistd.h>

#include <fstream>
#include <thread>

namespace loadgen::testing {

namespace {

const char* const containerdBinary = "/usr/bin/containerd";
const char* const ctrBinary = "/usr/bin/ctr";

}  // namespace

std::unique_ptr<Containerd> Containerd::start(std::string& whyNot) {
    for (const char* tool : {containerdBinary, ctrBinary, "/usr/sbin/runc"}) {
        if (access(tool, X_OK) != 0) {
            whyNot = std::string(tool) + " is not installed";
            return nullptr;
        }
    }
    if (geteuid() != 0) {
        whyNot = "containerd needs root here";
        return nullptr;
    }
    char folder[] = "/tmp/loadgen-containerd-XXXXXX";
    if (!mkdtemp(folder)) {
        whyNot = "no temporary folder";
        return nullptr;
    }
    std::unique_ptr<Containerd> containerd(new Containerd);
    containerd->directory = folder;
    const std::string& dir = containerd->directory;
    std::ofstream config(dir + "/config.toml");
    config << "version = 2\n"
           << "root = \"" << dir << "/root\"\n"
           << "state = \"" << dir << "/state\"\n"
           << "disabled_plugins = [\"io.containerd.grpc.v1.cri\"]\n"
           << "[grpc]\n  address = \"" << dir << "/containerd.sock\"\n"
           << "[ttrpc]\n  address = \"" << dir
           << "/containerd.sock.ttrpc\"\n"
           // Its log goes to a pipe that is read only at the end: little of it.
           << "[debug]\n  address = \"" << dir << "/debug.sock\"\n  level = \"error\"\n";
    if (!config.flush()) {
        whyNot = "could not write " + dir + "/config.toml";
        return nullptr;
    }
    SpawnOptions options;
    options.program = containerdBinary;
    containerd->daemon = std::make_unique<Child>(std::vector<std::string>{"--config", dir + "/config.toml"}, options);
    // A few seconds at most: it answers within one here.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (containerd->ctr({"version"}, 5s).exitCode == 0) return containerd;
        std::this_thread::sleep_for(100ms);
    }
    ChildResult stopped = containerd->daemon->finish(1s);
    whyNot = "containerd did not answer within 10 s: " +
             stopped.err.substr(stopped.err.size() > 400 ? stopped.err.size() - 400 : 0);
    return nullptr;
}

Containerd::~Containerd() {
    if (daemon) {
        daemon->sendSignal(SIGTERM);
        daemon->finish(10s);
    }
    SpawnOptions options;
    options.program = "/bin/rm";
    runProgram({"-rf", directory}, options, 60s);
}

ChildResult Containerd::ctr(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) const {
    std::vector<std::string> command{"--address", directory + "/containerd.sock", "--namespace", "k8s.io"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    SpawnOptions options;
    options.program = ctrBinary;
    return runProgram(command, options, timeout);
}

}  // namespace loadgen::testing
