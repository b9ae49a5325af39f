#include "net/http_fetch.hpp"

#include <curl/curl.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <mutex>

#include "base/go_text.hpp"
#include "net/http_tokens.hpp"
#include "net/upstream_http.hpp"

namespace vantro::net {
namespace {

constexpr long kMaxRedirects = 10;
// Upper bound of one wait for socket activity. Cancellation wakes the wait at once and libcurl
// shortens it for its own timers, so this only bounds a missed wake-up.
constexpr int kPollMillis = 1000;
// libcurl adds these unless told not to; Go's client sends none of them, and servers written
// for it should see the same request.
constexpr std::array<std::string_view, 3> kSuppressedDefaults = {"Accept", "Content-Type",
                                                                 "Expect"};

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A password in the URL must not reach logs through an error text.
std::string Redacted(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_password()) return url;
  boost::urls::url u(*parsed);
  u.set_password("xxxxx");
  return std::string(u.buffer());
}

Status GlobalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) return Failf("libcurl: {}", curl_easy_strerror(result));
  return Ok();
}

struct Transfer {
  const HTTPRequest* request = nullptr;
  CURL* easy = nullptr;
  HTTPResponse response;
  bool in_body = false;
  bool over_cap = false;
  bool cut = false;           // the body was cut at the cap on purpose
  bool sink_refused = false;  // the body sink ended the transfer
};

// Called once per header line of every response on the way (1xx, redirects, the final one).
std::size_t OnHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  std::string_view line(data, len);
  auto& headers = t->response.Headers;
  if (line.starts_with("HTTP/")) {
    // A new response begins; only the last one is kept.
    headers.clear();
    t->response.Body.clear();
    t->in_body = false;
    return len;
  }
  if (t->in_body) return len;  // trailers are not part of the head
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // Obsolete line folding continues the previous value.
    const std::string_view more = TrimBlanks(line);
    if (!headers.empty() && !more.empty()) headers.back().second.append(" ").append(more);
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;  // blank line or junk
  headers.emplace_back(std::string(line.substr(0, colon)),
                       std::string(TrimBlanks(line.substr(colon + 1))));
  return len;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  t->in_body = true;
  if (t->request->BodySink) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (t->request->BodySink(status, std::string_view(data, len))) return len;
    t->sink_refused = true;
    return 0;  // anything short of len aborts the transfer
  }
  const std::size_t room = t->request->MaxBodyBytes - t->response.Body.size();
  if (len > room) {
    if (t->request->CutBodyAtMax) {
      t->response.Body.append(data, room);
      t->cut = true;
    } else {
      t->over_cap = true;
    }
    return 0;
  }
  t->response.Body.append(data, len);
  return len;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Shared with the cancel callback, which may still be running when the request returns; the last
// owner cleans the handle up.
struct MultiHandle {
  CURLM* handle = curl_multi_init();
  ~MultiHandle() {
    if (handle != nullptr) curl_multi_cleanup(handle);
  }
};

// An easy handle must leave its multi handle before either is cleaned up.
struct Attachment {
  CURLM* multi;
  CURL* easy;
  ~Attachment() { curl_multi_remove_handle(multi, easy); }
};

}  // namespace

