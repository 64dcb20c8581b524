// Parking: a request that would wait on its thread for an event (a held poll waiting for a
// commit) leaves the wait to the connection handling instead, which keeps the connection
// without a thread and serves the same request again ("replays" it from its own bytes) when the
// event comes or the wait's end passes.
//
// The connection handling sets a Parking for the thread around each request it serves
// (Parking::Scope). A handler that would wait calls Park with the end of its wait and how to be
// told of the event, and returns; whatever is answered then is dropped. On the replay, replay()
// is true and until() gives the same end, so the handler waits only for what is left of it and
// answers at once, with what it has, once the event came or the end passed. Where no Parking is
// set (the HTTPS server, direct calls), Current() is null and handlers wait on their thread.
//
// A Parking belongs to the thread that serves its request; Park is called on that thread. The
// functions it is given are called later by the connection handling, from its own threads.
#pragma once

#include <cstdint>
#include <functional>

namespace service {

class Parking {
 public:
  // Registers wake to be called once when the wait is over; gives a key for the cancel
  // function, or 0 when the wait is over already (wake is then never called). Called with the
  // connection handling's lock held: it may take leaf locks only, and never calls wake itself.
  using Arm = std::function<uint64_t(std::function<void()> wake)>;
  // Withdraws the registration of a key that Arm gave; wake may still be running or about to.
  using Cancel = std::function<void(uint64_t key)>;

  // until: the end of the wait of the parked request this one replays (0: a new request);
  // first: when the request first arrived; both steady-clock nanoseconds. replayable: whether
  // the request's bytes were kept whole, so that it can be served again.
  Parking(int64_t until, int64_t first, const bool& replayable)
      : until_(until), first_(first), replayable_(replayable) {}
  Parking(const Parking&) = delete;
  Parking& operator=(const Parking&) = delete;

  // The thread's parking, or null where requests cannot park.
  static Parking* Current() { return current_; }

  bool replay() const { return until_ != 0; }
  int64_t until() const { return until_; }
  int64_t first() const { return first_; }

  // Parks the request until the steady-clock time until or arm's wake; false (nothing done)
  // when this request cannot park, and the caller then waits on its thread.
  bool Park(int64_t until, Arm arm, Cancel cancel) {
    if (!replayable_) return false;
    parked_ = true;
    until_ = until;
    arm_ = std::move(arm);
    cancel_ = std::move(cancel);
    return true;
  }
  // What to undo if the parked request is dropped (its client went) without being served again.
  void OnDrop(std::function<void()> f) { dropped_ = std::move(f); }

  bool parked() const { return parked_; }
  Arm& arm() { return arm_; }
  Cancel& cancel() { return cancel_; }
  std::function<void()>& dropped() { return dropped_; }

  // Sets p as the thread's parking while the scope lasts.
  class Scope {
   public:
    explicit Scope(Parking* p) : prev_(current_) { current_ = p; }
    ~Scope() { current_ = prev_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Parking* prev_;
  };

 private:
  static inline thread_local Parking* current_ = nullptr;
  int64_t until_, first_;
  const bool& replayable_;
  bool parked_ = false;
  Arm arm_;
  Cancel cancel_;
  std::function<void()> dropped_;
};

}  // namespace service
