// `corvane inspect ...`: prints streams, journals and segments as JSON for people debugging a
// mount. Reads files or standard input; writes to standard output; returns the exit status.
#pragma once

#include <string>
#include <vector>

namespace cli {

int Inspect(const std::vector<std::string>& args);

// Reads a whole file, or standard input for "-". False with a message in err on failure.
bool ReadAll(const std::string& path, std::string& out, std::string& err);

}  // namespace cli
