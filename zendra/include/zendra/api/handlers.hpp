// The handlers behind the HTTP API's routes, and the seam through which they
// reach the message queue.
//
// `QueueService` is everything the API needs of the queue: readiness, the
// message list, one message, the two actions and the counts by state. The
// broker implements it over its `MessageQueue`; tests implement it with a
// double. Each handler is a plain function from its parsed inputs to a
// response: it never sees the socket, the route table or the request headers.
//
// Large records and the memory budget. A record of `kLargeMessage` bytes or
// more (zendra/memory.hpp) is charged against the broker's `MessageMemory`
// while an answer holds it. The handlers never wait for memory themselves:
// they run on the blocking pool, and the wait belongs to the connection's
// coroutine. So the list answers with a body that the server writes record by
// record (`BodyStream`), each record's charge named before it is read, and
// one large record is answered through a `DeferredAnswer` that names its
// charge before the record is read. What a large record's answer holds at
// its peak is its stored value beside the record decoded from it, then the
// record beside its JSON text, which is the buffer written; `record_charge`
// counts that.
//
// Thread-safety: the handlers keep no state of their own. A `QueueService` is
// called from any thread (the server runs handlers on the blocking pool), at
// the same time from several requests, so implementations must be
// thread-safe. A `ListReader` is used by one request, one call at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/uuid.hpp"
#include "zendra/api/http.hpp"
#include "zendra/queue/record.hpp"
#include "zendra/queue/storage.hpp"

namespace zendra::api {

// The counts are the queue's own type (`zendra::QueueStats`), found here by
// the enclosing namespace.

// One page of the list, its records read one at a time while the answer is
// written. It holds what it reads them from (a snapshot) until destroyed.
class ListReader {
 public:
  virtual ~ListReader() = default;
  // The number of matches in the whole table.
  virtual std::uint64_t total() const = 0;
  // The number of records on the page.
  virtual std::size_t size() const = 0;
  // The stored size of record `i` when the queue knows it as a large
  // record, else 0; known before the record is read. Never blocks.
  virtual std::size_t large_size(std::size_t i) const = 0;
  // Record `i`; none when it cannot be decoded (left out, and logged by the
  // queue). An error when it cannot be read.
  virtual common::Result<std::optional<QueuedMessage>> read(std::size_t i) = 0;
  // Calls `ended` once, from any thread, when the queue takes what the
  // reader reads from away before the page is read (the database is being
  // opened again after a failure), or at once when it already has; every
  // later read fails. A reader whose snapshot cannot be taken away never
  // calls it.
  virtual void on_ended(std::function<void(const std::string& why)> ended) { (void)ended; }
};

// What the API reads and changes of the queue. Every error is a text naming
// the cause (a storage-engine failure, a record that does not decode), which
// the handler logs before answering 500.
class QueueService {
 public:
  virtual ~QueueService() = default;

  // Begins a read transaction and opens the table "messages"; an error when
  // either fails. It changes nothing.
  virtual common::Result<void> check_ready() = 0;

  // A record matches when `filter` is absent or equals its state. Every
  // match is ordered newest first by `created_at`, equal times in key order;
  // the page skips `offset` matches and holds at most `limit`, and every
  // match counts in the total. The page is chosen now, and its records are
  // read from one snapshot of the same commit when the reader is asked.
  // `limit` may be as large as 2^64-1: nothing may be reserved by `limit`.
  virtual common::Result<std::unique_ptr<ListReader>> open_list(std::optional<MessageState> filter, std::uint64_t limit,
                                                                std::uint64_t offset) = 0;

  // The stored size of the record with this id when the queue knows it as a
  // large record, else 0. Reads no record.
  virtual std::size_t large_size(const common::Uuid& id) = 0;

  // The record with this id, or none.
  virtual common::Result<std::optional<QueuedMessage>> get(const common::Uuid& id) = 0;

  // Makes the record Pending with no attempts, no error and no retry time.
  // An id that no record has is an error: "Message {id} not found".
  virtual common::Result<void> retry(const common::Uuid& id) = 0;

  // Makes the record Cancelled, keeping everything else. An id that no
  // record has is an error: "Message {id} not found".
  virtual common::Result<void> cancel(const common::Uuid& id) = 0;

  // The number of records in each state, over the whole table.
  virtual common::Result<QueueStats> count_by_state() = 0;
};

// The parsed query of GET "/api/messages".
struct ListQuery {
  std::optional<MessageState> state;
  std::uint64_t limit = 100;
  std::uint64_t offset = 0;
};

// The program's version, as "/livez" reports it.
extern const char* const kVersion;

// What answering with a record of `stored` bytes, whose JSON text is `json`
// bytes, holds at its peak; 0 for a record whose value and JSON text are
// both smaller than `kLargeMessage`, which is not counted.
std::size_t record_charge(std::size_t stored, std::size_t json);
// The same, before the record is read: its JSON text is taken to be about
// as long as its stored value (the content's escapes add a little). A record
// found to need more is let go and read again once that much is held.
std::size_t estimated_record_charge(std::size_t stored);

// "uptime_seconds" is the uptime gauge's value (zendra/metrics.hpp).
HttpResponse health_handler();
HttpResponse ready_handler(QueueService& queue);
// 200 with the list written record by record (`HttpResponse::stream`), or
// 500 when the page cannot be chosen or its snapshot opened.
HttpResponse list_messages_handler(QueueService& queue, const ListQuery& query);
// A large record's answer is deferred until its charge is held; the queue
// is kept for the read that follows.
HttpResponse get_message_handler(const std::shared_ptr<QueueService>& queue, const common::Uuid& id);
// A retry or cancel of a large record is deferred until its charge is held
// (its value, read, and the new page it is written into).
HttpResponse retry_message_handler(const std::shared_ptr<QueueService>& queue, const common::Uuid& id);
HttpResponse cancel_message_handler(const std::shared_ptr<QueueService>& queue, const common::Uuid& id);
HttpResponse stats_handler(QueueService& queue);
// Serves the process-wide metrics registry and counts its own request.
HttpResponse metrics_handler();

// The JSON body of the statistics, for the handler and its tests.
std::string stats_response_json(const QueueStats& stats);

}  // namespace zendra::api
