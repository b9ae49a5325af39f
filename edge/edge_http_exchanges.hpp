// Visitor HTTP requests in flight on HTTP tunnels: the table from request ID to the request, and
// the routing of the client's response frames to it. A request answers only to the slot it was
// sent on, so no other client can inject into it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/string_hash.hpp"
#include "edge/edge_slot.hpp"
#include "protocol/http_start_documents.hpp"

namespace vantro::edge {

// One piece of the client's answer, in the order it came.
struct ResponsePart {
  enum class Kind : std::uint8_t { Start, Chunk, Gone };
  Kind What = Kind::Chunk;
  protocol::HTTPResponseStartPayload Start;  // Start; an undecodable head reads as 502
  std::vector<std::uint8_t> Bytes;           // Chunk
  bool Eof = false;                          // Chunk
};

class HttpExchange {
 public:
  // Frames the visitor side has not taken yet; beyond this the client is ahead of the visitor.
  static constexpr std::size_t kQueueCapacity = 256;

  HttpExchange(std::string id, std::string tunnel_id, std::shared_ptr<ControlConn> slot,
               const boost::asio::any_io_executor& executor)
      : id_(std::move(id)),
        tunnel_id_(std::move(tunnel_id)),
        slot_(std::move(slot)),
        parts_(executor, kQueueCapacity) {}

  const std::string& id() const { return id_; }
  const std::string& tunnel_id() const { return tunnel_id_; }
  const std::shared_ptr<ControlConn>& slot() const { return slot_; }
  base::BoundedChannel<ResponsePart>& parts() { return parts_; }

  // The tunnel or slot went away: a Gone part follows whatever is queued, or, with the queue
  // full, the queue closes. Either way the visitor side learns of it.
  void Abandon() {
    ResponsePart gone;
    gone.What = ResponsePart::Kind::Gone;
    if (!parts_.TryOffer(std::move(gone))) parts_.Close();
  }

 private:
  const std::string id_;
  const std::string tunnel_id_;
  const std::shared_ptr<ControlConn> slot_;
  base::BoundedChannel<ResponsePart> parts_;
};

class HttpExchanges {
 public:
  // `queue_wait`: how long the slot's reader waits for room in a request's queue before ending
  // that request.
  explicit HttpExchanges(std::chrono::steady_clock::duration queue_wait);

  // Registers a new request with an ID unique to this edge (and unlike any an earlier run of the
  // edge gave out, so that a client that outlived a restart cannot mix them up). Null once
  // stopped. The request's queue runs on `executor`.
  std::shared_ptr<HttpExchange> Begin(const std::string& tunnel_id,
                                      std::shared_ptr<ControlConn> slot,
                                      const boost::asio::any_io_executor& executor);
  // Forgets a request; frames still coming for it are dropped.
  void End(const HttpExchange& exchange);
  // Round robin over a tunnel's slots: the turn of its next visitor.
  std::uint64_t NextTurn(const std::string& tunnel_id);

  // A response-start or response-chunk frame from a client, on the slot's reader.
  boost::asio::awaitable<void> HandleFrame(std::uint64_t slot_id, std::string_view frame);

  void CloseTunnel(const std::string& tunnel_id);
  void SlotEnded(std::uint64_t slot_id);
  std::size_t InFlight() const;
  std::size_t InFlight(const std::string& tunnel_id) const;

  // Abandons every request; Begin fails from now on.
  void Stop();
  // Once the I/O threads are gone: lets go of every request.
  void Release();

 private:
  std::shared_ptr<HttpExchange> Find(std::string_view id, std::uint64_t slot_id) const;
  template <class Pred>
  void AbandonWhere(Pred pred);

  const std::chrono::steady_clock::duration queue_wait_;
  const std::string prefix_;  // random per run of the edge
  std::atomic<std::uint64_t> next_id_{0};

  mutable std::mutex mu_;
  bool stopped_ = false;                                      // guarded by mu_
  std::map<std::string, std::uint64_t> turns_;                // guarded by mu_; by tunnel id
  base::StringMap<std::shared_ptr<HttpExchange>> exchanges_;  // guarded by mu_; by request id
};

}  // namespace vantro::edge
