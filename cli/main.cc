// corvane: the drive's command-line tool. Run as mount.corvane or mount.fuse.corvane (links to
// it), it is the mount helper of mount(8).
#include <cstdio>
#include <cstring>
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
    "  drive mount|unmount|status|conflicts MOUNTPOINT ...   a drive mounted on Linux\n"
    "  --version              the version and the commit it was built from\n";

// Both macros must be C strings, as printf takes them for %s.
int version() {
  printf("corvane %s (commit %s)\n", CORVANE_VERSION, CORVANE_COMMIT);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Only the part after the last slash counts: "/sbin/mount.corvane" gives "mount.corvane", and a
  // name without a slash is used whole.
  const char* slash = strrchr(argv[0], '/');
  std::string self = slash ? slash + 1 : argv[0];
  if (self.starts_with("mount.")) {
    // Under a helper name the first argument is no command, so the arguments go on whole and the
    // command dispatch below is never reached.
    if (!args.empty() && (args[0] == "--version" || args[0] == "-V")) return version();
    return cli::MountHelper(args);
  }
  if (args.empty()) {
    fputs(kUsage, stderr);
    return 2;
  }
  // Copied before the erase, which shifts the arguments so that the handlers see their own first
  // word at args[0].
  std::string cmd = args[0];
  args.erase(args.begin());
  if (cmd == "--version" || cmd == "version") return version();
  // Answers only when --version directly follows the command; anywhere later it is left to Serve
  // or Drive.
  if ((cmd == "serve" || cmd == "drive") && !args.empty() && args[0] == "--version")
    return version();
  if (cmd == "inspect") return cli::Inspect(args);
  if (cmd == "serve") return cli::Serve(args);
  if (cmd == "drive") return cli::Drive(args);
  fputs(kUsage, stderr);
  return 2;
}
