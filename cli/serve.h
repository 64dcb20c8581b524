// `corvane serve ...`: runs the reference drive service on a data directory, and manages its
// drives and tokens. Runs in the calling thread until SIGTERM or SIGINT; returns the exit
// status. Tokens are written to files of mode 0600 and never printed.
#pragma once

#include <string>
#include <vector>

namespace cli {

int Serve(const std::vector<std::string>& args);

}  // namespace cli
