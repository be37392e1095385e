// The HTTP client of the downloads (libcurl) and SHA-256 (OpenSSL).
#include "gpu/download.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/logging.hpp"
#include "gpu/download_detail.hpp"

namespace brisquel::download {

namespace detail {

// Division drops the fraction: 1999 ms gives "1".
std::string whole_seconds(std::chrono::milliseconds d) { return std::to_string(d.count() / 1000); }

std::string url_label(const std::string& url) {
  const auto slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

// Quotes the same stall_timeout that the loop in http_get_streamed measures against, so the
// seconds shown are those actually waited.
std::string stall_text(const NetworkPolicy& policy) {
  return fmt::format("Download stalled (no data for {} s). Check your connection and try again.",
                     whole_seconds(policy.stall_timeout));
}

}  // namespace detail

using detail::whole_seconds;

// ---- HTTP -------------------------------------------------------------------------------------------------

namespace {

// These deleters let unique_ptr own the libcurl handles, so every return from http_get_streamed
// frees them.
struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// The static runs curl_global_init once, even when threads arrive together. Its result is kept, so
// a failed initialisation is reported to every later caller and not tried again.
CURLcode global_init() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

// The cast to unsigned char matters: toupper is undefined for a negative char.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// State of one streamed transfer, shared with the callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const StreamHandlers* handlers = nullptr;
  // Keeps on_response to one call per transfer. It is set before the handler runs, so a refusal
  // counts as reported too.
  bool response_reported = false;
  bool headers_done = false;  // the final response's headers arrived
  // Belongs to the response being read; on_header clears it at each status line.
  bool location_in_response = false;
  // The text of a handler's refusal. libcurl itself sees only an aborted write, so this field is
  // what tells a refusal from a network failure.
  std::optional<std::string> handler_error;
  // Moved forward by every header line and body piece; the stall clock counts from here.
  std::chrono::steady_clock::time_point last_activity;

  // Hands the final status and length to on_response. Runs from on_body before the first piece, or
  // after the transfer when no body came. False means the handler refused and handler_error holds
  // its text.
  bool report_response() {
    response_reported = true;
    if (!handlers->on_response) return true;
    HttpResponse r;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &r.status);
    // libcurl gives -1 for an unknown length, and content_length is then not assigned.
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) r.content_length = static_cast<uint64_t>(length);
    auto ok = handlers->on_response(r);
    if (!ok) handler_error = ok.error();
    return ok.has_value();
  }
};

// libcurl calls this for each header line of every response, including redirects and interim 1xx
// responses, so it has to work out which header block is the last one.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_activity = std::chrono::steady_clock::now();
  std::string_view line(data, n);
  // A status line opens a new response, so a Location seen in an earlier one no longer counts.
  if (line.starts_with("HTTP/")) {
    t->location_in_response = false;
  } else if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    t->location_in_response = true;
  } else if (line == "\r\n" || line == "\n") {
    // The blank line ends a header block, and by now both the status and any Location are known.
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // A 3xx with a Location will be followed and is not final; one without, such as 304, is. For a
    // 302 with Location and then a 200, the first block leaves headers_done false and the second
    // sets it. A 1xx fails the test for 200 and changes nothing.
    const bool followed = status >= 300 && status < 400 && t->location_in_response;
    if (status >= 200 && !followed) t->headers_done = true;
  }
  // Any other count than n would make libcurl abort the transfer.
  return n;
}

// Passes body data to on_piece on the thread that called http_get_streamed. Returning 0 for a
// non-empty piece stops the transfer with a write error.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_activity = std::chrono::steady_clock::now();
  t->headers_done = true;
  // The status is reported before any data, so on_response can refuse an error page or open the
  // target file before the first write.
  if (!t->response_reported && !t->report_response()) return 0;
  // For an empty piece 0 is the full count, so this is not an abort.
  if (n == 0) return 0;
  if (t->handlers->on_piece) {
    auto ok = t->handlers->on_piece(std::string_view(data, n));
    if (!ok) {
      t->handler_error = ok.error();
      return 0;
    }
  }
  return n;
}

}  // namespace

// Opens no connection. It only checks that libcurl started and passes the policy on; each
// http_get_streamed call makes its own handles.
std::expected<HttpClient, std::string> build_http_client(const NetworkPolicy& policy) {
  if (CURLcode code = global_init(); code != CURLE_OK) {
    return std::unexpected(fmt::format("Failed to create HTTP client: {}", curl_easy_strerror(code)));
  }
  return HttpClient{policy};
}

// Gives number and reason, as in "404 Not Found". A code outside the table, say 599, becomes "599
// <unknown status code>".
std::string status_text(long status) {
  static const std::pair<long, const char*> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return fmt::format("{} <unknown status code>", status);
}

// Plain wording for failures that happened before the final response. An empty result tells the
// caller to use its own text, which is the case for every kind but Send and for a Send with reach
// Other.
std::optional<std::string> unreachable_text(const HttpFailure& failure, std::string_view next_step) {
  if (failure.kind != HttpFailure::Kind::Send) return std::nullopt;
  switch (failure.reach) {
    case HttpFailure::Reach::NoName:
      return fmt::format("No internet connection. {}", next_step);
    case HttpFailure::Reach::NoConnection:
      return fmt::format("The download server could not be reached. Check your internet connection. {}", next_step);
    case HttpFailure::Reach::Other:
      break;
  }
  return std::nullopt;
}

