// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

#include "run/stop_signal.h"

namespace loadgen {

// Opens /dev/null on each of standard input, output and error that the
// process was started without, as daemons do: otherwise the next socket
// or eventfd takes that number, and messages would be written into it.
// First thing in main, before any descriptor is made.
void openMissingStandardDescriptors();

// Each message goes out as one write(2) of its whole text; a partial write
// is continued before any other message starts, so messages of different
// tasks never interleave. A console that the parent made non-blocking is
// waited for while full, under the same lock, so nothing is dropped.
// Other failures lose the message and are otherwise ignored; a closed
// pipe ends the process through SIGPIPE's default action.
void printMessage(std::string_view text);
void printError(std::string_view text);

// Prints `text` only while `stop` is unset, looked at under the console's
// lock: a task that prints its last line after the signal was set can then
// never be followed by this message, however late its writer is scheduled.
void printMessageUnlessStopped(std::string_view text, const StopSignal& stop);

// Prints the run's final message; messages after it are dropped, so a task
// that is still running while the process exits cannot print past the end.
void printLastMessage(std::string_view text);

// A failure line: label, blank, the failure's text, newline.
std::string failureLine(std::string_view label, std::string_view text);

}  // namespace loadgen
