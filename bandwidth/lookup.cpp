// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/lookup.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "base/descriptor.h"
#include "base/quote.h"
#include "base/system_error.h"
#include "run/task.h"
#include "run/wait_ready.h"

namespace loadgen {

namespace {

// The cause of a failed getaddrinfo, with the errno it left. A name that
// could not be looked up for want of descriptors or memory is not a name
// that does not exist.
Failure failureCause(int status, int error) {
    const bool local = error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
    if (status == EAI_NONAME || status == EAI_NODATA) {
        if (local) return systemFailure(error);
        return {"no such host", 0};
    }
    if (status == EAI_SYSTEM) return systemFailure(error);
    if (status == EAI_MEMORY) return systemFailure(ENOMEM);
    return {lowerFirst(gai_strerror(status)), 0};
}

// The addresses getaddrinfo gives, in its order, or why it gave none.
Result<std::vector<Endpoint>> ask(const std::string& host, const std::string& service) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    errno = 0;
    const int status = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
    if (status != 0) return failureCause(status, errno);
    std::vector<Endpoint> endpoints;
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Endpoint endpoint;
        std::memcpy(&endpoint.address, entry->ai_addr, entry->ai_addrlen);
        endpoint.length = entry->ai_addrlen;
        endpoints.push_back(endpoint);
    }
    freeaddrinfo(found);
    return endpoints;
}

// A lookup shared by the thread that makes it and the dial that waits for
// it. The dial may give up at the stop and go; the thread then finishes
// alone, so the state is held by both and freed by the last.
struct Lookup {
    std::string host;
    std::string service;
    Descriptor done;  // an eventfd, written once the answer is in
    Result<std::vector<Endpoint>> answer{Failure{}};
    std::atomic<bool> answered{false};
};

// Waits for the answer or the stop; false when the stop came first and the
// answer is still not in.
bool awaitAnswer(const Lookup& lookup, const StopSignal& stop) {
    while (!lookup.answered.load(std::memory_order_acquire)) {
        if (stop.isSet()) return false;
        // The flag, not the wait's result, says whether the answer is in: a
        // poll that failed has waited its stop look and is tried again.
        static_cast<void>(waitReady(lookup.done.get(), POLLIN, stop));
    }
    return true;
}

// The answer, from a thread of its own where one can be had; where the
// system gives no thread or eventfd, here, holding the run up as the
// resolver may. Empty when the stop came first.
std::shared_ptr<Lookup> lookUp(const std::string& host, const std::string& service, const StopSignal& stop) {
    auto lookup = std::make_shared<Lookup>();
    lookup->host = host;
    lookup->service = service;
    if (host.empty()) {
        lookup->answer = ask(host, service);  // the local machine's: no name server is asked
        return lookup;
    }
    lookup->done = Descriptor(eventfd(0, EFD_CLOEXEC));
    bool threaded = lookup->done.valid();
    if (threaded) {
        threaded = startTask([lookup] {
                       lookup->answer = ask(lookup->host, lookup->service);
                       lookup->answered.store(true, std::memory_order_release);
                       uint64_t one = 1;
                       ssize_t ignored = write(lookup->done.get(), &one, sizeof one);
                       (void)ignored;
                   }).ok();
    }
    if (!threaded) {
        lookup->answer = ask(host, service);
        return lookup;
    }
    return awaitAnswer(*lookup, stop) ? lookup : nullptr;
}

}  // namespace

Result<std::vector<Endpoint>> lookUpHost(const std::string& host, uint16_t port, const StopSignal& stop) {
    const std::string prefix = "lookup " + escapeControls(host) + ": ";
    if (host.find('\0') != std::string::npos) return Failure{prefix + "no such host"};
    // A numeric address names itself: no resolver is asked, no thread made.
    if (std::optional<Endpoint> numeric = numericEndpoint(host, port)) return std::vector<Endpoint>{*numeric};
    std::shared_ptr<Lookup> lookup = lookUp(host, std::to_string(port), stop);
    if (!lookup) return Failure{prefix + "i/o timeout"};
    if (!lookup->answer.ok()) return Failure{prefix + lookup->answer.error(), lookup->answer.errorNumber()};
    return std::move(lookup->answer);
}

}  // namespace loadgen
