/*
 * Keeps the table of visitor HTTP requests in flight and routes the client's response frames to
 * them. Begin gives each request an ID of a per-run prefix and a counter and stores it unless Stop
 * has run. HandleFrame decodes a start or chunk frame, looks the request up by ID and slot, and
 * queues the part, waiting at most queue_wait_. End, CloseTunnel, SlotEnded and Stop take entries
 * out under mu_; the last three call Abandon on them only after the lock is released. Release
 * empties the table and the turn counters without abandoning anything.
 */
#include "edge/edge_http_exchanges.hpp"

#include <fmt/format.h>

#include "base/random.hpp"
#include "protocol/binary_frames.hpp"

namespace vantro::edge {
namespace {

// The prefix is "hr_" plus random hex, or plus the steady clock's count in hex when no random
// value comes back.
std::string RunPrefix() {
  if (auto hex = base::RandomHex(4)) return "hr_" + *hex;
  // No random source: the start time still tells runs apart.
  return fmt::format("hr_{:x}", std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

HttpExchanges::HttpExchanges(std::chrono::steady_clock::duration queue_wait)
    : queue_wait_(queue_wait), prefix_(RunPrefix()) {}

std::shared_ptr<HttpExchange> HttpExchanges::Begin(const std::string& tunnel_id,
                                                   std::shared_ptr<ControlConn> slot,
                                                   const boost::asio::any_io_executor& executor) {
  // The counter is atomic and bumped before the lock, so IDs run prefix_1, prefix_2, and so on; an
  // exchange built after Stop is not stored and is never handed out.
  auto exchange = std::make_shared<HttpExchange>(fmt::format("{}_{}", prefix_, ++next_id_),
                                                 tunnel_id, std::move(slot), executor);
  std::lock_guard lock(mu_);
  if (stopped_) return nullptr;
  exchanges_.emplace(exchange->id(), exchange);
  return exchange;
}

void HttpExchanges::End(const HttpExchange& exchange) {
  // Declared before the guard, so it is destroyed after the guard unlocks.
  std::shared_ptr<HttpExchange> dropped;  // let go of outside the lock
  std::lock_guard lock(mu_);
  auto it = exchanges_.find(exchange.id());
  // Only the entry holding this very object is removed, so a second End for the same request
  // changes nothing.
  if (it == exchanges_.end() || it->second.get() != &exchange) return;
  dropped = std::move(it->second);
  exchanges_.erase(it);
}

std::uint64_t HttpExchanges::NextTurn(const std::string& tunnel_id) {
  std::lock_guard lock(mu_);
  // Post-increment: a tunnel's first visitor gets turn 0, the next one 1; the entry is created on
  // first use.
  return turns_[tunnel_id]++;
}

std::shared_ptr<HttpExchange> HttpExchanges::Find(std::string_view id,
                                                  std::uint64_t slot_id) const {
  std::lock_guard lock(mu_);
  auto it = exchanges_.find(id);
  // A known ID arriving on a different slot returns null, just like an unknown ID.
  if (it == exchanges_.end() || it->second->slot()->id() != slot_id) return nullptr;
  return it->second;
}

boost::asio::awaitable<void> HttpExchanges::HandleFrame(std::uint64_t slot_id,
                                                        std::string_view frame) {
  const protocol::Bytes bytes = protocol::AsBytes(frame);
  ResponsePart part;
  std::string_view id;
  // The first byte picks the frame kind; any other kind is ignored.
  if (bytes[0] == protocol::FrameHTTPResponseStart) {
    auto start = protocol::DecodeBinaryHTTPResponseStart(bytes);
    if (!start) co_return;
    id = start->RequestID;
    part.What = ResponsePart::Kind::Start;
    auto head = protocol::DecodeHTTPResponseStartDocument(protocol::AsText(start->JSONPayload));
    if (head) {
      part.Start = std::move(*head);
    } else {
      part.Start.Status = 502;  // the client's answer is unreadable: the visitor gets our page
    }
  } else if (bytes[0] == protocol::FrameHTTPResponseChunk) {
    auto chunk = protocol::DecodeBinaryHTTPChunk(bytes);
    if (!chunk) co_return;
    id = chunk->RequestID;
    part.Bytes.assign(chunk->Payload.begin(), chunk->Payload.end());
    part.Eof = chunk->Eof;
  } else {
    co_return;
  }
  auto exchange = Find(id, slot_id);
  if (!exchange) co_return;
  // OfferFor waits up to queue_wait_ for room in the request's queue, which holds 256 parts; false
  // means the part was not queued.
  const bool queued = co_await exchange->parts().OfferFor(std::move(part), queue_wait_);
  if (!queued) {
    // The visitor does not keep up (or is gone): only this request ends, never the slot.
    End(*exchange);
    // Closing the queue after End makes the visitor side's next receive return no part.
    exchange->parts().Close();
  }
}

template <class Pred>
void HttpExchanges::AbandonWhere(Pred pred) {
  std::vector<std::shared_ptr<HttpExchange>> hit;
  {
    std::lock_guard lock(mu_);
    for (auto it = exchanges_.begin(); it != exchanges_.end();) {
      if (pred(*it->second)) {
        // Entries are moved out under the lock and abandoned after it, so Abandon's queue work
        // never runs while mu_ is held.
        hit.push_back(std::move(it->second));
        it = exchanges_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& e : hit) e->Abandon();
}

void HttpExchanges::CloseTunnel(const std::string& tunnel_id) {
  {
    std::lock_guard lock(mu_);
    // Dropping the counter makes a later tunnel with the same ID start again at turn 0.
    turns_.erase(tunnel_id);
  }
  AbandonWhere([&](const HttpExchange& e) { return e.tunnel_id() == tunnel_id; });
}

void HttpExchanges::SlotEnded(std::uint64_t slot_id) {
  AbandonWhere([&](const HttpExchange& e) { return e.slot()->id() == slot_id; });
}

std::size_t HttpExchanges::InFlight() const {
  std::lock_guard lock(mu_);
  return exchanges_.size();
}

std::size_t HttpExchanges::InFlight(const std::string& tunnel_id) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [id, exchange] : exchanges_) n += exchange->tunnel_id() == tunnel_id ? 1 : 0;
  return n;
}

void HttpExchanges::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  // stopped_ is set first, so a Begin either stored its entry before this sweep or returns null.
  AbandonWhere([](const HttpExchange&) { return true; });
}

void HttpExchanges::Release() {
  // The old contents are swapped into this local, which is destroyed after the guard unlocks; the
  // requests are dropped without being abandoned.
  base::StringMap<std::shared_ptr<HttpExchange>> exchanges;
  std::lock_guard lock(mu_);
  exchanges.swap(exchanges_);
  turns_.clear();
}

}  // namespace vantro::edge
