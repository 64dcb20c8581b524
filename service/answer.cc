#include "service/answer.h"

#include <map>

#include "wire/wire.h"

namespace service {

namespace {

// Operations From to From+N-1 refused for Reasons[Reason].
struct run {
  int32_t From = 0;
  uint32_t N = 0;
  uint32_t Reason = 0;
  static const wire::Schema& schema() {
    static const auto s =
        wire::Record<run>("run", {{"From", &run::From}, {"N", &run::N}, {"Reason", &run::Reason}});
    return s;
  }
};

struct packed {
  proto::CommitResp Rest;  // the answer without its refusals
  std::vector<std::string> Reasons;
  std::vector<run> Runs;
  static const wire::Schema& schema() {
    static const auto s = wire::Record<packed>(
        "packed",
        {{"Rest", &packed::Rest}, {"Reasons", &packed::Reasons}, {"Runs", &packed::Runs}});
    return s;
  }
};

// A stream never starts with a zero byte (its first message has a length), so this byte tells
// the packed form from an answer stored whole.
constexpr char kPacked = '\0';

}  // namespace

std::string PackAnswer(const proto::CommitResp& resp) {
  packed p;
  p.Rest = resp;
  p.Rest.Refused.clear();
  std::map<std::string, uint32_t> index;
  for (const proto::Refusal& r : resp.Refused) {
    auto [it, made] = index.try_emplace(r.Why, static_cast<uint32_t>(p.Reasons.size()));
    if (made) p.Reasons.push_back(r.Why);
    if (!p.Runs.empty()) {
      run& last = p.Runs.back();
      if (last.Reason == it->second && static_cast<int64_t>(last.From) + last.N == r.Op) {
        last.N++;
        continue;
      }
    }
    p.Runs.push_back({r.Op, 1, it->second});
  }
  return std::string(1, kPacked) + wire::Encode(p);
}

bool UnpackAnswer(const std::string& stored, std::string& answer) {
  if (stored.empty() || stored[0] != kPacked) {
    answer = stored;
    return true;
  }
  packed p;
  if (!wire::Decode(std::string_view(stored).substr(1), p).ok()) return false;
  proto::CommitResp resp = std::move(p.Rest);
  for (const run& r : p.Runs) {
    if (r.Reason >= p.Reasons.size()) return false;
    for (uint32_t k = 0; k < r.N; k++)
      resp.Refused.push_back(
          {static_cast<int32_t>(r.From + static_cast<int32_t>(k)), p.Reasons[r.Reason]});
  }
  answer = wire::Encode(resp);
  return true;
}

}  // namespace service
