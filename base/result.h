// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace loadgen {

// Why something failed: the text its line shows after the label, and the
// system's error number behind it, where there is one (0 where there is
// none, as for an option out of range). Callers that decide by the cause
// read the number: to a reader of a limit file, one that is not there
// (ENOENT) is an answer, not a failure.
struct Failure {
    std::string text;
    int error = 0;
};

// The one way a call here says that it failed: the value it made, or the
// Failure that kept it from being made. Test ok() at the call; reading the
// value of a failed one is a fault at the call and ends the process.
// Result<void> is the same for a call that makes nothing (starting a task,
// arming the timer). An outcome that says how far a call got holds that
// progress beside a Result<void> (the tasks of a batch that started, the
// workers that fit, what of a send went out). Both are [[nodiscard]]: a
// failure dropped unread is lost without a line. Where a caller means to
// drop one, it writes the drop out, `static_cast<void>(call())`, with its
// reason beside it. A load's body is the one place that reports its own
// failure: it prints its line and returns whether it ended clean
// (run/task.h).
//
//   Result<Descriptor> dialed = dialAddress(addr, stop);
//   if (!dialed.ok()) return printMessage(failureLine(label, dialed.error()));
//   Result<void> armed = armStopTimer(stop, deadline);
//   if (!armed.ok() && armed.errorNumber() == EAGAIN) ...
template <typename T>
struct [[nodiscard]] Result {
    Result(T value) : held(std::move(value)) {}
    Result(Failure failed) : failure(std::move(failed)) {}

    bool ok() const { return held.has_value(); }
    T& value() { return checked(*this); }
    const T& value() const { return checked(*this); }
    T* operator->() { return &checked(*this); }
    const T* operator->() const { return &checked(*this); }
    const std::string& error() const { return failure.text; }
    int errorNumber() const { return failure.error; }
    const Failure& failed() const { return failure; }

private:
    template <typename Self>
    static auto& checked(Self& self) {
        if (!self.held) std::abort();
        return *self.held;
    }

    std::optional<T> held;
    Failure failure;
};

template <>
struct [[nodiscard]] Result<void> {
    Result() = default;
    Result(Failure failed) : failure(std::move(failed)), bad(true) {}

    bool ok() const { return !bad; }
    const std::string& error() const { return failure.text; }
    int errorNumber() const { return failure.error; }
    const Failure& failed() const { return failure; }

private:
    Failure failure;
    bool bad = false;
};

}  // namespace loadgen
