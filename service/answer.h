// The stored form of a Commit's answer, kept to answer the same batch sent again. A batch of
// many refused operations would store one copy of the reason per operation; here the
// refusals are stored as runs of consecutive operation indexes sharing a reason, each reason
// once, so the stored answer grows with the number of distinct reasons, not of operations.
// Giving the answer back yields the bytes first sent. Answers stored before this form (a plain
// encoded answer) are given back as they are. Thread-safe (no state).
#pragma once

#include <string>

#include "proto/records.h"

namespace service {

// The stored form of an answer.
std::string PackAnswer(const proto::CommitResp& resp);
// The encoded answer of a stored form; false when it cannot be read.
bool UnpackAnswer(const std::string& stored, std::string& answer);

}  // namespace service
