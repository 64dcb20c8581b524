// Limits of the pending-operation log and its sender, shared by the sources of the change log
// (record.cc, log.cc), the commit sender (sender.cc) and the upload queue. Plain constants.
#pragma once

#include <chrono>
#include <cstdint>

#include "util/clock.h"

namespace client {

// Pending bytes (accounting size) at which the sender is woken early and sends without waiting
// for its interval.
inline constexpr int64_t wakeBytes = int64_t{4} << 20;
// Accounting size up to which a batch takes further entries after its head.
inline constexpr int64_t batchMax = int64_t{8} << 20;
// Pending bytes above which writers wait.
inline constexpr int64_t throttleBytes = int64_t{64} << 20;
// Bytes of blocks held in memory for upload above which writers wait.
inline constexpr int64_t upMemMax = int64_t{256} << 20;
// How long a ready head of the log may wait before writers wait for the sender.
inline constexpr util::Duration senderBehind = std::chrono::seconds(5);
// Length past which the journal is begun anew once the log has emptied.
inline constexpr int64_t compactAt = int64_t{1} << 20;
// While the log has entries, the journal is rewritten with only the live ones once it is past
// compactAt, this many times the log's accounting size, and half this many times its length
// after the last rewrite (so that a large live log is not rewritten at every commit).
inline constexpr int64_t compactOver = 4;

}  // namespace client
