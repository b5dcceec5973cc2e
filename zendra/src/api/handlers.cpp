#include "zendra/api/handlers.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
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

std::string list_response_json(const MessagePage& page, std::uint64_t limit, std::uint64_t offset) {
  // Each record already has its JSON form; the envelope is written around
  // it rather than parsing the records back into a document.
  std::string out = "{\"messages\":[";
  for (std::size_t i = 0; i < page.messages.size(); ++i) {
    if (i) out += ',';
    out += page.messages[i].to_json();
  }
  out += "],\"total\":" + std::to_string(page.total) + ",\"limit\":" + std::to_string(limit) +
         ",\"offset\":" + std::to_string(offset) + "}";
  return out;
}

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
  // The route holds no start time; the uptime gauge of "/metrics" has it.
  body["uptime_seconds"] = 0;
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
  auto page = queue.list(query.state, query.limit, query.offset);
  if (!page) return fail("Failed to list messages: " + page.error().message);
  return HttpResponse::json(200, list_response_json(*page, query.limit, query.offset));
}

HttpResponse get_message_handler(QueueService& queue, const common::Uuid& id) {
  auto found = queue.get(id);
  if (!found) return fail("Failed to get message " + id.to_string() + ": " + found.error().message);
  if (!found->has_value()) return HttpResponse::empty(404);
  return HttpResponse::json(200, (*found)->to_json());
}

HttpResponse retry_message_handler(QueueService& queue, const common::Uuid& id) {
  auto done = queue.retry(id);
  if (!done) return fail("Failed to retry message " + id.to_string() + ": " + done.error().message);
  return HttpResponse::json(200, action_json(id, "pending", "Message queued for retry"));
}

HttpResponse cancel_message_handler(QueueService& queue, const common::Uuid& id) {
  auto done = queue.cancel(id);
  if (!done) return fail("Failed to cancel message " + id.to_string() + ": " + done.error().message);
  return HttpResponse::json(200, action_json(id, "cancelled", "Message cancelled"));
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
