// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace loadgen {

// True for letters, marks, numbers, punctuation and symbols of any script,
// and for the ASCII blank.
bool isPrintable(char32_t codePoint);

// Decodes one UTF-8 sequence at the front of `text`. Returns its length and
// stores the code point, or returns 0 when the first byte does not start a
// valid sequence (overlong forms, surrogates and values past U+10FFFF are
// invalid).
size_t decodeUtf8(std::string_view text, char32_t& codePoint);

// The text between double quotes, with quotes and backslashes escaped,
// printable characters as they are, and everything else as a backslash
// escape (\n and friends, \xHH for control and invalid bytes, \uHHHH or
// \UHHHHHHHH for other characters).
std::string quote(std::string_view text);

// Command-line text as a message echoes it: escaped as quote() does, but
// without the quotes around it and with quotes and backslashes as they
// are. Printable text of any script stays unchanged; a newline or an
// escape sequence can no longer forge a line or drive the terminal.
std::string escapeControls(std::string_view text);

}  // namespace loadgen
