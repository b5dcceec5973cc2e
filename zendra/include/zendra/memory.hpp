// The memory that large messages may hold at once, shared by the MLLP
// intake, the folder intake, the workers and the HTTP API, and the sizes
// that make a message large.
//
// A message whose text is `kLargeMessage` bytes or more (1 MiB), or a queue
// record whose stored value is, is a large message: the gate of large
// messages here lets one at a time be parsed and stored, whether it came in
// a frame or a file; the queue commits it in a transaction of its own, and
// a worker charges it here before it claims it. Smaller messages are not
// counted.
//
// One byte budget (`tcp.frame_memory_budget`, 256 MiB by default) bounds
// what every large message in the broker holds together:
// - a frame being read charges the capacity of its buffer before it grows
//   (and the old buffer with it while it is copied into the new one);
// - the store of a message that passed the gate (one at a time) charges the
//   size of the page the database writes for it, beside the frame it came
//   in;
// - a large file charges, before it is read and together with its entry
//   through the gate, its size as a frame's buffer (the parse keeps the
//   lines in the text's own buffer) and the page of its store, so a file
//   waiting for its turn holds nothing;
// - a worker charges a large record before it claims it and keeps the charge
//   until its outcome is stored: the claim (the worker's copy and the new
//   page), the delivery (the message and the request bodies built from it)
//   and the completion (a copy of the stored value and its new page) each
//   hold about that much;
// - the HTTP API charges a large record as a worker does (a record charge),
//   before it reads it, and keeps the charge until the record's part of the
//   answer has been written: the stored value and the larger of it and its
//   JSON text (the list holds one such record at a time, however long its
//   page); a retry or a cancel of a large record charges its value and its
//   new page until the change is stored.
// Parts of the budget are kept apart: a sixteenth (at most 16 MiB) for
// frames of up to 64 KiB, so a well-behaved sender is always read, and room
// for one store (a quarter of what the reserve leaves, at most the largest
// frame content), which frames never take, so the message that passed the
// gate can always be stored once the record charges have let go: it waits
// for nothing else, and so never for a holder that waits for the gate (a
// frame read, or a file, which holds nothing then). When the budget is used
// up, frames are not read, large files are not read, workers do not claim
// large records and the API does not read them until a holder releases
// memory (back-pressure).
//
// What cannot be had at once waits in line (`ask`), and is granted in the
// order it came as releases make room: the release charges it, and wakes
// that waiter only. Three kinds of charge keep a line each, so that none
// waits behind one that may wait for it:
// - frames: a frame holds its buffer while it waits to grow, so frames do
//   not wait behind the others (which wait for what frames hold); a frame
//   that fits the reserve is never held back by a larger one before it;
// - the gate: frames that wait for it hold their buffers, so they pass a
//   file that waits for memory (a file holds nothing);
// - files and record charges share one line: a later one never passes one
//   that waits, nor a store that waits (the store waits only for record
//   charges, and those held end without waiting for anything here). A lone
//   charge larger than the whole budget, which waits for everything to be
//   let go, holds back nobody behind it.
//
// Two exceptions keep the broker moving, and bound how far it can go over:
// one frame (or large file) at a time may grow beyond the budget (kept
// apart from it), so that frames which together need more than the budget
// still finish one after the other; and a charge larger than the whole
// budget proceeds when nothing else holds any of it, so a lone message is
// never stuck. A store that no record charge is in the way of never waits:
// its page may go beyond what frames left it, since waiting would not help.
// So the memory held stays within the budget, plus one frame (its buffer,
// and its old buffer while it grows), plus, while no record is charged, the
// part of the store's page beyond the store's room (at most
// `page_for(largest message) - store_room()`: 128 - 60 = 68 MiB at the
// default budget with 64 MiB messages, so 256 + 64 + 68 = 388 MiB with a
// 64 MiB frame beyond the budget), plus the reserve's part of each frame
// that outgrew it while it waits (at most 64 KiB per connection); a lone
// charge larger than the budget holds only itself. The storage engine's own
// memory is outside this count: its cache of small pages, and the last two
// buffers of large pages it freed (at most 4 MiB), kept for the next.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace zendra {

// From this size on a message is a large message (see above).
inline constexpr std::size_t kLargeMessage = std::size_t{1} << 20;

// The largest message text an MLLP frame may carry; the budget keeps room
// for the store of one message of this size.
inline constexpr std::size_t kMaxFrameContent = std::size_t{64} * 1024 * 1024;

class MessageMemory {
 public:
  // Frames whose buffer stays within this may use the reserve.
  static constexpr std::size_t kSmallFrame = 64 * 1024;

  // The database page that holds a stored value of `bytes`: its pages are
  // powers of two.
  static std::size_t page_for(std::size_t bytes) { return std::bit_ceil(bytes + 4096); }

  // `budget` is raised to what two small frames need.
  explicit MessageMemory(std::size_t budget);
  MessageMemory(const MessageMemory&) = delete;
  MessageMemory& operator=(const MessageMemory&) = delete;

  // What one holder has charged: in the reserve (a small frame), in the
  // budget, and beyond it (the one frame allowed over).
  struct Charge {
    std::size_t small = 0;
    std::size_t large = 0;
    std::size_t over = 0;
    bool overcommit = false;
    bool record = false;  // a record charge: a worker's or the API's read
    std::size_t total() const { return small + large + over; }
  };

  // What a holder asks for, as the `try_` members below take it.
  enum class Ask : std::uint8_t {
    Frame,   // try_charge_frame(bytes)
    Enter,   // try_enter_large()
    File,    // try_enter_large(bytes, page)
    Store,   // try_charge_store(bytes)
    Record,  // try_charge_record(bytes)
  };
  struct Request {
    Ask ask;
    std::size_t bytes = 0;
    std::size_t page = 0;
  };

