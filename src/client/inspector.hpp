// The request inspector: the last 100 HTTP requests that went through the proxy, kept in memory,
// and a small local web application (one page and a JSON API) that shows them. One inspector may
// be shared by several clients; recording works whether or not the web application is serving.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "client/http_recorder.hpp"
#include "protocol/http_start_documents.hpp"

namespace vantro::net {
class HTTPServer;
struct HTTPServerRequest;
struct HTTPServerResponse;
}  // namespace vantro::net

namespace vantro::client {

struct InspectorEntry {
  std::int64_t ID = 0;
  std::string TunnelName;
  std::string Method;
  std::string Path;
  protocol::HeaderFields RequestHeaders;  // null in JSON when empty
  std::string RequestBody;                // at most 64 KiB
  bool RequestBodyCut = false;
  int Status = 0;  // 0 while in progress
  protocol::HeaderFields ResponseHeaders;
  std::string ResponseBody;
  bool ResponseBodyCut = false;
  std::chrono::system_clock::time_point StartedAt;
  std::int64_t DurationMicros = 0;
  std::string RemoteAddr;
  std::string Error;
  // Added after the fields above, each only when set.
  std::int64_t ReplayOf = 0;                        // the entry this one replayed
  std::vector<WebSocketMessage> WebSocketMessages;  // an upgraded connection's first messages
};

nlohmann::ordered_json WebSocketMessageJSON(const WebSocketMessage& message);
// The entry's JSON form, keys in their fixed order; empty optional values left out.
nlohmann::ordered_json InspectorEntryJSON(const InspectorEntry& entry);

// Whether a request's Host header names this machine: "localhost" or an IP literal (with or
// without port and brackets). Any other name may be a rebinding attacker's.
bool inspectorHostAllowed(std::string_view host);

class Inspector : public HTTPRecorder {
 public:
  static constexpr std::size_t kRingSize = 100;
  enum class Bodies { Keep, Drop };

  Inspector();
  ~Inspector() override;
  Inspector(const Inspector&) = delete;
  Inspector& operator=(const Inspector&) = delete;

  // Starts the web application at a listen address and returns the address bound ("127.0.0.1:4040",
  // "[::]:5555"). Once serving, later calls return that address and do nothing else. Errors read
  // "inspector listen <address>: <cause>".
  Result<std::string> Serve(std::string_view address);
  // Stops the web application and closes its connections; safe to call again.
  Status Close();

  std::int64_t recordStartForTunnel(const std::string& tunnel, const std::string& method,
                                    const std::string& path, const std::string& remote_ip,
                                    const protocol::HeaderFields& headers, const std::string& body,
                                    bool body_cut) override;
  void patchRequestBody(std::int64_t id, const std::string& body, bool cut) override;
  void recordFinish(std::int64_t id, int status, const protocol::HeaderFields& headers,
                    const std::string& body, bool body_cut, const std::string& error_text,
                    std::chrono::system_clock::time_point started_at) override;
  void setReplaySource(std::int64_t id, std::shared_ptr<const HTTPReplaySource> source) override;
  void recordWebSocketMessage(std::int64_t id, WebSocketMessage message) override;

  // Copies of the entries, newest first; without their bodies (flags kept) and WebSocket
  // messages when asked.
  std::vector<InspectorEntry> snapshot(Bodies bodies = Bodies::Keep) const;
  // The entries, newest first and without bodies, that hold `needle` (any letter case) in their
  // method, path, status, header names or values, captured bodies or WebSocket messages.
  std::vector<InspectorEntry> snapshotMatching(std::string_view needle) const;
  std::optional<InspectorEntry> get(std::int64_t id) const;

  // The web application: host guard, security headers and routing to the handlers below.
  boost::asio::awaitable<net::HTTPServerResponse> handle(net::HTTPServerRequest request);

 private:
  net::HTTPServerResponse route(const net::HTTPServerRequest& request) const;
  // POST /api/entries/{id}/replay (inspector_replay.cpp).
  boost::asio::awaitable<net::HTTPServerResponse> handleReplay(
      const net::HTTPServerRequest& request, std::string_view id_text);
  net::HTTPServerResponse handleIndex(std::string_view path) const;
  net::HTTPServerResponse handleEntries(std::string_view target) const;
  net::HTTPServerResponse handleEntryDetail(std::string_view path) const;
  // An entry as kept, its bodies apart from the rest: the list, polled every two seconds,
  // copies everything but up to 13 MiB of bodies in one go.
  struct Stored {
    InspectorEntry entry;  // its RequestBody and ResponseBody stay empty
    std::string requestBody;
    std::string responseBody;
    std::shared_ptr<const HTTPReplaySource> replaySource;  // none: cannot be replayed
    std::vector<WebSocketMessage> messages;
    InspectorEntry copy(Bodies bodies) const;
    bool matches(std::string_view lower_needle) const;
  };
  // An entry and where it came from, copied under the lock.
  std::optional<std::pair<InspectorEntry, std::shared_ptr<const HTTPReplaySource>>> getForReplay(
      std::int64_t id) const;
  Stored* findLocked(std::int64_t id);

  mutable std::shared_mutex mu;  // guards ring, head and the entries
  std::array<std::optional<Stored>, kRingSize> ring;
  std::size_t head = 0;
  std::atomic<std::int64_t> nextID{0};

  std::mutex serve_mu_;  // guards server, addr and replays_
  // Cancelled by Close: replays under way give up, so Close does not wait for their upstream.
  std::shared_ptr<base::Context> replays_;
  std::unique_ptr<net::HTTPServer> server;
  std::string addr;
  const std::chrono::system_clock::time_point startedAt;
};

std::shared_ptr<Inspector> NewInspector();

// Shared by the inspector's handlers: a JSON reply that is never cached, and an entry ID as the
// paths carry it.
net::HTTPServerResponse inspectorJSONResponse(const nlohmann::ordered_json& document);
std::optional<std::int64_t> parseEntryID(std::string_view text);

// The embedded single-page application.
std::string_view InspectorPage();

}  // namespace vantro::client
