#include "client/inspector.hpp"

#include <charconv>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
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

constexpr std::string_view kEntriesPath = "/api/entries";
constexpr std::string_view kEntryPrefix = "/api/entries/";

ordered_json headerPairs(const protocol::HeaderFields& headers) {
  ordered_json list = ordered_json::array();
  for (const auto& [name, value] : headers) list.push_back(ordered_json::array({name, value}));
  return list;
}

HTTPServerResponse jsonResponse(const ordered_json& document) {
  return {.status = 200,
          .headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
          .body = base::DumpJSONHTMLSafe(document) + "\n",
          .file = std::nullopt};
}

// The path of a request target, without its query.
std::string_view pathOf(std::string_view target) {
  return target.substr(0, target.find('?'));
}

}  // namespace

ordered_json InspectorEntryJSON(const InspectorEntry& e) {
  ordered_json j;
  j["id"] = e.ID;
  if (!e.TunnelName.empty()) j["tunnel_name"] = e.TunnelName;
  j["method"] = e.Method;
  j["path"] = e.Path;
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
  std::lock_guard lock(serveMu);
  if (server) return addr;
  auto candidate = std::make_unique<net::HTTPServer>(
      [this](const HTTPServerRequest& request) { return handle(request); });
  auto bound = candidate->Listen(address);
  if (!bound) {
    return Wrap(fmt::format("inspector listen {}", address), bound.error());
  }
  server = std::move(candidate);
  addr = *bound;
  server->Serve([](const Error& error) { base::Logf("[INSPECTOR] serve ended: {}", error); });
  return addr;
}

Status Inspector::Close() {
  std::unique_ptr<net::HTTPServer> stopping;
  {
    std::lock_guard lock(serveMu);
    stopping = std::move(server);
  }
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
  std::unique_lock lock(mu);
  ring[head] = std::move(stored);
  head = (head + 1) % kRingSize;
  return id;
}

InspectorEntry Inspector::Stored::copy(Bodies bodies) const {
  InspectorEntry out = entry;
  if (bodies == Bodies::Keep) {
    out.RequestBody = requestBody;
    out.ResponseBody = responseBody;
  }
  return out;
}

Inspector::Stored* Inspector::findLocked(std::int64_t id) {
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

std::vector<InspectorEntry> Inspector::snapshot(Bodies bodies) const {
  std::vector<InspectorEntry> entries;
  entries.reserve(kRingSize);
  std::shared_lock lock(mu);
  for (std::size_t i = 1; i <= kRingSize; ++i) {
    const auto& slot = ring[(head + kRingSize - i) % kRingSize];
    if (!slot) break;
    entries.push_back(slot->copy(bodies));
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

// ---- web application ----------------------------------------------------------------------

HTTPServerResponse Inspector::handle(const HTTPServerRequest& request) const {
  if (!inspectorHostAllowed(request.host)) {
    return net::PlainTextResponse(403, "inspector: host not allowed");
  }
  const std::string_view path = pathOf(request.target);
  HTTPServerResponse reply = path == kEntriesPath             ? handleEntries()
                             : path.starts_with(kEntryPrefix) ? handleEntryDetail(path)
                                                              : handleIndex(path);
  // The page must never be framed by another site.
  reply.headers.emplace_back("X-Frame-Options", "DENY");
  reply.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
  return reply;
}

HTTPServerResponse Inspector::handleIndex(std::string_view path) const {
  if (path != "/") return net::NotFoundResponse();
  return {.status = 200,
          .headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}},
          .body = std::string(InspectorPage()),
          .file = std::nullopt};
}

HTTPServerResponse Inspector::handleEntries() const {
  ordered_json list = ordered_json::array();
  // The list stays small: bodies are fetched one entry at a time.
  for (const auto& entry : snapshot(Bodies::Drop)) list.push_back(InspectorEntryJSON(entry));
  ordered_json document;
  const std::size_t total = list.size();
  document["entries"] = std::move(list);
  // In UTC whatever the local zone: the "Z" says so.
  document["started_at"] = fmt::format(
      "{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(startedAt)));
  document["total"] = total;
  return jsonResponse(document);
}

HTTPServerResponse Inspector::handleEntryDetail(std::string_view path) const {
  std::string_view text = path.substr(kEntryPrefix.size());
  // A decimal number with an optional sign, as strconv.ParseInt reads it.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || text.front() == '+' || ec != std::errc() ||
      end != text.data() + text.size()) {
    return net::NotFoundResponse();
  }
  const auto entry = get(id);
  if (!entry) return net::NotFoundResponse();
  return jsonResponse(InspectorEntryJSON(*entry));
}

}  // namespace vantro::client
