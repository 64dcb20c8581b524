// Helpers of the tests that go through a real mount: whether this machine can mount, running
// programs, waiting for what another mount or process does.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace fusehost::mounttest {

// Why this machine cannot mount a drive, or "".
inline std::string CannotMount() {
  int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return "no usable /dev/fuse on this machine";
  close(fd);
  if (geteuid() != 0 && system("command -v fusermount3 >/dev/null 2>&1") != 0)
    return "not root and no fusermount3";
  return "";
}

struct Shell {
  int status = -1;  // exit status; -1 when it did not exit
  std::string out;  // standard output and error together
};

// Runs a shell command line, at most 60 s.
inline Shell RunShell(const std::string& cmd) {
  Shell r;
  FILE* p = popen(("timeout 60 " + cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int ws = pclose(p);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

// Waits up to 10 s for cond.
template <class F>
bool Eventually(F cond) {
  using namespace std::chrono_literals;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms))
    if (cond()) return true;
  return cond();
}

// Whether process pid runs; an ended one that nobody reaped (its parent exited, and the
// machine's first process may not reap) does not.
inline bool Running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

}  // namespace fusehost::mounttest
