#include "zendra/api/handlers.hpp"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "zendra/memory.hpp"
#include "zendra/metrics.hpp"

namespace zendra::api {

namespace {

constexpr std::string_view kTarget = "zendra::api::handlers";

using ordered_json = nlohmann::ordered_json;

// The error answer of every handler: a bare status, its cause in the log.
HttpResponse fail(std::string_view message) {
  common::log::error(kTarget, message);
  return HttpResponse::empty(500);
}

std::string action_json(const common::Uuid& id, std::string_view state, std::string_view message) {
  ordered_json body;
  body["id"] = id.to_string();
  body["state"] = state;
  body["message"] = message;
  return body.dump();
}

std::string ready_json(std::string_view status, std::string_view database) {
  ordered_json body;
  body["status"] = status;
  body["checks"]["database"] = database;
  body["checks"]["workers"] = "ok";
  return body.dump();
}

}  // namespace

const char* const kVersion = ZENDRA_VERSION;

std::size_t record_charge(std::size_t stored, std::size_t json) {
  if (stored < kLargeMessage && json < kLargeMessage) return 0;
  return stored + std::max(stored, json);
}

std::size_t estimated_record_charge(std::size_t stored) { return record_charge(stored, stored + stored / 16 + 4096); }

namespace {

// What answering with `record` holds at its peak.
std::size_t charge_for(const QueuedMessage& record) { return record_charge(record.stored_size(), record.json_size()); }

// The list's body: the envelope `{"messages":[...],"total":N,"limit":L,
// "offset":O}` around each record's own JSON, written record by record. A
// piece holds at most one large record, its first, charged before it is
// read; small records are gathered into a piece of about `kPieceTarget`
// bytes, so a page of them is not written one record at a time.
class ListBody final : public BodyStream {
 public:
  ListBody(std::unique_ptr<ListReader> reader, std::uint64_t limit, std::uint64_t offset)
      : reader_(std::move(reader)), limit_(limit), offset_(offset) {}

  std::size_t next_charge() const override {
    if (next_ >= reader_->size()) return 0;
    if (asked_ != 0) return asked_;
    return estimated_record_charge(reader_->large_size(next_));
  }

  common::Result<BodyPiece> next() override {
    const std::size_t held = next_charge();
    BodyPiece piece;
    if (!started_) {
      add(piece, "{\"messages\":[");
      started_ = true;
    }
    // Only the first record of a piece is covered by its charge; the
    // others are read only when the index knows them as small.
    bool first = true;
    while (next_ < reader_->size()) {
      if (!first && (reader_->large_size(next_) != 0 || size_of(piece) >= kPieceTarget)) break;
      auto record = reader_->read(next_);
      if (!record) {
        common::log::error(kTarget, "Failed to list messages: " + record.error().message);
        return common::unexpected(std::move(record).error());
      }
      const std::size_t covered = first ? held : 0;
      first = false;
      if (!*record) {
        // Left out; the queue has logged it.
        ++next_;
        asked_ = 0;
        continue;
      }
      const std::size_t need = charge_for(**record);
      if (need > covered) {
        // More than was charged for it (the index did not know it as large,
        // or its text escapes more than was guessed): it is read again once
        // that much is held.
        asked_ = need;
        break;
      }
      if (written_ != 0) add(piece, ",");
      std::string json = (*record)->to_json();
      record->reset();
      add(piece, std::move(json));
      ++written_;
      ++next_;
      asked_ = 0;
    }
    if (next_ >= reader_->size()) {
      add(piece, "],\"total\":" + std::to_string(reader_->total()) + ",\"limit\":" + std::to_string(limit_) +
                     ",\"offset\":" + std::to_string(offset_) + "}");
      piece.last = true;
    }
    return piece;
  }

  void on_cut_short(CutShort cut) override { reader_->on_ended(std::move(cut)); }

 private:
  static constexpr std::size_t kPieceTarget = 64 * 1024;

  static std::size_t size_of(const BodyPiece& piece) {
    std::size_t size = 0;
    for (const auto& part : piece.parts) size += part.size();
    return size;
  }

  // Small texts are gathered into one part; a large one stays a part of its
  // own, so it is never copied.
  static void add(BodyPiece& piece, std::string text) {
    if (text.size() >= kLargeMessage || piece.parts.empty() || piece.parts.back().size() >= kLargeMessage) {
      piece.parts.push_back(std::move(text));
    } else {
      piece.parts.back() += text;
    }
  }

