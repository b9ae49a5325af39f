// Replay of a recorded request, as the inspector's page asks for it. Replaying changes state in
// the local service, so only the inspector's own page may trigger it: besides the Host guard, the
// request must carry a JSON content type (which no form can send, and which makes a browser ask
// first before a cross-origin fetch, a question the inspector never answers yes to), and an
// Origin, when there is one, must be the inspector's own.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/env.hpp"
#include "base/go_text.hpp"
#include "client/http_mode.hpp"
#include "client/http_replay.hpp"
#include "client/inspector.hpp"
#include "net/http_server.hpp"
#include "net/http_tokens.hpp"

namespace vantro::client {
namespace {

using net::HTTPServerRequest;
using net::HTTPServerResponse;

// Returns the value of the first header whose name matches in any letter case. A missing header
// gives an empty view, which the callers treat like an empty value.
std::string_view headerValue(const HTTPServerRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (base::EqualFold(key, name)) return value;
  }
  return {};
}

// Only the media type counts: everything from the first ';' on is cut off and spaces are trimmed.
// "Application/JSON; charset=utf-8" passes, while "text/plain" or a missing header fails. With no
// ';', find gives npos and the whole value is kept.
bool isJSONContentType(std::string_view value) {
  const std::string media = base::TrimSpace(value.substr(0, value.find(';')));
  return base::EqualFold(media, "application/json");
}

// The page's own origin: the scheme it is served with and the Host the guard let through.
bool sameOrigin(std::string_view origin, std::string_view host) {
  constexpr std::string_view kScheme = "http://";
  return origin.size() > kScheme.size() &&
         base::EqualFold(origin.substr(0, kScheme.size()), kScheme) &&
         base::EqualFold(origin.substr(kScheme.size()), host);
}

HTTPServerResponse refuse(int status, std::string_view why) {
  return net::PlainTextResponse(status, fmt::format("inspector: {}", why));
}

// The path must start with '/' and may hold no byte at or below space, and no DEL. This keeps
// spaces, tabs and line breaks out of the request line that is sent upstream.
bool validPath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  for (unsigned char c : path) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The overrides of an edited replay: any of method, path, headers ([name, value] pairs) and body
// (Base64). An empty document or {} replays the request as recorded.
Status applyOverrides(std::string_view text, HTTPReplayRequest& request, bool& body_given) {
  // Cleared first, so an empty document or any failure leaves the caller believing no body was
  // given.
  body_given = false;
  if (base::TrimSpace(text).empty()) return Ok();
  // With exceptions turned off, malformed text gives a discarded value instead of throwing.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Fail("the body is not valid JSON");
  if (!doc.is_object()) return Fail("the body must be a JSON object");
  // Keys are applied in document order. An unknown or invalid key fails the whole document even
  // after earlier keys were applied, and the caller then drops the whole replay.
  for (const auto& [key, value] : doc.items()) {
    if (key == "method") {
      if (!value.is_string() || !net::IsHTTPToken(value.get<std::string>())) {
        return Fail("method must be an HTTP token");
      }
      request.method = value.get<std::string>();
    } else if (key == "path") {
      if (!value.is_string() || !validPath(value.get<std::string>())) {
        return Fail("path must start with / and hold no spaces or control characters");
      }
      request.path = value.get<std::string>();
    } else if (key == "headers") {
      // A given header list replaces the recorded one outright rather than merging with it, so an
      // empty array sends no headers at all.
      if (!value.is_array()) return Fail("headers must be a list of [name, value] pairs");
      protocol::HeaderFields headers;
      for (const auto& pair : value) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
          return Fail("headers must be a list of [name, value] pairs");
        }
        const auto name = pair[0].get<std::string>();
        const auto field = pair[1].get<std::string>();
        if (!net::IsHTTPToken(name)) return Failf("header name {} is not valid", base::Quote(name));
        if (!net::IsHTTPFieldValue(field)) {
          return Failf("the value of header {} is not valid", base::Quote(name));
        }
        headers.emplace_back(name, field);
      }
      request.headers = std::move(headers);
    } else if (key == "body") {
      if (!value.is_string()) return Fail("body must be Base64 text");
      auto bytes = base::Base64Decode(value.get<std::string>());
      if (!bytes) return Fail("body must be Base64 text");
      // A body given here replaces the recorded one and sets body_given. That is what allows
      // replaying a request whose captured body was cut.
      request.body.assign(bytes->begin(), bytes->end());
      body_given = true;
    } else {
      return Failf("unknown field {}", base::Quote(key));
    }
  }
  return Ok();
}

}  // namespace