// Blocks until the transfer ends, and runs the handlers on the calling thread, so they may refer
// to the caller's local variables. Success means only that the transfer completed: the status is
// left to on_response, and without that handler a 404 also succeeds.
std::expected<void, HttpFailure> http_get_streamed(const HttpClient& client, const std::string& url,
                                                   const StreamHandlers& handlers) {
  using Kind = HttpFailure::Kind;
  const auto fail = [](Kind kind, std::string text) { return std::unexpected(HttpFailure{kind, std::move(text)}); };
  if (CURLcode code = global_init(); code != CURLE_OK) return fail(Kind::Send, curl_easy_strerror(code));

  std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail(Kind::Send, "could not create a request");

  Transfer t;
  t.easy = easy.get();
  t.handlers = &handlers;
  // Starts empty, so a first byte of zero later means libcurl left no detail and the general text
  // for the code is used.
  char errbuf[CURL_ERROR_SIZE] = {0};
  const auto& policy = client.policy;
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // The first request and the redirects have separate scheme lists, so a redirect can be held to
  // stricter rules than the original address.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, policy.allowed_schemes.c_str());
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, policy.redirect_schemes.c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Limits connecting only. No limit is set on the whole transfer, so a large file may take as
  // long as it needs while data keeps coming.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(policy.connect_timeout.count()));
  // Keeps libcurl from using signals for its timeouts, which does not go well with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_multi_add_handle(multi.get(), e);

  // Started before the first step, so looking up the name and connecting count as idle time too.
  t.last_activity = std::chrono::steady_clock::now();
  std::optional<HttpFailure> stalled;
  for (;;) {
    int running = 0;
    // Moves the transfer on without blocking; on_header and on_body run inside this call.
    if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), e);
      return fail(t.headers_done ? Kind::Body : Kind::Send, curl_multi_strerror(mc));
    }
    // Zero means finished, whether well or badly. The result is read from the message queue below.
    if (running == 0) break;
    const auto idle =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t.last_activity);
    if (idle >= policy.stall_timeout) {
      // Silence after the final headers is a stall. Silence before them counts as an unreachable
      // server, so callers show the connection advice instead.
      if (t.headers_done) {
        stalled = HttpFailure{Kind::Stall, ""};
      } else {
        stalled = HttpFailure{
            Kind::Send, fmt::format("operation timed out: no response for {} s", whole_seconds(policy.stall_timeout)),
            HttpFailure::Reach::NoConnection};
      }
      break;
    }
    // Sleeps for the time left, at most one second: with a 30 s limit and 29.4 s idle it waits 600
    // ms. Socket activity ends the wait early.
    const auto wait = std::clamp<long long>((policy.stall_timeout - idle).count(), 1, 1000);
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait), nullptr);
  }

  CURLcode result = CURLE_OK;
  int pending = 0;
  // After a stall there is no finished message and result stays CURLE_OK, which is why stalled is
  // tested before it.
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &pending)) {
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  curl_multi_remove_handle(multi.get(), e);
  if (stalled) return std::unexpected(*stalled);
  // Tested before the libcurl result, because a refusing handler also causes a write error whose
  // text would hide the handler's own.
  if (t.handler_error) return fail(Kind::Handler, *t.handler_error);
  if (result != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    long redirects = 0;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_COUNT, &redirects);
    // A redirect count above zero means the refused address came from the server, so the text
    // names that target and the redirect list instead of the requested address.
    if (result == CURLE_UNSUPPORTED_PROTOCOL) {
      char* target = nullptr;
      curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &target);
      text = redirects > 0 ? fmt::format("refused to follow a redirect to {}: only {} addresses are allowed",
                                         target ? target : "?", upper(policy.redirect_schemes))
                           : fmt::format("refused to fetch {}: only {} addresses are allowed", url,
                                         upper(policy.allowed_schemes));
    }
    // Once the final headers have arrived the failure belongs to the body, whatever the libcurl
    // code says.
    if (t.headers_done) return fail(Kind::Body, std::move(text));
    HttpFailure failure{Kind::Send, std::move(text)};
    if (result == CURLE_COULDNT_RESOLVE_HOST || result == CURLE_COULDNT_RESOLVE_PROXY)
      failure.reach = HttpFailure::Reach::NoName;
    else if (result == CURLE_COULDNT_CONNECT || result == CURLE_OPERATION_TIMEDOUT)
      failure.reach = HttpFailure::Reach::NoConnection;
    return std::unexpected(std::move(failure));
  }
  // A response without a body, such as a 204, never reaches on_body, so it is reported here and
  // the handler can still refuse it.
  if (!t.response_reported && !t.report_response()) return fail(Kind::Handler, *t.handler_error);
  return {};
}

// ---- SHA-256 ---------------------------------------------------------------------------------------------

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

// The digest is started here and nowhere else, so one object serves one digest.
Sha256::Sha256() : state_(std::make_unique<State>()) { EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) { EVP_DigestUpdate(state_->ctx, data.data(), data.size()); }

// Finishing ends the digest: call it once, after the last update. Each byte becomes two lowercase
// digits, high half first, so 0xAF gives "af" and 32 bytes give 64 characters. The downloads
// compare this text exactly, so expected digests must be lowercase too.
std::string Sha256::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hex_digest();
}

}  // namespace brisquel::download
