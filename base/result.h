// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace loadgen {

// The text of a failure, as its line will show it after the label.
struct Failure {
    std::string text;
};

// A value, or the failure that kept it from being made: the shape in which
// a function here returns what can fail to be made (an address, a port, a
// connection, a memory block, an integer option's value, a headroom whose
// limits could not be read). Test ok() at the call; a failed result holds
// no value, a good one no text; reading the value of a failed one is a
// fault at the call and ends the process. The one other shape is at the
// system-call edge: a call that wraps one and makes nothing returns the
// system's error number, 0 for success (starting a task, arming the
// timer), and an outcome that says how far a call got carries it beside
// that (the tasks of a batch that started, how a wait ended, what of a
// send went out). A file read there returns the contents or the error
// number (FileRead, load/control_groups.h), not a Failure's text: to its
// readers a file that is not there (ENOENT) is an answer, a limit the
// system does not set, while any other error number is a failure they
// word themselves. A load's body returns whether it ended clean, after it
// printed its own failure line (run/task.h); the option parser returns
// its own outcome, since a help request is neither a value nor a failure.
//
//   Result<Descriptor> dialed = dialAddress(addr);
//   if (!dialed.ok()) return printMessage(failureLine(label, dialed.error()));
template <typename T>
struct Result {
    Result(T value) : held(std::move(value)) {}
    Result(Failure failed) : failure(std::move(failed.text)) {}

    bool ok() const { return held.has_value(); }
    T& value() { return checked(*this); }
    const T& value() const { return checked(*this); }
    T* operator->() { return &checked(*this); }
    const T* operator->() const { return &checked(*this); }
    const std::string& error() const { return failure; }

private:
    template <typename Self>
    static auto& checked(Self& self) {
        if (!self.held) std::abort();
        return *self.held;
    }

    std::optional<T> held;
    std::string failure;
};

}  // namespace loadgen