  std::unique_ptr<ListReader> reader_;
  const std::uint64_t limit_;
  const std::uint64_t offset_;
  std::size_t next_ = 0;     // the next record of the page to read
  std::size_t asked_ = 0;    // the charge the next record was found to need
  std::size_t written_ = 0;  // records written so far
  bool started_ = false;
};

// A look-up of one record while `held` bytes are charged for it: the answer,
// or, when the record needs more than that, the same look-up deferred until
// it is held.
HttpResponse read_message(const std::shared_ptr<QueueService>& queue, const common::Uuid& id, std::size_t held);

HttpResponse defer_message(const std::shared_ptr<QueueService>& queue, const common::Uuid& id, std::size_t charge) {
  HttpResponse response;
  response.deferred = std::make_shared<DeferredAnswer>();
  response.deferred->charge = charge;
  response.deferred->resume = [queue, id, charge](std::optional<std::string_view> refused) {
    if (refused) return fail("Failed to get message " + id.to_string() + ": " + std::string(*refused));
    return read_message(queue, id, charge);
  };
  return response;
}

HttpResponse read_message(const std::shared_ptr<QueueService>& queue, const common::Uuid& id, std::size_t held) {
  auto found = queue->get(id);
  if (!found) return fail("Failed to get message " + id.to_string() + ": " + found.error().message);
  if (!found->has_value()) return HttpResponse::empty(404);
  const std::size_t need = charge_for(**found);
  if (need > held) {
    found->reset();
    return defer_message(queue, id, need);
  }
  std::string json = (*found)->to_json();
  found->reset();
  return HttpResponse::json(200, std::move(json));
}

}  // namespace

std::string stats_response_json(const QueueStats& stats) {
  ordered_json queue;
  queue["pending"] = stats.pending;
  queue["processing"] = stats.processing;
  queue["retrying"] = stats.retrying;
  queue["completed"] = stats.completed;
  queue["failed"] = stats.failed;
  queue["cancelled"] = stats.cancelled;
  ordered_json body;
  body["queue"] = std::move(queue);
  return body.dump();
}

HttpResponse health_handler() {
  ordered_json body;
  body["status"] = "healthy";
  body["version"] = kVersion;
  // The broker's uptime in whole seconds, as the uptime gauge of "/metrics"
  // has it (the hosting sets it every 10 seconds; 0 before any start).
  body["uptime_seconds"] =
      static_cast<std::uint64_t>(std::max<std::int64_t>(broker_metrics().service_uptime.value(), 0));
  return HttpResponse::json(200, body.dump());
}

HttpResponse ready_handler(QueueService& queue) {
  // Readiness means the queue can be read: a read transaction and the
  // table both open.
  auto checked = queue.check_ready();
  if (!checked) {
    common::log::error(kTarget, "Readiness check failed: " + checked.error().message);
    return HttpResponse::json(503, ready_json("not_ready", "error"));
  }
  return HttpResponse::json(200, ready_json("ready", "ok"));
}

HttpResponse list_messages_handler(QueueService& queue, const ListQuery& query) {
  // What can fail before the first byte (choosing the page, opening its
  // snapshot) answers 500; the records are read while the body is written.
  auto reader = queue.open_list(query.state, query.limit, query.offset);
  if (!reader) return fail("Failed to list messages: " + reader.error().message);
  HttpResponse response = HttpResponse::json(200, std::string());
  response.stream = std::make_shared<ListBody>(std::move(*reader), query.limit, query.offset);
  return response;
}

HttpResponse get_message_handler(const std::shared_ptr<QueueService>& queue, const common::Uuid& id) {
  // A large record is charged before it is read.
  const std::size_t large = queue->large_size(id);
  if (large != 0) return defer_message(queue, id, estimated_record_charge(large));
  return read_message(queue, id, 0);
}

namespace {

// A retry or a cancel: the queue's own write transaction, which reads the
// record's whole value and writes it into a new page. That of a large
// record waits, deferred, until the two are charged.
HttpResponse change_message(const std::shared_ptr<QueueService>& queue, const common::Uuid& id, bool retry) {
  auto change = [queue, id, retry] {
    const auto done = retry ? queue->retry(id) : queue->cancel(id);
    if (!done) {
      return fail(std::string(retry ? "Failed to retry message " : "Failed to cancel message ") + id.to_string() +
                  ": " + done.error().message);
    }
    return retry ? HttpResponse::json(200, action_json(id, "pending", "Message queued for retry"))
                 : HttpResponse::json(200, action_json(id, "cancelled", "Message cancelled"));
  };
  const std::size_t large = queue->large_size(id);
  if (large == 0) return change();
  HttpResponse response;
  response.deferred = std::make_shared<DeferredAnswer>();
  response.deferred->charge = large + MessageMemory::page_for(large);
  response.deferred->resume = [change, id, retry](std::optional<std::string_view> refused) {
    if (!refused) return change();
    return fail(std::string(retry ? "Failed to retry message " : "Failed to cancel message ") + id.to_string() + ": " +
                std::string(*refused));
  };
  return response;
}

}  // namespace

HttpResponse retry_message_handler(const std::shared_ptr<QueueService>& queue, const common::Uuid& id) {
  return change_message(queue, id, true);
}

HttpResponse cancel_message_handler(const std::shared_ptr<QueueService>& queue, const common::Uuid& id) {
  return change_message(queue, id, false);
}

HttpResponse stats_handler(QueueService& queue) {
  auto stats = queue.count_by_state();
  if (!stats) return fail("Failed to get stats: " + stats.error().message);
  return HttpResponse::json(200, stats_response_json(*stats));
}

HttpResponse metrics_handler() {
  auto started = std::chrono::steady_clock::now();
  auto text = gather_metrics_text();
  if (!text) return fail("Failed to collect metrics: " + text.error().message);
  record_http_request("/metrics", "GET", 200);
  observe_http_request_duration("/metrics", "GET", std::chrono::steady_clock::now() - started);
  HttpResponse r;
  r.headers.emplace_back("Content-Type", "text/plain; version=0.0.4");
  r.body = std::move(*text);
  return r;
}

}  // namespace zendra::api