std::optional<std::string> HTTPResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (base::EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

Result<HTTPResponse> PerformHTTP(const HTTPRequest& request) {
  const std::string method = request.Method.empty() ? "GET" : request.Method;
  if (!IsHTTPToken(method)) {
    return Fail(fmt::format("net/http: invalid method {}", base::Quote(method)),
                ErrorKind::Invalid);
  }
  const std::string op =
      fmt::format("{} {}", URLErrorOp(method), base::Quote(Redacted(request.URL)));
  auto fail = [&op](std::string cause, ErrorKind kind = ErrorKind::Generic) {
    return Wrap(op, Error(std::move(cause), kind));
  };
  for (const auto& [name, value] : request.Headers) {
    if (!IsHTTPToken(name)) {
      return fail(fmt::format("net/http: invalid header field name {}", base::Quote(name)),
                  ErrorKind::Invalid);
    }
    if (!IsHTTPFieldValue(value)) {
      return fail(fmt::format("net/http: invalid header field value for {}", base::Quote(name)),
                  ErrorKind::Invalid);
    }
  }
  if (request.Cancel && request.Cancel->Cancelled()) {
    return Wrap(op, base::Context::CanceledError());
  }
  if (auto init = GlobalInit(); !init) return fail(init.error().message());

  const bool head = method == "HEAD";
  const bool sends_body =
      !head && (!request.Body.empty() || method == "POST" || method == "PUT" || method == "PATCH");
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto add_header = [&header_list](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)header_list.release();
    header_list.reset(next);
    return true;
  };
  bool headers_ok = true;
  for (const auto& [name, value] : request.Headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    headers_ok = headers_ok && add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  for (std::string_view name : kSuppressedDefaults) {
    const bool given =
        std::any_of(request.Headers.begin(), request.Headers.end(),
                    [name](const auto& field) { return base::EqualFold(field.first, name); });
    if (!given) headers_ok = headers_ok && add_header(std::string(name) + ":");
  }
  if (!headers_ok) return fail("libcurl: out of memory");

  // Everything the handle points at is declared before it, so it outlives the handle.
  Transfer transfer;
  transfer.request = &request;
  char error_text[CURL_ERROR_SIZE] = {};
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("libcurl: cannot create a transfer");
  CURL* h = easy.get();
  transfer.easy = h;
  CURLcode rc = CURLE_OK;
  auto set = [&rc, h](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_URL, request.URL.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, error_text);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, request.FollowRedirects ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.Timeout.count() > 0) {
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.Timeout.count()));
  }
  // Refuses an announced oversized body before any of it arrives; OnBody catches the rest.
  if (request.MaxBodyBytes > 0 && !request.CutBodyAtMax && !request.BodySink) {
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.MaxBodyBytes));
  }
  set(CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, &transfer);
  set(CURLOPT_HTTPHEADER, header_list.get());
  if (head) {
    set(CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    set(CURLOPT_POSTFIELDS, request.Body.data());
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
    if (method != "GET") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (rc != CURLE_OK) return fail(fmt::format("libcurl: {}", curl_easy_strerror(rc)));

  auto multi = std::make_shared<MultiHandle>();
  if (multi->handle == nullptr) return fail("libcurl: cannot create a transfer");
  if (curl_multi_add_handle(multi->handle, h) != CURLM_OK) {
    return fail("libcurl: cannot start the transfer");
  }
  Attachment attachment{multi->handle, h};
  base::Context::Subscription wake;
  if (request.Cancel) {
    wake = request.Cancel->OnCancel([multi] { curl_multi_wakeup(multi->handle); });
  }

  bool cancelled = false;
  int running = 1;
  CURLMcode mc = CURLM_OK;
  for (;;) {
    mc = curl_multi_perform(multi->handle, &running);
    if (mc != CURLM_OK || running == 0) break;
    if (request.Cancel && request.Cancel->Cancelled()) {
      cancelled = true;
      break;
    }
    mc = curl_multi_poll(multi->handle, nullptr, 0, kPollMillis, nullptr);
    if (mc != CURLM_OK) break;
  }
  if (cancelled) return Wrap(op, base::Context::CanceledError());
  if (mc != CURLM_OK) return fail(fmt::format("libcurl: {}", curl_multi_strerror(mc)));

  CURLcode result = CURLE_OK;
  bool done = false;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi->handle, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
      result = msg->data.result;
      done = true;
    }
  }
  if (!done) return fail("libcurl: transfer ended without a result");
  if (result != CURLE_OK && !transfer.cut) {
    if (transfer.sink_refused) return fail("response body refused", ErrorKind::Cancelled);
    if (request.Cancel && request.Cancel->Cancelled()) {
      return Wrap(op, base::Context::CanceledError());
    }
    if (transfer.over_cap || result == CURLE_FILESIZE_EXCEEDED) {
      return fail(fmt::format("response body larger than {} bytes", request.MaxBodyBytes));
    }
    std::string text = error_text[0] != '\0' ? std::string(TrimBlanks(error_text))
                                             : std::string(curl_easy_strerror(result));
    return fail(std::move(text),
                result == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Generic);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.Status = status;
  return std::move(transfer.response);
}

}  // namespace vantro::net
