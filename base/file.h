// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "base/result.h"

namespace loadgen {

// A file's whole contents, or the failure "cannot read PATH: cause" with
// the system's error number (ENOENT: it is not there).
Result<std::string> readWholeFile(const std::string& path);

}  // namespace loadgen
