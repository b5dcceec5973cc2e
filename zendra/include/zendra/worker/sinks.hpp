// Delivery targets: the `MessageSink` interface and its one implementation,
// `WebhookSink`, which posts each message as a small JSON document,
//
//   {"direction":"inbound","message":"MSH|...\rPID|..."}
//
// to an HTTP endpoint, with an optional bearer secret and one time-out for
// the whole request. Log events carry the target "zendra::worker::sinks".
//
// Delivery rules that keep a hospital's data safe:
// - Only http and https URLs are used; anything else fails every send with
//   "builder error" and nothing is sent.
// - A secret that is not a valid header value (CR, LF, NUL or another
//   control character) fails every send with "builder error" instead of
//   injecting header lines; nothing is sent.
// - A redirect is followed only for 307 and 308, which keep the POST and
//   its body (at most 10 in a row; the bearer header is not carried to
//   another origin). Any other 3xx answer is a failed delivery, reported as
//   "HTTP {code} {reason} from webhook: {body}", so a POST turned into a GET
//   is never reported as delivered.
// - The answer's body kept in an error text is capped at 64 KiB, with a
//   marker when cut.
// - A password in the URL's user part is shown as "***" in every log event
//   and error text.
// - The time-out is a deadline for the whole request, redirects included;
//   0 seconds is an immediate time-out, never "no limit".
//
// A delivery is two steps, so that no send can read the message after the
// worker has let go of it: `request_body` builds from the message all that
// the send will put on the wire, in a plain member that has finished with
// the message when it returns, and the awaitable `send` takes that body by
// value. The worker builds every sink's body, drops the message, and only
// then runs the sends (started deferred, together): a delivery holds the
// message and one body per sink while the bodies are built, then the bodies
// alone, which is what the pool charges a large record for.
//
// Thread-safety: a sink is immutable after creation and shared by all
// workers; any number of sends may run at once. Its HTTP client runs the
// transfers on a thread of its own and completes each send on the sending
// task's executor. The sinks of one `create_sinks` call share at most
// `kMaxClientThreads` clients (each one thread, driving any number of
// transfers at once), so a configuration with many sinks does not start a
// thread per sink.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "zendra/config.hpp"
#include "zendra/parser/message_text.hpp"

namespace zendra::worker {

namespace asio = boost::asio;

inline constexpr std::size_t kMaxErrorBody = 64 * 1024;
inline constexpr int kMaxRedirects = 10;
inline constexpr std::size_t kMaxClientThreads = 4;

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // What one delivery of `message` sends, built afresh for every attempt.
  // Not a coroutine: the message may be cleared as soon as this returns.
  virtual std::string request_body(const MessageText& message) const = 0;
  // Delivers a body that `request_body` built, once. The body is the send's
  // own; it refers to nothing of the message it was built from.
  virtual asio::awaitable<common::Result<void>> send(std::string body) = 0;
};

class HttpClient;

class WebhookSink final : public MessageSink, public std::enable_shared_from_this<WebhookSink> {
 public:
  // Builds the sink and its HTTP client. A client that cannot be built is a
  // broken invariant ("Failed to create HTTP client: ...").
  static std::shared_ptr<WebhookSink> create(std::string url, std::optional<std::string> secret,
                                             std::uint64_t timeout_seconds);
  // The same over a client that other sinks share.
  static std::shared_ptr<WebhookSink> create(std::string url, std::optional<std::string> secret,
                                             std::uint64_t timeout_seconds, std::shared_ptr<HttpClient> client);
  // A new client with its thread; a failure is a broken invariant.
  static std::shared_ptr<HttpClient> make_client();
  ~WebhookSink() override;

  // `webhook_body(message)`.
  std::string request_body(const MessageText& message) const override;
  // `deliver` with this sink kept alive for the attempt.
  asio::awaitable<common::Result<void>> send(std::string body) override;

  // One delivery attempt of an already built body.
  static asio::awaitable<common::Result<void>> deliver(std::shared_ptr<WebhookSink> sink, std::string body);

  const std::string& url() const { return url_; }

 private:
  WebhookSink(std::string url, std::optional<std::string> secret, std::uint64_t timeout_seconds,
              std::shared_ptr<HttpClient> client);

  std::string url_;
  std::optional<std::string> secret_;
  std::uint64_t timeout_seconds_;
  std::shared_ptr<HttpClient> client_;
  // Set when the URL or the secret cannot be used: every send fails with it.
  std::optional<std::string> builder_error_;
};

// One sink per configuration entry, in configuration order, sharing at most
// `kMaxClientThreads` HTTP clients.
std::vector<std::shared_ptr<MessageSink>> create_sinks(const std::vector<SinkConfig>& configs);

// The JSON body of a delivery: "direction" then "message" (the message's
// encoding), compact. The header's encoding and the message's lines are
// escaped where they are, without building the message's text first.
std::string webhook_body(const MessageText& message);

// `url` with the password of its user part replaced by "***".
std::string redact_url(std::string_view url);

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view status_reason(long status);

}  // namespace zendra::worker
