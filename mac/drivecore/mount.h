// Internals of the C entry points, open to their C++ tests: the mount table and the
// configuration a mount request makes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/fs.h"
#include "mac/drivecore/drivecore.h"

namespace drivecore {

// The configuration of a mount request: a fixed template (TTL 1 s, Interval 200 ms, MapOwner,
// drive owner 1000:1000) with the arguments, the server without its trailing slashes, the
// cache size in bytes and a Notify that forwards to notify with the handle.
client::Config configFor(const char* server, const char* token, const char* label,
                         const char* cacheDir, int64_t cacheMib, uint32_t uid, uint32_t gid,
                         dc_notify notify, uint64_t handle);

// The mounted FS under a handle, or null for a stale one. The caller's reference keeps the FS
// alive past an unmount that runs meanwhile.
std::shared_ptr<client::FS> get(uint64_t handle);

// A fresh C string from the allocator (never null; the process stops when memory runs out).
char* cstr(std::string_view s);

// The 56-byte record from a FUSE attribute record.
void toAttr(const client::fuse_attr& a, dc_attr* out);

}  // namespace drivecore
