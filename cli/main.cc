// corvane: the drive's command-line tool.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/drive.h"
#include "cli/inspect.h"
#include "cli/serve.h"

namespace {
const char* kUsage =
    "usage: corvane <command> ...\n"
    "  inspect stream FILE    print a value stream as JSON\n"
    "  serve --data DIR ...   run the drive service (serve token|drive create ...)\n"
    "  drive mount|unmount|status|conflicts MOUNTPOINT ...   a drive mounted on Linux\n";
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    fputs(kUsage, stderr);
    return 2;
  }
  std::string cmd = args[0];
  args.erase(args.begin());
  if (cmd == "inspect") return cli::Inspect(args);
  if (cmd == "serve") return cli::Serve(args);
  if (cmd == "drive") return cli::Drive(args);
  fputs(kUsage, stderr);
  return 2;
}
