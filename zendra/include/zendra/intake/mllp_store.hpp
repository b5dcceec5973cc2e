// Where the MLLP intake meets the queue: the intake's store step.
//
// The MLLP server takes its store step as a function object so that it does
// not depend on the queue, and the queue knows nothing of the server; this
// small library is the one place that knows both. The broker assembly and the
// test broker plug `mllp_store(queue)` into the server.
//
// Thread-safety: the step may be called from any thread at once (the queue
// is shared by reference count). It only hands the message to the queue's
// committer and returns; the committer calls `done` once the commit that
// holds the record has returned.
#pragma once

#include <memory>

#include "zendra/queue/queue.hpp"
#include "zendra/server/server.hpp"

namespace zendra {

// The MLLP intake's store step over the queue: enqueues with priority
// Normal and a Tcp source naming the peer, and reports the record's id text.
// The message's own buffer becomes the record's content
// (`MessageQueue::enqueue_async`).
server::StoreMessage mllp_store(std::shared_ptr<MessageQueue> queue);

}  // namespace zendra
