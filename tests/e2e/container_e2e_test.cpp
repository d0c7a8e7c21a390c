// SPDX-License-Identifier: Apache-2.0
// The container image under runc, as an operator runs it: a read-only root,
// uid 65532, no capabilities, no new privileges, a seccomp profile; with a
// memory limit, a stop by SIGTERM, and two containers on two hosts.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "support/container.h"
#include "support/expected_output.h"
#include "support/namespace_pair.h"
#include "support/summary.h"
#include "support/timing.h"

namespace loadgen::testing {
namespace {

// Starts the server container, runs the client container that dials it as
// `name`:5001 for `seconds`, and checks the client's output; then stops the
// server.
void expectStreamsByName(const Container& server, const Container& client, int seconds,
                         const std::string& name = "loadgen-server") {
    std::unique_ptr<Child> serving = server.start();
    ASSERT_TRUE(serving->waitForOutput("\n", 10s)) << serving->err;
    ChildResult sent = client.start()->finish(std::chrono::seconds(seconds) + 50s);
    EXPECT_EQ(sent.exitCode, 0) << sent.err;
    EXPECT_TRUE(matchedThenSummary(sent, clientConnected + name + ":5001\n" + anyProgress + rateLine, lasts(seconds)));
    server.kill("TERM");
    serving->finish(10s);
}

TEST(ContainerEndToEnd, CpuRunPrintsWhatItPrintsOutside) {
    std::string containerWhyNot;
    std::unique_ptr<Container> container = Container::make({.arguments = {"-cpu", "1", "-dur", "1"}}, containerWhyNot);
    if (!container) GTEST_SKIP() << containerWhyNot;
    ChildResult result = container->start()->finish(30s);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(matchedThenSummary(result, cpuStarted + optional(progress(1)), lasts(1)));
}

TEST(ContainerEndToEnd, AMemoryLimitIsTheHeadroomAndTheRunGoesOn) {
    std::string containerWhyNot;
    std::unique_ptr<Container> container = Container::make(
        {.arguments = {"-mem", "512", "-cpu", "1", "-dur", "1"}, .memoryLimitBytes = uint64_t{256} << 20},
        containerWhyNot);
    if (!container) GTEST_SKIP() << containerWhyNot;
    ChildResult result = container->start()->finish(30s);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_TRUE(matchedThenSummary(result, refusedUnderA256MiBLimit + optional(progress(1)), lasts(1)));
}

TEST(ContainerEndToEnd, ServiceNamesResolveFromTheImagesOwnList) {
    std::string containerWhyNot;
    std::unique_ptr<Container> container =
        Container::make({.arguments = {"-mode", "client", "-addr", "127.0.0.1:http", "-dur", "1"}}, containerWhyNot);
    if (!container) GTEST_SKIP() << containerWhyNot;
    ChildResult result = container->start()->finish(30s);
    // Nothing listens on port 80 there: what matters is that "http" was it.
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_TRUE(
        matchedThenSummary(result, "Dial error: dial tcp 127\\.0\\.0\\.1:80: connect: [a-z ]+\n", endsAtOnce()));
}

// How long runc took here to start the container and the program in it
// to print its started line: the bound on how long runc, the init and the
// program may take to end it, on this host, now. A PID 1 deaf to the
// signal would run to its 30 s.
std::chrono::steady_clock::duration endBound(std::chrono::steady_clock::duration started) { return 3 * started; }

TEST(ContainerEndToEnd, TerminationEndsAServerAsSoonAsItStarted) {
    // PID 1 without handlers ignores SIGTERM; the init passes it on.
    std::string containerWhyNot;
    std::unique_ptr<Container> container =
        Container::make({.arguments = {"-mode", "server", "-dur", "30"}}, containerWhyNot);
    if (!container) GTEST_SKIP() << containerWhyNot;
    const auto starting = std::chrono::steady_clock::now();
    std::unique_ptr<Child> server = container->start();
    ASSERT_TRUE(server->waitForOutput(serverStartedOn("5001"), 10s)) << server->out << server->err;
    auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(container->kill("TERM"));
    ChildResult result = server->finish(60s);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, endBound(stopped - starting));
    EXPECT_NE(result.exitCode, 0);  // ended by the signal, without the summary
    EXPECT_EQ(result.out.find(summaryStarted), std::string::npos);
}

TEST(ContainerEndToEnd, AClientReachesAServerByItsHostName) {
    std::string whyNot;
    std::unique_ptr<NamespacePair> hosts = NamespacePair::make(whyNot);
    if (!hosts) GTEST_SKIP() << whyNot;
    ASSERT_TRUE(hosts->writeClientHosts(std::string(NamespacePair::serverIpv4) + " loadgen-server\n"));
    std::string serverWhyNot;
    std::unique_ptr<Container> server =
        Container::make({.arguments = {"-mode", "server", "-dur", "8"},
                         .networkNamespace = hosts->namespacePath(NamespacePair::server)},
                        serverWhyNot);
    if (!server) GTEST_SKIP() << serverWhyNot;
    std::string clientWhyNot;
    std::unique_ptr<Container> client =
        Container::make({.arguments = {"-mode", "client", "-addr", "loadgen-server:5001", "-dur", "2"},
                         .networkNamespace = hosts->namespacePath(NamespacePair::client),
                         .hostsFile = hosts->clientHostsPath()},
                        clientWhyNot);
    if (!client) GTEST_SKIP() << clientWhyNot;
    expectStreamsByName(*server, *client, 2);
}

// A shell command's output, or nothing when it failed.
std::optional<std::string> shellOutput(const std::string& command, std::chrono::milliseconds timeout = 60s) {
    SpawnOptions shell;
    shell.program = "/bin/sh";
    ChildResult result = runProgram({"-c", command}, shell, timeout);
    if (result.exitCode != 0) return std::nullopt;
    return result.out;
}

TEST(ContainerEndToEnd, TheCompressedImageIsAtMostThreeMebibytes) {
    if (access(imageArchive().c_str(), R_OK) != 0) GTEST_SKIP() << "no image: packaging/container/build.sh makes it";
    std::optional<std::string> size = shellOutput("skopeo inspect --raw 'oci-archive:" + imageArchive() +
                                                  "' | jq '([.layers[].size] | add) + .config.size'");
    ASSERT_TRUE(size);
    EXPECT_GT(std::stol(*size), 0);
    EXPECT_LE(std::stol(*size), 3L << 20) << *size << " bytes";
}

std::optional<std::string> fileText(const std::string& path) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// What the static program and the init bring with them: their licences,
// each licence text their copyright files point at, and a NOTICE that
// names every bundled part and where its licence is.
TEST(ContainerEndToEnd, TheImageCarriesTheLicencesOfWhatItBundles) {
    std::string whyNot;
    std::unique_ptr<Container> container = Container::make({}, whyNot);
    if (!container) GTEST_SKIP() << whyNot;
    const std::string root = container->directory + "/bundle/rootfs";
    const struct {
        const char* path;
        const char* says;
    } files[] = {
        {"/usr/share/doc/loadgen/LICENSE", "Apache License"},
        {"/usr/share/doc/libc6/copyright", "GNU Lesser General Public"},
        {"/usr/share/doc/libstdc++6/copyright", "GCC RUNTIME LIBRARY EXCEPTION"},
        {"/usr/share/doc/tini/copyright", "Permission is hereby granted"},
    };
    std::string copyrights;
    for (const auto& file : files) {
        std::optional<std::string> text = fileText(root + file.path);
        ASSERT_TRUE(text) << file.path << " is not in the image";
        EXPECT_NE(text->find(file.says), std::string::npos) << file.path;
        copyrights += *text;
    }
    std::optional<std::string> notice = fileText(root + "/usr/share/doc/loadgen/NOTICE");
    ASSERT_TRUE(notice) << "no NOTICE in the image";
    for (const char* part : {"The GNU C Library", "The GNU C++ Library", "tini"}) {
        EXPECT_NE(notice->find(part), std::string::npos) << "the NOTICE does not name " << part;
    }
    const std::regex named("Licence: (/[^\\s]+)|/usr/share/common-licenses/[A-Za-z0-9.+-]*[A-Za-z0-9]");
    const std::string pointers = *notice + copyrights;
    int pointed = 0;
    for (auto match = std::sregex_iterator(pointers.begin(), pointers.end(), named); match != std::sregex_iterator();
         ++match) {
        const std::string path = (*match)[1].matched ? (*match)[1].str() : match->str();
        EXPECT_EQ(access((root + path).c_str(), R_OK), 0) << path << " is named but not in the image";
        ++pointed;
    }
    EXPECT_GE(pointed, 4);
}

// The same manifests and the same archive files: what a release lists in
// its checksums must not change from one build to the next.
TEST(ContainerEndToEnd, TwoBuildsOfOneCommitGiveTheSameDigestsAndArchives) {
    if (access("/usr/bin/buildah", X_OK) != 0) GTEST_SKIP() << "buildah is not installed";
    if (geteuid() != 0) GTEST_SKIP() << "buildah needs root here";
    const std::string build = std::string(LOADGEN_SOURCE_DIR) + "/packaging/container/build.sh amd64 >/dev/null";
    const std::string digests =
        " && for a in loadgen-amd64 loadgen; do skopeo inspect --raw \"oci-archive:$LOADGEN_CONTAINER_OUT/$a.oci.tar\""
        " | sha256sum; sha256sum <\"$LOADGEN_CONTAINER_OUT/$a.oci.tar\"; done";
    char first[] = "/tmp/loadgen-image-XXXXXX", second[] = "/tmp/loadgen-image-XXXXXX";
    char trees[] = "/tmp/loadgen-trees-XXXXXX";
    ASSERT_TRUE(mkdtemp(first) && mkdtemp(second) && mkdtemp(trees));
    std::optional<std::string> once =
        shellOutput("export LOADGEN_CONTAINER_OUT=" + std::string(first) + "; " + build + digests, 600s);
    // The second from a static tree of its own, compiled from nothing: two
    // compiles must give the same program, not one program copied twice.
    std::optional<std::string> again = shellOutput("export LOADGEN_CONTAINER_OUT=" + std::string(second) +
                                                       " LOADGEN_STATIC_TREES=" + trees + "; " + build + digests,
                                                   600s);
    shellOutput(std::string("rm -rf ") + first + " " + second + " " + trees);
    ASSERT_TRUE(once && again);
    EXPECT_EQ(std::count(once->begin(), once->end(), '\n'), 4) << *once;
    EXPECT_EQ(*once, *again);
}

// What a workload manifest says of its container, in the terms the
// container fixture runs it with.
struct ManifestContainer {
    std::vector<std::string> arguments;
    long runAsUser = -1;
    bool readOnlyRoot = false;
    uint64_t memoryLimitBytes = 0;
};

std::optional<ManifestContainer> manifestContainer(const std::string& file) {
    const std::string path = std::string(LOADGEN_SOURCE_DIR) + "/deploy/kubernetes/" + file;
    std::optional<std::string> lines = shellOutput(
        "yq -r '.spec.template.spec | (.containers[0].securityContext.runAsUser // .securityContext.runAsUser), "
        ".containers[0].securityContext.readOnlyRootFilesystem, .containers[0].resources.limits.memory, "
        ".containers[0].args[]' '" +
        path + "'");
    if (!lines) return std::nullopt;
    std::istringstream fields(*lines);
    ManifestContainer container;
    std::string readOnly, memory;
    fields >> container.runAsUser >> readOnly >> memory;
    container.readOnlyRoot = readOnly == "true";
    // Only the binary suffix the manifests use.
    if (memory.size() > 2 && memory.substr(memory.size() - 2) == "Mi") {
        container.memoryLimitBytes = std::stoull(memory.substr(0, memory.size() - 2)) << 20;
    }
    for (std::string argument; fields >> argument;) container.arguments.push_back(argument);
    return container;
}

// The manifest's container as the fixture runs it: the same arguments and
// memory limit, after checking that the manifest asks for the user and the
// read-only root that every container here has.
std::optional<ContainerSpec> specOf(const std::string& file) {
    std::optional<ManifestContainer> manifest = manifestContainer(file);
    if (!manifest) return std::nullopt;
    EXPECT_EQ(manifest->runAsUser, 65532) << file;
    EXPECT_TRUE(manifest->readOnlyRoot) << file;
    EXPECT_GT(manifest->memoryLimitBytes, 0u) << file;
    ContainerSpec spec;
    spec.arguments = manifest->arguments;
    spec.memoryLimitBytes = manifest->memoryLimitBytes;
    return spec;
}

TEST(ContainerEndToEnd, ServerManifestsRunAndStopAsWritten) {
    if (access("/usr/bin/yq", X_OK) != 0) GTEST_SKIP() << "yq is not installed";
    for (const char* file : {"server-deployment.yaml", "fleet/node-server-daemonset.yaml"}) {
        std::optional<ContainerSpec> spec = specOf(file);
        ASSERT_TRUE(spec) << file;
        std::string whyNot;
        std::unique_ptr<Container> container = Container::make(*spec, whyNot);
        if (!container) GTEST_SKIP() << whyNot;
        const auto starting = std::chrono::steady_clock::now();
        std::unique_ptr<Child> server = container->start();
        ASSERT_TRUE(server->waitForOutput(serverStartedOn("5001"), 10s)) << file << server->err;
        auto stopped = std::chrono::steady_clock::now();
        ASSERT_TRUE(container->kill("TERM"));
        server->finish(30s);
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, endBound(stopped - starting)) << file;
    }
}

