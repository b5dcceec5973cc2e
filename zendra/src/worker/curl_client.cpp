#include "curl_client.hpp"

#include <algorithm>
#include <unordered_map>

namespace zendra::worker {

struct HttpClient::Transfer {
  std::uint64_t ticket = 0;
  PostRequest request;
  std::unique_ptr<Completion> done;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  Outcome outcome;
  char error_buffer[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (headers) curl_slist_free_all(headers);
    if (easy) curl_easy_cleanup(easy);
  }
};

namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

common::Result<std::unique_ptr<HttpClient>> HttpClient::create() {
  init_curl_once();
  CURLM* multi = curl_multi_init();
  if (!multi) return common::unexpected(common::Error{"curl_multi_init failed"});
  return std::unique_ptr<HttpClient>(new HttpClient(multi));
}

HttpClient::~HttpClient() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  thread_.join();
  curl_multi_cleanup(multi_);
}

HttpClient::HttpClient(CURLM* multi) : multi_(multi), thread_([this] { run(); }) {}

void HttpClient::submit(PostRequest request, std::uint64_t ticket, std::unique_ptr<Completion> done) {
  auto transfer = std::make_unique<Transfer>();
  transfer->ticket = ticket;
  transfer->request = std::move(request);
  transfer->done = std::move(done);
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      pending_.push_back(std::move(transfer));
      transfer = nullptr;
    }
  }
  if (transfer) {
    transfer->outcome.failure = "the HTTP client has shut down";
    transfer->done->complete(std::move(transfer->outcome));
    return;
  }
  curl_multi_wakeup(multi_);
}

void HttpClient::cancel(std::uint64_t ticket) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;  // every transfer is being answered anyway
    cancelled_.push_back(ticket);
  }
  curl_multi_wakeup(multi_);
}

size_t HttpClient::on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  auto& body = transfer->outcome.body;
  // Keep one byte past the cap so the sink knows the body was longer;
  // the rest is read and dropped, which keeps the connection reusable.
  if (body.size() <= kMaxErrorBody) body.append(data, std::min(bytes, kMaxErrorBody + 1 - body.size()));
  return bytes;
}

bool HttpClient::prepare(Transfer& t) {
  t.easy = curl_easy_init();
  if (!t.easy) {
    t.outcome.failure = "curl_easy_init failed";
    return false;
  }
  for (const auto& header : t.request.headers) t.headers = curl_slist_append(t.headers, header.c_str());
  // Without this, libcurl waits for a "100 Continue" before larger bodies.
  t.headers = curl_slist_append(t.headers, "Expect:");
  auto ms = std::max<long long>(1, t.request.time_left.count());
  bool ok = curl_easy_setopt(t.easy, CURLOPT_URL, t.request.url.c_str()) == CURLE_OK &&
            curl_easy_setopt(t.easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(t.easy, CURLOPT_POST, 1L) == CURLE_OK &&
            curl_easy_setopt(t.easy, CURLOPT_POSTFIELDS, t.request.body->data()) == CURLE_OK &&
            curl_easy_setopt(t.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body->size())) ==
                CURLE_OK &&
            curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.headers) == CURLE_OK &&
            curl_easy_setopt(t.easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(t.easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(t.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(ms)) == CURLE_OK &&
            curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, &HttpClient::on_body) == CURLE_OK &&
            curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
            curl_easy_setopt(t.easy, CURLOPT_ERRORBUFFER, t.error_buffer) == CURLE_OK &&
            curl_easy_setopt(t.easy, CURLOPT_PRIVATE, &t) == CURLE_OK;
  if (!ok) t.outcome.failure = "libcurl refused the request settings";
  return ok;
}

void HttpClient::finish(Transfer& t, CURLcode code) {
  if (code == CURLE_OK) {
    t.outcome.completed = true;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.outcome.status);
    char* text = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_TYPE, &text) == CURLE_OK && text) t.outcome.content_type = text;
    text = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &text) == CURLE_OK && text) t.outcome.redirect_url = text;
  } else {
    t.outcome.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    t.outcome.failure = t.outcome.timed_out ? "operation timed out"
                        : t.error_buffer[0] ? std::string(t.error_buffer)
                                            : std::string(curl_easy_strerror(code));
  }
}

void HttpClient::run() {
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;
  std::size_t kept_connections = 0;
  for (;;) {
    std::deque<std::unique_ptr<Transfer>> fresh;
    std::vector<std::uint64_t> cancels;
    bool stopping;
    {
      std::lock_guard lock(mutex_);
      fresh.swap(pending_);
      cancels.swap(cancelled_);
      stopping = stopping_;
    }
    for (auto& t : fresh) {
      if (stopping || !prepare(*t) || curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
        if (t->outcome.failure.empty()) t->outcome.failure = "the HTTP client has shut down";
        t->done->complete(std::move(t->outcome));
        continue;
      }
      active.emplace(t->easy, std::move(t));
    }
    // A request is submitted before it can be cancelled, and both are taken
    // in one round, so a cancelled transfer is among the active ones unless
    // it has been answered already. Taking its easy handle out of the multi
    // handle ends the transfer at once and closes its connection; the easy
    // handle is freed here, on this thread, before the answer goes out.
    for (std::uint64_t ticket : cancels) {
      auto found =
          std::find_if(active.begin(), active.end(), [ticket](const auto& a) { return a.second->ticket == ticket; });
      if (found == active.end()) continue;
      auto transfer = std::move(found->second);
      active.erase(found);
      curl_multi_remove_handle(multi_, transfer->easy);
      auto done = std::move(transfer->done);
      transfer.reset();
      Outcome outcome;
      outcome.cancelled = true;
      outcome.failure = "the request was cancelled";
      done->complete(std::move(outcome));
    }
    // libcurl's connection cache holds, unless told otherwise, four
    // connections per transfer running at the moment one goes idle: as a
    // burst of transfers ends, the last few to finish leave room for only a
    // few of the burst's connections, and the next burst opens them again.
    // It keeps as many as ever ran at once instead.
    if (active.size() > kept_connections) {
      kept_connections = active.size();
      curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(kept_connections));
    }
    if (stopping) break;
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto found = active.find(message->easy_handle);
      if (found == active.end()) continue;
      auto transfer = std::move(found->second);
      active.erase(found);
      finish(*transfer, message->data.result);
      curl_multi_remove_handle(multi_, transfer->easy);
      transfer->done->complete(std::move(transfer->outcome));
    }
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  // Transfers still running when the client goes are answered, never dropped.
  for (auto& [easy, t] : active) {
    curl_multi_remove_handle(multi_, easy);
    t->outcome = Outcome{};
    t->outcome.failure = "the HTTP client has shut down";
    t->done->complete(std::move(t->outcome));
  }
}

}  // namespace zendra::worker
