// Where the MLLP intake meets the queue: the intake's store step.
//
// The MLLP server takes its store step as a function object so that it does
// not depend on the queue, and the queue knows nothing of the server; this
// small library is the one place that knows both. The broker assembly and the
// test broker plug `mllp_store(queue)` into the server.
//
// Thread-safety: the step may be called from any thread at once (the queue
// is shared by reference count); it blocks its thread for one write
// transaction, so the server runs it on the blocking pool.
#pragma once

#include <memory>

#include "zendra/queue/queue.hpp"
#include "zendra/server/server.hpp"

namespace zendra {

// The MLLP intake's store step over the queue: enqueues with priority
// Normal and a Tcp source naming the peer, and returns the record's id text.
// It takes the message's text (see `enqueue` of an Hl7Message&&).
server::StoreMessage mllp_store(std::shared_ptr<MessageQueue> queue);

}  // namespace zendra