// Checks come in a fixed order: method (405), content type (415), origin (403), entry lookup
// (404), overrides (400), then whether the entry can be replayed (409/410). The request is only
// recorded and sent once all of them pass.
boost::asio::awaitable<HTTPServerResponse> Inspector::handleReplay(const HTTPServerRequest& request,
                                                                   std::string_view id_text) {
  if (request.method != "POST") {
    auto reply = refuse(405, "replay takes POST");
    reply.headers.emplace_back("Allow", "POST");
    co_return reply;
  }
  if (!isJSONContentType(headerValue(request, "Content-Type"))) {
    co_return refuse(415, "replay needs Content-Type: application/json");
  }
  const std::string_view origin = headerValue(request, "Origin");
  if (!origin.empty() && !sameOrigin(origin, request.host)) {
    co_return refuse(403, "replay from another origin refused");
  }
  const auto id = parseEntryID(id_text);
  // A malformed ID and an unknown or already overwritten one both answer 404.
  auto found = id ? getForReplay(*id) : std::nullopt;
  if (!found) co_return net::NotFoundResponse();
  auto& [entry, source] = *found;

  HTTPReplayRequest replay{.method = entry.Method,
                           .path = entry.Path,
                           .headers = entry.RequestHeaders,
                           .body = entry.RequestBody};
  bool body_given = false;
  if (auto ok = applyOverrides(request.body, replay, body_given); !ok) {
    co_return refuse(400, fmt::format("bad replay request: {}", ok.error().message()));
  }
  // These run after the overrides are parsed, so a malformed body answers 400 even for an entry
  // that could never be replayed.
  if (!source) co_return refuse(409, "this request cannot be replayed");
  if (entry.Status == 0) co_return refuse(409, "the request is still in progress");
  if (entry.RequestBodyCut && !body_given) {
    co_return refuse(409,
                     "the request body was cut at 64 KiB when it was captured; replaying it "
                     "would send less than the visitor sent");
  }
  if (source->proxy.expired()) {
    co_return refuse(410, "the tunnel that received this request has ended");
  }

  // The new entry keeps at most kBodyCaptureLimit bytes of what is actually sent, and is flagged
  // cut when the body is longer. For example, a body one byte over the limit is recorded without
  // its last byte, with the cut flag set.
  const std::string captured = replay.body.substr(0, kBodyCaptureLimit);
  // Recorded with an empty remote address, since the replay comes from the inspector itself rather
  // than from a visitor.
  const std::int64_t replay_id =
      recordStartForTunnel(entry.TunnelName, replay.method, replay.path, "", replay.headers,
                           captured, replay.body.size() > captured.size());
  {
    // findLocked returns null if newer recordings have already pushed the entry out of the ring,
    // and marking is then skipped. Storing the source lets the replay itself be replayed.
    std::unique_lock lock(mu);
    if (Stored* stored = findLocked(replay_id)) {
      stored->entry.ReplayOf = entry.ID;
      stored->replaySource = source;
    }
  }
  const auto started = std::chrono::system_clock::now();
  // While serving, the replay uses replays_, which Close cancels; otherwise it uses a background
  // context. The lock is released before the long await below.
  std::shared_ptr<base::Context> cancel;
  {
    std::lock_guard lock(serve_mu_);
    cancel = replays_ ? replays_ : base::Context::Background();
  }
  auto result = co_await ReplayHTTP(*source, std::move(replay), std::move(cancel));
  // A replay that fails to run is finished with status 0 and the error text, and its duration is
  // measured from `started`.
  if (!result) {
    recordFinish(replay_id, 0, {}, "", false, result.error().message(), started);
  } else {
    recordFinish(replay_id, result->status, result->headers, result->body, result->bodyCut,
                 result->error, started);
  }
  // Read back from the ring: 100 newer entries during the upstream wait can evict it, which
  // answers 500.
  const auto recorded = get(replay_id);
  if (!recorded) co_return refuse(500, "the replay left the list before it finished");
  co_return inspectorJSONResponse(InspectorEntryJSON(*recorded));
}

}  // namespace vantro::client
