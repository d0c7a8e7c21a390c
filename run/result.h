// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace loadgen {

// The text of a failure, as its line will show it after the label.
struct Failure {
    std::string text;
};

// A value, or the failure that kept it from being made: the one shape in
// which a function here returns something that can fail. Test ok() at the
// call; a failed result holds no value, a good one no text.
//
//   Result<Descriptor> dialed = dialAddress(addr);
//   if (!dialed.ok()) return printMessage(failureLine(label, dialed.error()));
template <typename T>
struct Result {
    Result(T value) : held(std::move(value)) {}
    Result(Failure failure) : failure(std::move(failure.text)) {}

    bool ok() const { return held.has_value(); }
    T& value() { return *held; }
    const T& value() const { return *held; }
    T* operator->() { return &*held; }
    const T* operator->() const { return &*held; }
    const std::string& error() const { return failure; }

private:
    std::optional<T> held;
    std::string failure;
};

}  // namespace loadgen
