// Runs the C test of the entry points against a drive service in this process.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/testsvc.h"
#include "service/service.h"

extern "C" int drivecore_c_tests(const char* server, const char* token, const char* cache_dir,
                                 const char* dead_server);

int main() {
  service::TestService svc;
  client::deadAddress dead;
  std::string cache = svc.dir() + "/mount-cache";
  int failed =
      drivecore_c_tests(svc.url().c_str(), svc.token().c_str(), cache.c_str(), dead.url().c_str());
  std::printf("%s: %d failed checks\n", failed ? "FAIL" : "PASS", failed);
  return failed ? 1 : 0;
}
