// Error values of the drive core and its tools.
//
// An Error is either empty (success) or carries a fixed English text, an optional wrapped cause
// and an identity. Callers test identity through the chain with Is (sentinels such as
// ErrNotFound) or pull a typed detail out with As. Errors are immutable values, cheap to copy,
// and safe to share between threads. Nothing here throws.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace util {

// One link of an error chain. Types that carry details (an HTTP status, say) derive from it.
struct ErrNode {
  explicit ErrNode(std::string t, std::shared_ptr<const ErrNode> c = nullptr)
      : text(std::move(t)), cause(std::move(c)) {}
  virtual ~ErrNode() = default;
  std::string text;  // the whole text of the error at this link, causes included
  std::shared_ptr<const ErrNode> cause;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrNode> n) : n_(std::move(n)) {}

  // A new error with a fixed text and no cause.
  static Error New(std::string text) { return Error(std::make_shared<ErrNode>(std::move(text))); }
  // A new error whose text is `text` and that wraps `cause` (its identity stays reachable).
  static Error Wrap(std::string text, const Error& cause) {
    return Error(std::make_shared<ErrNode>(std::move(text), cause.n_));
  }
  // "prefix: cause text", wrapping cause.
  static Error Prefix(std::string_view prefix, const Error& cause) {
    return Wrap(std::string(prefix) + ": " + cause.text(), cause);
  }

  bool ok() const { return !n_; }
  explicit operator bool() const { return n_ != nullptr; }  // true when this is an error
  const std::string& text() const {
    static const std::string none;
    return n_ ? n_->text : none;
  }
  // True when target's identity is this error or one it wraps.
  bool Is(const Error& target) const {
    for (const ErrNode* p = n_.get(); p; p = p->cause.get())
      if (p == target.n_.get()) return true;
    return false;
  }
  // The first link of type T in the chain, or null.
  template <class T>
  const T* As() const {
    for (const ErrNode* p = n_.get(); p; p = p->cause.get())
      if (auto* t = dynamic_cast<const T*>(p)) return t;
    return nullptr;
  }
  // Marks an error that is deliberately not handled at this point.
  void Ignore() const {}

 private:
  std::shared_ptr<const ErrNode> n_;
};

// A value or the error that prevented it.
template <class T>
struct [[nodiscard]] Result {
  Result(T v) : value(std::move(v)) {}    // NOLINT: implicit on purpose
  Result(Error e) : err(std::move(e)) {}  // NOLINT
  bool ok() const { return err.ok(); }
  T value{};
  Error err;
};

}  // namespace util
