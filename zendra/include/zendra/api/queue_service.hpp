// The HTTP API's view of the broker's real queue.
//
// `make_queue_service` wraps the broker's one `MessageQueue` in the
// `QueueService` the router and the handlers call. Reads go to the queue's
// `QueueStorage` unchanged: one record and the size of a large one, the list
// (its page chosen from the storage's index, with the number of all
// matches, and only the page's records read, one at a time from a snapshot
// of the same commit, which a reopen of the database after a failure takes
// away: the reader then tells the API, which cuts the list short) and the
// counts by state (from the index as well). The two
// actions are the queue's own `retry` and `cancel`, each one write
// transaction. Readiness is a read transaction and an open of the table
// "messages". Errors become texts carrying the storage's own cause, which the
// handlers log.
//
// Thread-safety: the service holds only the queue handle, which is safe to
// share; every call blocks on the storage engine, so the server makes them
// on the runtime's blocking pool.
#pragma once

#include <memory>

#include "zendra/api/handlers.hpp"
#include "zendra/queue/queue.hpp"

namespace zendra::api {

std::shared_ptr<QueueService> make_queue_service(std::shared_ptr<MessageQueue> queue);

}  // namespace zendra::api
