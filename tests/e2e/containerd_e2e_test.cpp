// SPDX-License-Identifier: Apache-2.0
// The image's way into a cluster's node: the index archive imported into
// a real containerd, in the namespace the kubelet reads, must be found
// under the name the manifests give it, as the kubelet spells that name,
// and run from there.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <optional>
#include <set>
#include <sstream>

#include "support/child_process.h"
#include "support/container.h"
#include "support/containerd.h"
#include "support/expected_output.h"
#include "support/summary.h"

namespace loadgen::testing {
namespace {

// An image reference in full, as the kubelet asks the runtime for it: a
// name without a registry is Docker Hub's, a single component there is
// under library/, and a name without a tag or digest means :latest.
std::string kubeletName(const std::string& reference) {
    std::string name = reference;
    const size_t slash = name.find('/');
    const std::string first = slash == std::string::npos ? "" : name.substr(0, slash);
    const bool hasRegistry = first.find_first_of(".:") != std::string::npos || first == "localhost";
    if (slash == std::string::npos) {
        name = "docker.io/library/" + name;
    } else if (!hasRegistry) {
        name = "docker.io/" + name;
    }
    const size_t lastSlash = name.rfind('/');
    if (name.find_first_of(":@", lastSlash) == std::string::npos) name += ":latest";
    return name;
}

TEST(ContainerdEndToEnd, ImageReferencesAreSpelledAsTheKubeletAsksForThem) {
    const struct {
        const char* reference;
        const char* asked;
    } cases[] = {
        {"loadgen:1.0.0", "docker.io/library/loadgen:1.0.0"},
        {"team/loadgen:1.0.0", "docker.io/team/loadgen:1.0.0"},
        {"localhost/loadgen:1.0.0", "localhost/loadgen:1.0.0"},
        {"registry.example:5000/loadgen", "registry.example:5000/loadgen:latest"},
        {"registry.example/team/loadgen@sha256:00", "registry.example/team/loadgen@sha256:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(kubeletName(c.reference), c.asked) << c.reference;
}

// Every image reference the manifests render to, once each: the objects
// name the image, and each kustomization gives it the release's tag.
std::optional<std::set<std::string>> manifestImages() {
    SpawnOptions shell;
    shell.program = "/bin/sh";
    ChildResult listed = runProgram({"-c", "cd '" + std::string(LOADGEN_SOURCE_DIR) +
                                               "/deploy/kubernetes' && find . -name kustomization.yaml "
                                               "! -path './check/*' -exec yq -r '.images[] | .name + \":\" + "
                                               ".newTag' {} +"},
                                    shell, 60s);
    if (listed.exitCode != 0) return std::nullopt;
    std::set<std::string> images;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) images.insert(line);
    return images;
}

TEST(ContainerdEndToEnd, TheImportedIndexAnswersToTheManifestsImageAndRuns) {
    if (access("/usr/bin/yq", X_OK) != 0) GTEST_SKIP() << "yq is not installed";
    if (access(imageIndexArchive().c_str(), R_OK) != 0) {
        GTEST_SKIP() << "no image index at " << imageIndexArchive() << ": packaging/container/build.sh makes it";
    }
    std::string whyNot;
    std::unique_ptr<Containerd> containerd = Containerd::start(whyNot);
    if (!containerd) GTEST_SKIP() << whyNot;
    // The native snapshotter: no overlay mounts, which a nested host may refuse.
    ChildResult imported = containerd->ctr({"images", "import", "--snapshotter", "native", imageIndexArchive()});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
    std::optional<std::set<std::string>> images = manifestImages();
    ASSERT_TRUE(images);
    ASSERT_FALSE(images->empty());
    ChildResult stored = containerd->ctr({"images", "list", "--quiet"});
    ASSERT_EQ(stored.exitCode, 0) << stored.err;
    int run = 0;
    for (const std::string& image : *images) {
        const std::string asked = kubeletName(image);
        EXPECT_NE(("\n" + stored.out).find("\n" + asked + "\n"), std::string::npos)
            << asked << " is not among the imported images:\n"
            << stored.out;
        ChildResult ran = containerd->ctr({"run", "--rm", "--snapshotter", "native", asked,
                                           "loadgen-test-" + std::to_string(getpid()) + "-" + std::to_string(++run),
                                           "/tini", "--", "/loadgen", "-cpu", "1", "-dur", "1"});
        EXPECT_EQ(ran.exitCode, 0) << ran.err;
        EXPECT_TRUE(matchedThenSummary(ran, cpuStarted + anyProgress, lasts(1))) << asked;
    }
}

}  // namespace
}  // namespace loadgen::testing
