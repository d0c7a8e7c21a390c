// SPDX-License-Identifier: Apache-2.0
#include "support/container.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace loadgen::testing {

namespace {

using namespace std::chrono_literals;

bool runs(const std::string& program, const std::vector<std::string>& arguments, std::string* out = nullptr) {
    SpawnOptions options;
    options.program = program;
    ChildResult result = runProgram(arguments, options, 60s);
    if (out) *out = result.out;
    return result.exitCode == 0;
}

std::string jsonString(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string jsonArray(const std::vector<std::string>& items) {
    std::string array = "[";
    for (const std::string& item : items) {
        if (array.size() > 1) array += ',';
        array += jsonString(item);
    }
    return array + "]";
}

// The jq program that turns umoci's config into the one the tests run.
std::string configEdit(const ContainerSpec& spec) {
    std::vector<std::string> args =
        spec.withInit ? std::vector<std::string>{"/tini", "--", "/loadgen"} : std::vector<std::string>{"/loadgen"};
    args.insert(args.end(), spec.arguments.begin(), spec.arguments.end());
    std::string edit = ".process.terminal = false | .process.args = " + jsonArray(args) +
                       " | .process.user = {uid: 65532, gid: 65532}"
                       " | .root.readonly = true"
                       " | .process.noNewPrivileges = true"
                       " | .process.capabilities = {bounding: [], effective: [], inheritable: [], permitted: [],"
                       " ambient: []}"
                       " | .linux.seccomp = $seccomp[0]";
    if (spec.memoryLimitBytes) {
        const std::string limit = std::to_string(*spec.memoryLimitBytes);
        edit += " | .linux.resources.memory = {limit: " + limit + ", swap: " + limit + "}";
    }
    if (spec.networkNamespace) {
        edit +=
            " | .linux.namespaces = [.linux.namespaces[] | if .type == \"network\" then {type: \"network\", path: " +
            jsonString(*spec.networkNamespace) + "} else . end]";
    }
    if (spec.hostsFile) {
        edit += " | .mounts += [{destination: \"/etc/hosts\", type: \"bind\", source: " + jsonString(*spec.hostsFile) +
                ", options: [\"rbind\", \"ro\"]}]";
    }
    return edit;
}

}  // namespace

std::string imageArchive() {
    utsname machine{};
    uname(&machine);
    const std::string arch = std::string(machine.machine) == "x86_64" ? "amd64" : machine.machine;
    return std::string(LOADGEN_SOURCE_DIR) + "/build/container/loadgen-" + arch + ".oci.tar";
}

std::string imageIndexArchive() { return std::string(LOADGEN_SOURCE_DIR) + "/build/container/loadgen.oci.tar"; }

std::unique_ptr<Container> Container::make(const ContainerSpec& spec, std::string& whyNot) {
    for (const char* tool : {"/usr/sbin/runc", "/usr/bin/umoci", "/usr/bin/skopeo", "/usr/bin/jq"}) {
        if (access(tool, X_OK) != 0) {
            whyNot = std::string(tool) + " is not installed";
            return nullptr;
        }
    }
    if (geteuid() != 0) {
        whyNot = "runc needs root here";
        return nullptr;
    }
    if (access(imageArchive().c_str(), R_OK) != 0) {
        whyNot = "no image at " + imageArchive() + ": packaging/container/build.sh makes it";
        return nullptr;
    }
    char folder[] = "/tmp/loadgen-container-XXXXXX";
    if (!mkdtemp(folder)) {
        whyNot = "no temporary folder";
        return nullptr;
    }
    std::unique_ptr<Container> container(new Container);
    static int made = 0;
    container->id = "loadgen-test-" + std::to_string(getpid()) + "-" + std::to_string(++made);
    container->directory = folder;
    const std::string layout = container->directory + "/layout";
    const std::string bundle = container->directory + "/bundle";
    std::string edited;
    bool ready =
        runs("/usr/bin/skopeo", {"copy", "--quiet", "oci-archive:" + imageArchive(), "oci:" + layout + ":loadgen"}) &&
        runs("/usr/bin/umoci", {"unpack", "--image", layout + ":loadgen", bundle}) &&
        runs("/usr/bin/jq",
             {"--slurpfile", "seccomp", std::string(LOADGEN_SOURCE_DIR) + "/tests/container/seccomp.json",
              configEdit(spec), bundle + "/config.json"},
             &edited);
    if (ready) {
        std::ofstream config(bundle + "/config.json");
        config << edited;
        ready = static_cast<bool>(config.flush());
    }
    if (!ready) {
        whyNot = "the image could not be unpacked into a runc bundle";
        return nullptr;
    }
    return container;
}

Container::~Container() {
    runs("/usr/sbin/runc", {"delete", "--force", id});
    runs("/bin/rm", {"-rf", directory});
}

std::unique_ptr<Child> Container::start() const {
    SpawnOptions options;
    options.program = "/usr/sbin/runc";
    return std::make_unique<Child>(std::vector<std::string>{"run", "--bundle", directory + "/bundle", id}, options);
}

bool Container::kill(const std::string& signal) const { return runs("/usr/sbin/runc", {"kill", id, signal}); }

}  // namespace loadgen::testing