// Each client Job against the server it is meant for, by the name it
// dials: the Service of the Deployment, and the headless Service of the
// per-node servers for the fleet.
TEST(ContainerEndToEnd, ClientJobsStreamToTheirServersByName) {
    if (access("/usr/bin/yq", X_OK) != 0) GTEST_SKIP() << "yq is not installed";
    const struct {
        const char* server;
        const char* client;
        const char* name;
    } pairs[] = {
        {"server-deployment.yaml", "client-job.yaml", "loadgen-server"},
        {"fleet/node-server-daemonset.yaml", "fleet/client-job.yaml", "loadgen-node-server"},
    };
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair.client);
        std::string whyNot;
        std::unique_ptr<NamespacePair> hosts = NamespacePair::make(whyNot);
        if (!hosts) GTEST_SKIP() << whyNot;
        // The Service's name, as cluster DNS would answer it.
        ASSERT_TRUE(hosts->writeClientHosts(std::string(NamespacePair::serverIpv4) + " " + pair.name + "\n"));
        std::optional<ContainerSpec> serverSpec = specOf(pair.server);
        std::optional<ContainerSpec> clientSpec = specOf(pair.client);
        ASSERT_TRUE(serverSpec && clientSpec);
        serverSpec->networkNamespace = hosts->namespacePath(NamespacePair::server);
        clientSpec->networkNamespace = hosts->namespacePath(NamespacePair::client);
        clientSpec->hostsFile = hosts->clientHostsPath();
        std::unique_ptr<Container> server = Container::make(*serverSpec, whyNot);
        if (!server) GTEST_SKIP() << whyNot;
        std::unique_ptr<Container> client = Container::make(*clientSpec, whyNot);
        ASSERT_TRUE(client) << whyNot;
        expectStreamsByName(*server, *client, 10, pair.name);
    }
}

TEST(ContainerEndToEnd, StressJobHoldsItsMemoryWithinItsLimit) {
    if (access("/usr/bin/yq", X_OK) != 0) GTEST_SKIP() << "yq is not installed";
    std::optional<ContainerSpec> spec = specOf("stress/stress-job.yaml");
    ASSERT_TRUE(spec);
    std::string whyNot;
    std::unique_ptr<Container> container = Container::make(*spec, whyNot);
    if (!container) GTEST_SKIP() << whyNot;
    ChildResult result = container->start()->finish(90s);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // No Memory error line: -mem fits the limit.
    EXPECT_TRUE(matchedThenSummary(result, cpuStarted + memoryAllocated("128") + anyProgress, lasts(20)));
}

}  // namespace
}  // namespace loadgen::testing
