// The memory that large messages may hold at once, shared by the MLLP
// intake, the folder intake, the workers and the HTTP API's reads, and the
// sizes that make a message large.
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
// - the HTTP API charges a large record as a worker does, before it reads
//   it, and keeps the charge until the record's part of the answer has been
//   written: the stored value and the larger of it and its JSON text (the
//   list holds one such record at a time, however long its page).
// Parts of the budget are kept apart: a sixteenth (at most 16 MiB) for
// frames of up to 64 KiB, so a well-behaved sender is always read, and room
// for one store (a quarter of what the reserve leaves, at most the largest
// frame content), which frames never take, so the message that passed the
// gate can always be stored once the workers have let go: it waits for
// nothing else, and so never for a holder that waits for the gate (a frame
// read, or a file, which holds nothing then). When the budget is used up,
// frames are not read, large files are not read, workers do not claim
// large records and the API does not read them until a holder releases
// memory (back-pressure).
//
// Two exceptions keep the broker moving, and bound how far it can go over:
// one frame (or large file) at a time may grow beyond the budget (kept
// apart from it), so that frames which together need more than the budget
// still finish one after the other; and a charge larger than the whole
// budget proceeds when nothing else holds any of it, so a lone message is
// never stuck. So the memory held stays within the budget plus one frame.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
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

  // What one holder has charged: in the reserve (a small frame), in the
  // budget, and beyond it (the one frame allowed over).
  struct Charge {
    std::size_t small = 0;
    std::size_t large = 0;
    std::size_t over = 0;
    bool overcommit = false;
    bool record = false;  // a worker's charge
    std::size_t total() const { return small + large + over; }
  };

  std::size_t budget() const { return budget_; }
  std::size_t reserve() const;
  // The room frames leave free for the store of the message at the gate.
  std::size_t store_room() const;
  // The largest frame content the budget can hold while leaving that room.
  std::size_t max_frame_content() const;

  // Grows what `held` holds for a frame to `capacity`; false when the
  // budget cannot give it now.
  bool try_charge_frame(std::size_t capacity, Charge& held);
  // Lowers what `held` holds to `total` (a frame's buffer that has grown
  // lets go of the old one) and wakes every waiter.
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
  // Lets the gate go and wakes every waiter.
  void leave_large();
  // Grows a worker's charge to `bytes`.
  bool try_charge_record(std::size_t bytes, Charge& held);
  // Whether a worker holding nothing could charge `bytes` now.
  bool record_would_fit(std::size_t bytes) const;
  // Gives back all of `held` and wakes every waiter.
  void release(Charge& held);

  // The bytes charged now.
  std::size_t in_use() const;
  // The waiters that the next release wakes (for tests).
  std::size_t waiters() const;

  // The number of releases so far: read it before trying, and wait with it.
  std::uint64_t generation() const;
  // Calls `wake` once, on the releasing thread, at the first release after
  // `seen` (at once, on this thread, when there has been one). `wake` must
  // not block.
  void on_release(std::uint64_t seen, std::function<void()> wake);

 private:
  std::size_t frame_limit() const { return budget_ - reserve() - store_room(); }
  std::size_t shared_limit() const { return budget_ - reserve(); }
  // Nothing but `held` has any part of the budget.
  bool alone(const Charge& held) const;
  // The charges, with `mutex_` held.
  bool charge_frame(std::size_t capacity, Charge& held);
  bool charge_store(std::size_t bytes, Charge& held);
  // Adds one to the generation and takes the waiters to wake, with `mutex_`
  // held.
  std::vector<std::function<void()>> next_generation();

  const std::size_t budget_;
  mutable std::mutex mutex_;       // guards everything below
  std::size_t small_used_ = 0;     // the reserve, at most reserve()
  std::size_t budget_used_ = 0;    // the rest, at most shared_limit()
  std::size_t record_used_ = 0;    // the part of budget_used_ held by workers
  bool large_busy_ = false;        // the gate of large messages
  bool overcommit_taken_ = false;  // one frame at a time may go beyond
  std::size_t overcommit_used_ = 0;
  std::uint64_t generation_ = 0;
  std::vector<std::function<void()>> waiters_;
};

}  // namespace zendra
