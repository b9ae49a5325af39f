/*
 * Backs the request inspector. HTTPRecorder calls store entries in a fixed ring under a shared
 * mutex, with the newest overwriting the oldest. A local HTTP server answers with a page and a
 * JSON API that lists, searches and shows those entries and starts replays. Serve binds and starts
 * that server, and Close stops it and cancels replays. Every request first passes a local-host
 * check, and JSON goes out HTML-safe with caching off.
 */
#include "client/inspector.hpp"

#include <charconv>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/go_text.hpp"
#include "base/json_html.hpp"
#include "base/logger.hpp"
#include "base/time_format.hpp"
#include "net/http_server.hpp"
#include "net/local_host_guard.hpp"

namespace vantro::client {
namespace {

using net::HTTPServerRequest;
using net::HTTPServerResponse;
using nlohmann::ordered_json;

// The list endpoint; kEntryPrefix followed by an ID is one entry, and followed by an ID and
// /replay is a replay.
constexpr std::string_view kEntriesPath = "/api/entries";
constexpr std::string_view kEntryPrefix = "/api/entries/";

// Headers become [name, value] pairs in their order, so repeated names survive, as they would not
// in an object.
ordered_json headerPairs(const protocol::HeaderFields& headers) {
  ordered_json list = ordered_json::array();
  for (const auto& [name, value] : headers) list.push_back(ordered_json::array({name, value}));
  return list;
}

}  // namespace

// no-store keeps browsers from showing stale entries; the trailing newline ends the document.
HTTPServerResponse inspectorJSONResponse(const ordered_json& document) {
  return {.status = 200,
          .headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
          .body = base::DumpJSONHTMLSafe(document) + "\n",
          .file = std::nullopt};
}

namespace {

// The text of a preview when it is UTF-8, a character cut at its end left out; none otherwise.
std::optional<std::string> textPreview(std::string_view bytes) {
  // Walks whole characters: the lead byte gives the length, 1 to 4, and each byte after it must be
  // a continuation byte (10xxxxxx).
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    const std::size_t n = c < 0x80           ? 1
                          : (c >> 5) == 0x6  ? 2
                          : (c >> 4) == 0xe  ? 3
                          : (c >> 3) == 0x1e ? 4
                                             : 0;
    // Leads 0xC0 and 0xC1 could only start an overlong form, so they count as not UTF-8.
    if (n == 0 || (n == 2 && c < 0xc2)) return std::nullopt;
    // A character cut by the end stops the walk without failing: "h" followed by a lone 0xC3 lead
    // yields "h".
    if (i + n > bytes.size()) break;  // cut by the preview's limit
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xc0) != 0x80) return std::nullopt;
    }
    i += n;
  }
  return std::string(bytes.substr(0, i));
}

// The path of a request target, without its query.
std::string_view pathOf(std::string_view target) {
  // With no '?', find gives npos and substr keeps the whole target.
  return target.substr(0, target.find('?'));
}

}  // namespace

ordered_json WebSocketMessageJSON(const WebSocketMessage& m) {
  ordered_json j;
  // "in" is visitor to upstream, "out" the reverse.
  j["direction"] = m.fromVisitor ? "in" : "out";
  j["time"] = base::FormatRFC3339Nano(m.at);
  j["opcode"] = m.opcode;
  j["size"] = m.size;
  // Text frames show their text; binary, control and compressed payloads a hex preview.
  const auto text = m.opcode == 1 && !m.compressed ? textPreview(m.preview) : std::nullopt;
  if (text) {
    j["text"] = *text;
  } else {
    j["hex"] = base::HexEncode(m.preview);
  }
  if (m.previewCut) j["preview_truncated"] = true;
  if (m.compressed) j["compressed"] = true;
  return j;
}

