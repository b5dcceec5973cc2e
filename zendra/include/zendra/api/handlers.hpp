// The handlers behind the HTTP API's routes, and the seam through which they
// reach the message queue.
//
// `QueueService` is everything the API needs of the queue: readiness, the
// message list, one message, the two actions and the counts by state. The
// broker implements it over its `MessageQueue`; tests implement it with a
// double. Each handler is a plain function from its parsed inputs to a
// response: it never sees the socket, the route table or the request headers.
//
// Thread-safety: the handlers keep no state of their own. A `QueueService` is
// called from any thread (the server runs handlers on the blocking pool), at
// the same time from several requests, so implementations must be
// thread-safe.
#pragma once

#include <cstdint>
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

// The page and the counts are the queue's own types (`zendra::MessagePage`,
// `zendra::QueueStats`), found here by the enclosing namespace.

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
  // match counts in the total. `limit` may be as large as 2^64-1: only the
  // page itself is held, and nothing may be reserved by `limit`.
  virtual common::Result<MessagePage> list(std::optional<MessageState> filter, std::uint64_t limit,
                                           std::uint64_t offset) = 0;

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

HttpResponse health_handler();
HttpResponse ready_handler(QueueService& queue);
HttpResponse list_messages_handler(QueueService& queue, const ListQuery& query);
HttpResponse get_message_handler(QueueService& queue, const common::Uuid& id);
HttpResponse retry_message_handler(QueueService& queue, const common::Uuid& id);
HttpResponse cancel_message_handler(QueueService& queue, const common::Uuid& id);
HttpResponse stats_handler(QueueService& queue);
// Serves the process-wide metrics registry and counts its own request.
HttpResponse metrics_handler();

// The JSON bodies, for the handlers and their tests.
std::string list_response_json(const MessagePage& page, std::uint64_t limit, std::uint64_t offset);
std::string stats_response_json(const QueueStats& stats);

}  // namespace zendra::api
