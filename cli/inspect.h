// `corvane inspect ...`: prints streams, journals and segments as JSON for people debugging a
// mount. Reads files or standard input; writes to standard output; returns the exit status.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace cli {

int Inspect(const std::vector<std::string>& args);

// `corvane inspect journal PATH`: the journal's records, where reading stopped and, for a
// set-aside journal, the blocks kept beside it; written to out.
int InspectJournal(const std::string& path, FILE* out);

// Reads a whole file, or standard input for "-". False with a message in err on failure.
bool ReadAll(const std::string& path, std::string& out, std::string& err);

}  // namespace cli