  // A place in line (see `ask`). Ending it while it waits leaves the line;
  // what it was granted, or held, goes back.
  class Wait {
   public:
    Wait() = default;
    Wait(Wait&& other) noexcept;
    Wait& operator=(Wait&& other) noexcept;
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;
    ~Wait();
    // Whether it is in line or granted and not taken yet.
    explicit operator bool() const { return waiter_ != nullptr; }

   private:
    friend class MessageMemory;
    struct Waiter;
    MessageMemory* memory_ = nullptr;
    std::shared_ptr<Waiter> waiter_;
  };

  std::size_t budget() const { return budget_; }
  std::size_t reserve() const;
  // The room frames leave free for the store of the message at the gate.
  std::size_t store_room() const;
  // The largest frame content the budget can hold while leaving that room.
  std::size_t max_frame_content() const;

  // The charges. Each is had now or not at all (false); none passes one
  // that waits in line for what it needs (see above).
  // Grows what `held` holds for a frame to `capacity`.
  bool try_charge_frame(std::size_t capacity, Charge& held);
  // Lowers what `held` holds to `total` (a frame's buffer that has grown
  // lets go of the old one).
  void trim_frame(Charge& held, std::size_t total);
  // Adds the page of a large message's store to what its frame holds.
  bool try_charge_store(std::size_t bytes, Charge& held);
  // The gate of large messages. A frame enters once it has been read (its
  // buffer charged already); false while another message holds the gate.
  bool try_enter_large();
  // A message not read yet (a large file) enters with its charges: `text`
  // as a frame's buffer and `page` as its store, at once, or nothing is
  // taken and false returned. `held` holds nothing before.
  bool try_enter_large(std::size_t text, std::size_t page, Charge& held);
  // Lets the gate go.
  void leave_large();
  // Grows a record charge (a worker's, or the API's read) to `bytes`.
  bool try_charge_record(std::size_t bytes, Charge& held);
  // Gives back all of `held`.
  void release(Charge& held);

  // Waiting. `ask` has `request` for `held` at once (true), or puts it in
  // line (false): `held`'s charge moves into `wait` until it ends. A holder
  // keeps one place: it does not ask again while `wait` is in line. A
  // record charge asks holding nothing, since a store that waits comes
  // before it and waits for the record charges held.
  bool ask(const Request& request, Charge& held, Wait& wait);
  // Sets the one wake-up of `wait` (replacing the one set before): called
  // once, on the granting thread after the lock is let go, when the
  // request has been granted (at once, on this thread, when it has been).
  // `wake` must not block.
  void on_grant(Wait& wait, std::function<void()> wake);
  // When `wait` has been granted, moves its charge into `held` and ends it
  // (true); false while it waits.
  bool take(Wait& wait, Charge& held);
  // Ends `wait`: its charge (granted, or as it was) moves into `held`;
  // whether the request was granted (an `Enter` or `File` then holds the
  // gate).
  bool withdraw(Wait& wait, Charge& held);

  // The bytes charged now.
  std::size_t in_use() const;
  // The holders waiting in line, each with at most one wake-up (for tests).
  std::size_t waiters() const;

 private:
  // What waiters before a newcomer hold back, for each kind of charge.
  struct Held {
    bool frames = false;   // a larger frame waits
    bool records = false;  // a file, a record charge or a store waits
  };

  std::size_t frame_limit() const { return budget_ - reserve() - store_room(); }
  std::size_t shared_limit() const { return budget_ - reserve(); }
  // Nothing but `held` has any part of the budget.
  bool alone(const Charge& held) const;
  // The charges, with `mutex_` held.
  bool charge_frame(std::size_t capacity, Charge& held);
  void leave_reserve(std::size_t capacity, Charge& held);
  bool charge_store(std::size_t bytes, Charge& held);
  bool enter_file(std::size_t text, std::size_t page, Charge& held);
  bool charge_record(std::size_t bytes, Charge& held);
  void give_back(Charge& held);
  // Has `request` for `held` if what waits before it (`back`) lets it;
  // when not, adds what it holds back itself to `back`. With `mutex_`.
  bool admit(const Request& request, Charge& held, Held& back);
  // Grants what the line can have now, in its order, and takes the
  // wake-ups of those granted, with `mutex_` held.
  std::vector<std::function<void()>> serve();
  // The holders in line that asked for `ask`; taking one out of it.
  std::size_t in_line(Ask ask) const;
  std::list<std::shared_ptr<Wait::Waiter>>::iterator leave_line(std::list<std::shared_ptr<Wait::Waiter>>::iterator at);
  // Runs `change` under the lock, then serves the line.
  template <typename Change>
  void changed(Change change);
  void end_wait(Wait& wait);

  const std::size_t budget_;
  mutable std::mutex mutex_;       // guards everything below
  std::size_t small_used_ = 0;     // the reserve, at most reserve()
  std::size_t budget_used_ = 0;    // the rest, at most shared_limit()
  std::size_t record_used_ = 0;    // the part of budget_used_ held by record charges
  bool large_busy_ = false;        // the gate of large messages
  bool overcommit_taken_ = false;  // one frame at a time may go beyond
  std::size_t overcommit_used_ = 0;
  std::list<std::shared_ptr<Wait::Waiter>> line_;  // in the order they came
  std::size_t in_line_[5] = {};                    // the holders in line, by `Ask`
  Held back_;                                      // what the line holds back from a newcomer
};

}  // namespace zendra
