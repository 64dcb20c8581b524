// Checks of what the service and the store answer. Their answers are outside input: a name, a
// block reference or an attribute that cannot be valid must never reach the kernel, index past
// an object or end the mount. Pure functions of their arguments, callable from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "proto/records.h"

namespace client {

// Whether name can be an entry of a directory: 1 to 255 bytes, neither "/" nor NUL, and
// neither "." nor "..".
bool entryName(std::string_view name);

// Why an entry of directory dir's listing cannot be shown (a fixed text), or nullptr: its name
// fails entryName, or its inode is 0, the directory's own or the root's.
const char* badEntry(const proto::Entry& e, uint64_t dir);

// Whether a block reference can be read: a length within one block, an offset that is not
// negative and a range that ends below 2^63, and a key that names a block or segment object.
// The range is checked against the object's real length once it is had.
bool blockRef(std::string_view key, int64_t off, int64_t len);

// Attributes as a file can have them: a type that no file has is shown as a regular file and
// a size past the largest file size as that size, so that the kernel accepts the entry and a
// program can remove it. Whether anything was changed.
bool showable(proto::Attr& a);

}  // namespace client
