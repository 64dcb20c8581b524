// Fuzzes the reader of bucket listings, which come from the object store: no crash, no hang,
// no leak; a page that says it is truncated always names where the next one starts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/s3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  service::ListPage p;
  if (service::ParseListPage(std::string_view(reinterpret_cast<const char*>(data), size), p) &&
      p.truncated && p.next.empty())
    abort();
  return 0;
}