ordered_json InspectorEntryJSON(const InspectorEntry& e) {
  ordered_json j;
  j["id"] = e.ID;
  if (!e.TunnelName.empty()) j["tunnel_name"] = e.TunnelName;
  j["method"] = e.Method;
  j["path"] = e.Path;
  // Null rather than an empty list when a request had no headers; response headers are left out
  // instead.
  j["request_headers"] =
      e.RequestHeaders.empty() ? ordered_json(nullptr) : headerPairs(e.RequestHeaders);
  if (!e.RequestBody.empty()) j["request_body"] = base::Base64Encode(e.RequestBody);
  if (e.RequestBodyCut) j["request_body_truncated"] = true;
  j["status"] = e.Status;
  if (!e.ResponseHeaders.empty()) j["response_headers"] = headerPairs(e.ResponseHeaders);
  if (!e.ResponseBody.empty()) j["response_body"] = base::Base64Encode(e.ResponseBody);
  if (e.ResponseBodyCut) j["response_body_truncated"] = true;
  j["started_at"] = base::FormatRFC3339Nano(e.StartedAt);
  j["duration_micros"] = e.DurationMicros;
  if (!e.RemoteAddr.empty()) j["remote_addr"] = e.RemoteAddr;
  if (!e.Error.empty()) j["error"] = e.Error;
  // Zero means the entry is not a replay.
  if (e.ReplayOf != 0) j["replay_of"] = e.ReplayOf;
  if (!e.WebSocketMessages.empty()) {
    ordered_json messages = ordered_json::array();
    for (const auto& m : e.WebSocketMessages) messages.push_back(WebSocketMessageJSON(m));
    j["websocket_messages"] = std::move(messages);
  }
  return j;
}

bool inspectorHostAllowed(std::string_view host_header) {
  return net::LocalHostAllowed(host_header);
}

Inspector::Inspector() : startedAt(std::chrono::system_clock::now()) {}

Inspector::~Inspector() {
  (void)Close();
}

std::shared_ptr<Inspector> NewInspector() {
  return std::make_shared<Inspector>();
}

Result<std::string> Inspector::Serve(std::string_view address) {
  std::lock_guard lock(serve_mu_);
  // A second Serve returns the address already bound instead of listening again.
  if (server) return addr;
  auto candidate = std::make_unique<net::HTTPServer>(
      net::HTTPServer::AsyncHandler(
          [this](HTTPServerRequest request) { return handle(std::move(request)); }),
      net::HTTPServerTimings{});
  // The server is only kept once Listen succeeds, so a failed bind leaves the inspector as it was
  // and a later Serve can retry.
  auto bound = candidate->Listen(address);
  if (!bound) {
    return Wrap(fmt::format("inspector listen {}", address), bound.error());
  }
  server = std::move(candidate);
  addr = *bound;
  // A fresh context per successful Serve; Close cancels it.
  replays_ = base::Context::WithCancel(nullptr);
  server->Serve([](const Error& error) { base::Logf("[INSPECTOR] serve ended: {}", error); });
  return addr;
}

Status Inspector::Close() {
  // Moved out under the lock and stopped after the lock is released, so a later Serve sees no
  // server and stopping never runs while serve_mu_ is held.
  std::unique_ptr<net::HTTPServer> stopping;
  std::shared_ptr<base::Context> replaying;
  {
    std::lock_guard lock(serve_mu_);
    stopping = std::move(server);
    replaying = replays_;
  }
  if (replaying) replaying->Cancel();
  if (stopping) stopping->Close();
  return Ok();
}

// ---- recording ----------------------------------------------------------------------------

std::int64_t Inspector::recordStartForTunnel(const std::string& tunnel, const std::string& method,
                                             const std::string& path, const std::string& remote_ip,
                                             const protocol::HeaderFields& headers,
                                             const std::string& body, bool body_cut) {
  Stored stored;
  InspectorEntry& entry = stored.entry;
  // IDs start at 1 and only grow, which leaves 0 free to mean "not recorded".
  entry.ID = nextID.fetch_add(1) + 1;
  entry.TunnelName = tunnel;
  entry.Method = method;
  entry.Path = path;
  entry.RequestHeaders = headers;
  entry.RequestBodyCut = body_cut;
  entry.StartedAt = std::chrono::system_clock::now();
  entry.RemoteAddr = remote_ip;
  stored.requestBody = body;
  const std::int64_t id = entry.ID;
  // The entry is built before the lock is taken, keeping the exclusive section to the ring write.
  std::unique_lock lock(mu);
  // The slot at head is the oldest or empty, so a full ring drops its oldest entry here.
  ring[head] = std::move(stored);
  head = (head + 1) % kRingSize;
  return id;
}

