/*
 * Fetches one address with libcurl and hands the body on piece by piece. fetch_into checks the
 * address, sets up a handle for this one transfer and blocks while libcurl calls on_body with the
 * pieces; on_body enforces the size cap and feeds the sink. Both share a Transfer on fetch_into's
 * stack, which carries back the reasons that libcurl's result code cannot tell apart. fetch takes
 * the same path with a sink that appends to a string.
 */
#include "fetch.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <memory>
#include <mutex>

namespace app::updater {
namespace {

common::Error err(std::string text) { return common::Error{std::move(text)}; }

// Fetches may run on several threads, and the global set-up has to be complete before a handle is
// used; call_once makes late callers wait for it.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// A loopback address written as such, or "localhost"; a name that merely
// begins with "127." (127.0.0.1.example.org) is a name like any other.
bool loopback_host(std::string host) {
  // libcurl gives an IPv6 host in brackets, which inet_pton does not take: "[::1]" becomes "::1".
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// State of one transfer, reached by on_body through its user pointer. The pointers are borrowed
// from fetch_into and must stay valid until curl_easy_perform returns. over_cap and sink_error
// record why on_body stopped, since both stops end in the same CURLE_WRITE_ERROR.
struct Transfer {
  const FetchLimits* limits = nullptr;
  const BodySink* sink = nullptr;
  const ChunkCallback* on_chunk = nullptr;
  CURL* easy = nullptr;
  std::uint64_t received = 0;
  bool over_cap = false;
  std::optional<common::Error> sink_error;
  bool total_read = false;
  std::optional<std::uint64_t> total;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // The announced length is read once, at the first piece, when the headers are in. Without a
  // Content-Length libcurl gives -1 and total stays empty.
  if (!t->total_read) {
    t->total_read = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      t->total = static_cast<std::uint64_t>(length);
  }
  // Returning less than `n` makes libcurl end the transfer with
  // CURLE_WRITE_ERROR.
  if (n > t->limits->max_bytes - t->received) {
    // received never passes max_bytes, so the subtraction cannot wrap. With a cap of 10 and 8
    // bytes received, a piece of 3 exceeds the 2 left and none of it reaches the sink.
    t->over_cap = true;
    return 0;
  }
  // The body of an error answer is read to its end and dropped; the status
  // is the error.
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    t->received += n;
    return n;
  }
  if (auto taken = (*t->sink)(std::string_view(data, n)); !taken) {
    t->sink_error = taken.error();
    return 0;
  }
  t->received += n;
  if (*t->on_chunk) (*t->on_chunk)(n, t->total);
  return n;
}

// Every address `loopback_host` accepts, as libcurl's list of hosts that
// bypass a proxy (named in the environment): the whole of 127.0.0.0/8 (CIDR
// entries since libcurl 7.86), not only 127.0.0.1.
constexpr const char* kNoProxy = "localhost,127.0.0.0/8,::1";
// 0x075600 is 7.86.0, one byte per part: 0x56 is 86.
static_assert(LIBCURL_VERSION_NUM >= 0x075600, "CURLOPT_NOPROXY takes CIDR ranges from libcurl 7.86 on");

// 30000 ms reads "30 s"; 1500 ms is not a whole number of seconds and reads "1500 ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace

common::Result<void> check_url(std::string_view url, bool allow_loopback_http) {
  init_curl_once();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return common::unexpected(err("out of memory"));
  std::string text(url);
  // No default scheme is asked for, so an address without one, such as example.org/x, already
  // fails here.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return common::unexpected(err("\"" + text + "\" is not a valid address"));
  char* scheme = nullptr;
  char* host = nullptr;
  std::string s;
  std::string h;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    // libcurl allocates the part it returns, so it is copied and freed at once. A missing part
    // leaves its string empty, which none of the checks below accepts.
    s = scheme;
    curl_free(scheme);
  }
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    h = host;
    curl_free(host);
  }
  if (s == "https") return common::ok();
  if (s == "http" && allow_loopback_http && loopback_host(h)) return common::ok();
  return common::unexpected(err("refusing " + text + ": updates are fetched over HTTPS only"));
}

common::Result<std::uint64_t> fetch_into(const std::string& url, const FetchLimits& limits, const BodySink& sink,
                                         const ChunkCallback& on_chunk) {
  ZENDRA_TRY(check_url(url, limits.allow_loopback_http));
  init_curl_once();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return common::unexpected(err("cannot create an HTTP client"));
  Transfer t;
  t.limits = &limits;
  t.sink = &sink;
  t.on_chunk = &on_chunk;
  t.easy = easy.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* c = easy.get();
  const char* protocols = limits.allow_loopback_http ? "http,https" : "https";
  // The chain stops at the first refused option, so a transfer does not start with a limit
  // missing. Redirects go to https alone, even from an allowed loopback http address.
  // MAXFILESIZE_LARGE stops a body whose announced length is too large; on_body catches one that
  // announced none. NOSIGNAL keeps libcurl from using signals, which do not suit a program with
  // several threads.
  bool ok = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOPROXY, kNoProxy) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count())) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes)) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_USERAGENT, "zendra-updater") == CURLE_OK;
  if (!ok) return common::unexpected(err("the HTTP client refused its settings"));
  CURLcode code = curl_easy_perform(c);
  const std::string cap_text =
      "the " + limits.what + " is larger than the limit of " + std::to_string(limits.max_bytes) + " bytes";
  // The recorded reasons come first: after either of them, code holds only a general write error.
  if (t.sink_error) return common::unexpected(*t.sink_error);
  if (t.over_cap || code == CURLE_FILESIZE_EXCEEDED) return common::unexpected(err(cap_text));
  if (code == CURLE_OPERATION_TIMEDOUT)
    return common::unexpected(
        err("the " + limits.what + " did not arrive within " + duration_text(limits.timeout) + " from " + url));
  if (code != CURLE_OK) {
    std::string cause = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    return common::unexpected(err("cannot fetch the " + limits.what + " from " + url + ": " + cause));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // To libcurl a 404 is a completed transfer with CURLE_OK, so the status needs its own check.
  if (status != 200)
    return common::unexpected(
        err(url + " answered the " + limits.what + " request with HTTP status " + std::to_string(status)));
  return t.received;
}

common::Result<std::string> fetch(const std::string& url, const FetchLimits& limits, const ChunkCallback& on_chunk) {
  std::string body;
  BodySink collect = [&body](std::string_view piece) -> common::Result<void> {
    body.append(piece);
    return common::ok();
  };
  ZENDRA_TRY(fetch_into(url, limits, collect, on_chunk));
  return body;
}

}  // namespace app::updater