InspectorEntry Inspector::Stored::copy(Bodies bodies) const {
  InspectorEntry out = entry;
  // Drop leaves bodies and messages out, which keeps list copies small.
  if (bodies == Bodies::Keep) {
    out.RequestBody = requestBody;
    out.ResponseBody = responseBody;
    out.WebSocketMessages = messages;
  }
  return out;
}

Inspector::Stored* Inspector::findLocked(std::int64_t id) {
  // A linear scan of the ring; an id whose entry was overwritten is not found, and the callers
  // then change nothing.
  for (auto& slot : ring) {
    if (slot && slot->entry.ID == id) return &*slot;
  }
  return nullptr;
}

void Inspector::patchRequestBody(std::int64_t id, const std::string& body, bool cut) {
  std::unique_lock lock(mu);
  if (Stored* stored = findLocked(id)) {
    stored->requestBody = body;
    stored->entry.RequestBodyCut = cut;
  }
}

void Inspector::recordFinish(std::int64_t id, int status, const protocol::HeaderFields& headers,
                             const std::string& body, bool body_cut, const std::string& error_text,
                             std::chrono::system_clock::time_point started_at) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  // Measured before locking, from the start time the caller passes, not from the entry's own
  // StartedAt.
  const auto elapsed = duration_cast<microseconds>(std::chrono::system_clock::now() - started_at);
  std::unique_lock lock(mu);
  if (Stored* stored = findLocked(id)) {
    InspectorEntry& entry = stored->entry;
    entry.Status = status;
    entry.ResponseHeaders = headers;
    entry.ResponseBodyCut = body_cut;
    entry.Error = error_text;
    entry.DurationMicros = elapsed.count();
    stored->responseBody = body;
  }
}

void Inspector::recordWebSocketMessage(std::int64_t id, WebSocketMessage message) {
  std::unique_lock lock(mu);
  if (Stored* stored = findLocked(id)) stored->messages.push_back(std::move(message));
}

void Inspector::setReplaySource(std::int64_t id, std::shared_ptr<const HTTPReplaySource> source) {
  std::unique_lock lock(mu);
  if (Stored* stored = findLocked(id)) stored->replaySource = std::move(source);
}

std::vector<InspectorEntry> Inspector::snapshot(Bodies bodies) const {
  std::vector<InspectorEntry> entries;
  entries.reserve(kRingSize);
  std::shared_lock lock(mu);
  // Goes from newest backward: i = 1 is the slot written last. The first empty slot means the ring
  // has never been full, so nothing older exists.
  for (std::size_t i = 1; i <= kRingSize; ++i) {
    const auto& slot = ring[(head + kRingSize - i) % kRingSize];
    if (!slot) break;
    entries.push_back(slot->copy(bodies));
  }
  return entries;
}

bool Inspector::Stored::matches(std::string_view needle) const {
  // Each field is lowercased here, and the needle arrives lowercased from snapshotMatching, so the
  // search ignores ASCII case.
  const auto has = [needle](std::string_view text) {
    return base::AsciiLower(text).find(needle) != std::string::npos;
  };
  // Status is matched as decimal text, so "404" finds entries by their status.
  if (has(entry.Method) || has(entry.Path) || has(std::to_string(entry.Status))) return true;
  for (const auto* headers : {&entry.RequestHeaders, &entry.ResponseHeaders}) {
    for (const auto& [name, value] : *headers) {
      if (has(name) || has(value)) return true;
    }
  }
  if (has(requestBody) || has(responseBody)) return true;
  for (const auto& message : messages) {
    if (has(message.preview)) return true;
  }
  return false;
}

std::vector<InspectorEntry> Inspector::snapshotMatching(std::string_view needle) const {
  const std::string lower = base::AsciiLower(needle);
  std::vector<InspectorEntry> entries;
  std::shared_lock lock(mu);
  for (std::size_t i = 1; i <= kRingSize; ++i) {
    const auto& slot = ring[(head + kRingSize - i) % kRingSize];
    if (!slot) break;
    if (slot->matches(lower)) entries.push_back(slot->copy(Bodies::Drop));
  }
  return entries;
}

std::optional<InspectorEntry> Inspector::get(std::int64_t id) const {
  std::shared_lock lock(mu);
  for (const auto& slot : ring) {
    if (slot && slot->entry.ID == id) return slot->copy(Bodies::Keep);
  }
  return std::nullopt;
}

std::optional<std::pair<InspectorEntry, std::shared_ptr<const HTTPReplaySource>>>
Inspector::getForReplay(std::int64_t id) const {
  std::shared_lock lock(mu);
  for (const auto& slot : ring) {
    if (slot && slot->entry.ID == id) {
      return std::make_pair(slot->copy(Bodies::Keep), slot->replaySource);
    }
  }
  return std::nullopt;
}

// ---- web application ----------------------------------------------------------------------

boost::asio::awaitable<HTTPServerResponse> Inspector::handle(HTTPServerRequest request) {
  HTTPServerResponse reply;
  // Checked before routing, so no handler sees a disallowed Host.
  if (!inspectorHostAllowed(request.host)) {
    co_return net::PlainTextResponse(403, "inspector: host not allowed");
  }
  const std::string_view path = pathOf(request.target);
  constexpr std::string_view kReplaySuffix = "/replay";
  // Replay is the only asynchronous route; "/api/entries/7/replay" gives the id "7", which
  // handleReplay then reads.
  if (path.starts_with(kEntryPrefix) && path.ends_with(kReplaySuffix)) {
    const std::string_view id =
        path.substr(kEntryPrefix.size(), path.size() - kEntryPrefix.size() - kReplaySuffix.size());
    reply = co_await handleReplay(request, id);
  } else {
    reply = route(request);
  }
  // The page must never be framed by another site.
  reply.headers.emplace_back("X-Frame-Options", "DENY");
  // Added to every routed reply after its handler has built it.
  reply.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
  co_return reply;
}

HTTPServerResponse Inspector::route(const HTTPServerRequest& request) const {
  const std::string_view path = pathOf(request.target);
  // Order matters: the exact list path is tested before the prefix it also starts with; anything
  // else goes to the index, which only serves "/".
  return path == kEntriesPath             ? handleEntries(request.target)
         : path.starts_with(kEntryPrefix) ? handleEntryDetail(path)
                                          : handleIndex(path);
}

HTTPServerResponse Inspector::handleIndex(std::string_view path) const {
  if (path != "/") return net::NotFoundResponse();
  return {.status = 200,
          .headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}},
          .body = std::string(InspectorPage()),
          .file = std::nullopt};
}

HTTPServerResponse Inspector::handleEntries(std::string_view target) const {
  // ?q= filters the list; a query that cannot be read filters nothing.
  std::string needle;
  if (auto url = boost::urls::parse_origin_form(target)) {
    // Only the first q counts, and its value is the decoded parameter.
    if (auto q = url->params().find("q"); q != url->params().end()) needle = (*q).value;
  }
  ordered_json list = ordered_json::array();
  // The list stays small: bodies are fetched one entry at a time.
  for (const auto& entry : needle.empty() ? snapshot(Bodies::Drop) : snapshotMatching(needle)) {
    list.push_back(InspectorEntryJSON(entry));
  }
  ordered_json document;
  // Counted after filtering, so total is the number of entries returned, not the number held.
  const std::size_t total = list.size();
  document["entries"] = std::move(list);
  // In UTC whatever the local zone: the "Z" says so.
  document["started_at"] = fmt::format(
      "{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(startedAt)));
  document["total"] = total;
  return inspectorJSONResponse(document);
}

std::optional<std::int64_t> parseEntryID(std::string_view text) {
  // A decimal number with an optional sign, as strconv.ParseInt reads it.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // Also rejects an empty id and any trailing text: "" and "12/x" both give none.
  if (text.empty() || text.front() == '+' || ec != std::errc() ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  return id;
}

HTTPServerResponse Inspector::handleEntryDetail(std::string_view path) const {
  // Everything after the prefix must be the ID, so "/api/entries/12" shows entry 12.
  const auto id = parseEntryID(path.substr(kEntryPrefix.size()));
  if (!id) return net::NotFoundResponse();
  const auto entry = get(*id);
  // An id that parses but whose entry has left the ring is a 404 as well.
  if (!entry) return net::NotFoundResponse();
  return inspectorJSONResponse(InspectorEntryJSON(*entry));
}

}  // namespace vantro::client
