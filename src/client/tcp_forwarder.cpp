// The edge announces a connection with "connect"; the client dials the local address, answers
// "connect_ack" or "connect_fail", and then bytes flow both ways as data frames on the slot the
// connection is pinned to, until one side ends it. A connection ended on the local side is
// reported to the edge exactly once.
#include "client/tcp_forwarder.hpp"

#include <mutex>
#include <utility>

#include <boost/asio/buffer.hpp>

#include "base/duration.hpp"
#include "base/io_runtime.hpp"
#include "base/logger.hpp"
#include "base/loop_group.hpp"
#include "base/spawn.hpp"
#include "client/client_metrics.hpp"
#include "client/frame_cache.hpp"
#include "client/health_monitor.hpp"
#include "client/slot.hpp"
#include "client/websocket_tap.hpp"
#include "net/tcp_dial.hpp"

namespace vantro::client {
namespace {

namespace asio = boost::asio;

}  // namespace

TcpForwarder::TcpForwarder(const Lifeline& life, std::shared_ptr<base::Context> ctx,
                           Timings timings, const std::shared_ptr<ClientMetrics>& metrics,
                           StreamCarrier& carrier, SessionControl& session,
                           const TunnelDirectory& tunnels, HealthMonitor& health,
                           UpgradeDialer& upgrades)
    : life_(life),
      ctx_(std::move(ctx)),
      timings_(timings),
      metrics_(metrics),
      carrier_(carrier),
      session_(session),
      tunnels_(tunnels),
      health_(health),
      upgrades_(upgrades) {}

// --- edge to local ---

void TcpForwarder::onConnectionEvent(std::string_view tunnel_id, std::string_view connection_id,
                                     std::string_view event) {
  if (event == "connect") {
    openConnection(tunnel_id, connection_id);
  } else if (event == "disconnect") {
    disconnected(connection_id);
  }
  // "connect_ack", "connect_fail" and unnamed codes are the client's own words: ignored.
}

void TcpForwarder::openConnection(std::string_view tunnel_id, std::string_view connection_id) {
  auto route = tunnels_.route(tunnel_id);
  if (!route) return;  // not ours: nothing is sent back

  // On the loop of the slot that announced it (this thread), like every frame it will carry.
  auto lc = std::make_shared<localConn>(std::string(tunnel_id), base::ThisIoLoop().get_executor());
  if (metrics_) {
    lc->metrics = metrics_;
    metrics_->connectionOpened();
  }
  lc->onClientEnd = ctx_->OnCancel([weak = std::weak_ptr<localConn>(lc)] {
    if (auto conn = weak.lock()) conn->close();
  });
  std::string id(connection_id);
  {
    std::unique_lock lock(mu_);
    // A reused ID replaces the older entry; that connection then finishes without a notice.
    connections_[id] = lc;
  }

  if (route->protocol == "http") {
    // A visitor's WebSocket upgrade on an HTTP tunnel: a raw connection to the upstream.
    if (!route->http) {
      sendConnectionEvent(tunnel_id, id, "connect_fail");
      disconnected(id);
      return;
    }
    upgrades_.dialUpgrade(std::string(tunnel_id), std::move(id), std::move(lc),
                          std::move(*route->http));
    return;
  }
  base::Spawn(lc->executor, "local dial",
              dialLocal(life_.watch(this), std::move(route->localAddr), std::string(tunnel_id),
                        std::move(id), lc, timings_));
}

void TcpForwarder::disconnected(std::string_view connection_id) {
  std::shared_ptr<localConn> lc;
  {
    std::shared_lock lock(mu_);
    auto it = connections_.find(connection_id);
    if (it != connections_.end()) lc = it->second;
  }
  if (!lc) {
    carrier_.releasePin(connection_id);
    return;
  }
  finish(lc, std::string(connection_id), false);
}

asio::awaitable<void> TcpForwarder::onData(std::string_view connection_id,
                                           std::span<const std::uint8_t> data, ReaderStall& stall) {
  std::shared_ptr<localConn> lc;
  {
    std::shared_lock lock(mu_);
    auto it = connections_.find(connection_id);
    if (it == connections_.end()) co_return;  // unknown or finished: dropped
    lc = it->second;
  }
  if (lc->tap) lc->tap->fromVisitor(data);
  if (lc->metrics) lc->metrics->bytesIn(data.size());
  localConn::Buffer bytes;
  if (base::LoopOf(lc->executor).get_executor().running_in_this_thread()) {
    // Usually written to the socket right here; what is queued is the one copy on the way in
    // (the frame buffer belongs to the slot's reader).
    if (lc->writeOrQueueNow(data, bytes)) co_return;
  } else {
    bytes.assign(data.begin(), data.end());
    if (lc->tryEnqueue(bytes)) co_return;
  }
  // A full queue holds this slot's reader (and so, through TCP, the edge) until the local
  // service reads again; one that reads nothing for the whole wait loses its connection, which
  // bounds how long it can hold up the other streams of the slot. Stalled connections on one
  // slot share the reader's budget, so together they cannot hold it for longer either.
  const auto wait = stall.allowance(timings_.LocalEnqueueWait);
  const bool queued = co_await lc->enqueue(std::move(bytes), wait);
  stall.waited();
  if (queued) co_return;
  if (!lc->isClosed() && wait == timings_.LocalEnqueueWait) {
    base::Logf("[FORWARD] connection {}: the local service read nothing for {}, closing it",
               connection_id, base::FormatDuration(wait));
  } else if (!lc->isClosed()) {
    base::Logf(
        "[FORWARD] connection {}: the local service reads nothing and its slot has "
        "waited for stalled connections long enough, closing it",
        connection_id);
  }
  finish(lc, std::string(connection_id), true);
}

// --- the connection's own task ---

asio::awaitable<void> TcpForwarder::dialLocal(std::weak_ptr<TcpForwarder> weak,
                                              std::string local_addr, std::string tunnel_id,
                                              std::string connection_id,
                                              std::shared_ptr<localConn> lc, Timings timings) {
  auto dialled = co_await net::DialTCP(local_addr, timings.LocalDialTimeout);
  Result<LocalStream> stream = std::unexpected(Error("not dialled"));
  if (dialled) {
    stream = LocalStream(std::move(*dialled));
  } else {
    stream = std::unexpected(std::move(dialled.error()));
  }
  co_await finishDial(std::move(weak), std::move(stream), local_addr, std::move(tunnel_id),
                      std::move(connection_id), std::move(lc));
}

asio::awaitable<void> TcpForwarder::finishDial(std::weak_ptr<TcpForwarder> weak,
                                               Result<LocalStream> dialled, std::string health_key,
                                               std::string tunnel_id, std::string connection_id,
                                               std::shared_ptr<localConn> lc) {
  auto self = weak.lock();
  if (!self) {
    lc->close();
    co_return;
  }
  if (!dialled) {
    // The dial error itself goes nowhere: the edge hears "connect_fail", the driver a
    // local-down notice.
    self->sendConnectionEvent(tunnel_id, connection_id, "connect_fail");
    self->disconnected(connection_id);
    self->health_.markDown(health_key);
    co_return;
  }
  self->health_.markUp(health_key);
  if (!lc->attach(std::move(*dialled))) co_return;
  self->sendConnectionEvent(tunnel_id, connection_id, "connect_ack");
  const Timings timings = self->timings_;
  self.reset();  // the read loop holds the client weakly
  co_await readLocal(std::move(weak), std::move(lc), std::move(tunnel_id), std::move(connection_id),
                     timings);
}

asio::awaitable<void> TcpForwarder::readLocal(std::weak_ptr<TcpForwarder> weak,
                                              std::shared_ptr<localConn> lc, std::string tunnel_id,
                                              std::string connection_id, Timings timings) {
  SlotPtr slot;  // the connection's pin, looked up again only once its slot has died
  // Reads go straight into the payload area of the next frame: the bytes are never copied on
  // this side.
  protocol::DataForwardReads reads(tunnel_id, connection_id, kSmallReadBytes,
                                   kLocalReadBufferBytes);
  for (;;) {
    if (!lc->attached()) break;
    // A streaming connection takes a kept buffer; a quiet one reads into a small fresh room.
    auto room = reads.Prepare(reads.Streaming() ? frame_cache::Take() : protocol::Frame{});
    if (!room) break;
    // A read, not a wait for readability: Asio then tries the socket before it asks the
    // reactor, and a wait would re-arm the descriptor with a system call every time.
    auto [ec, n] = co_await lc->readSome(asio::buffer(room->data(), room->size()));
    if (ec) break;  // end of stream included
    if (n == 0) continue;
    if (lc->tap) lc->tap->fromUpstream({room->data(), n});
    if (lc->metrics) lc->metrics->bytesOut(n);
    auto frame = reads.Finish(n);
    if (!frame) break;
    const SendOutcome sent =
        co_await sendData(weak, connection_id, slot, std::move(*frame), timings.LocalSendBudget);
    if (sent != SendOutcome::Queued) {
      if (sent == SendOutcome::TimedOut) {
        base::Logf("[FORWARD] connection {}: the edge took no data for {}, closing it",
                   connection_id, base::FormatDuration(timings.LocalSendBudget));
      }
      break;
    }
  }
  if (auto self = weak.lock()) {
    self->finish(lc, connection_id, true);
  } else {
    lc->close();
  }
}

// --- local to edge ---

asio::awaitable<TcpForwarder::SendOutcome> TcpForwarder::sendData(
    const std::weak_ptr<TcpForwarder>& weak, std::string_view connection_id, SlotPtr& slot,
    protocol::Frame frame, std::chrono::nanoseconds budget) {
  if (!slot || slot->dead.load(std::memory_order_acquire)) {
    auto self = weak.lock();
    if (!self || self->ctx_->Cancelled()) co_return SendOutcome::NoSlot;
    slot = self->carrier_.pickSlot(connection_id);
    if (!slot) co_return SendOutcome::NoSlot;
  }
  // Only this connection waits for room: TCP then pushes back on the local service, instead of
  // its bytes being dropped. The slot's end (or the client's) closes the queue and ends the wait.
  // (The client's end closes every slot's queues, so a cached slot needs no look at the client.)
  const bool queued = co_await slot->queueBinaryFor(std::move(frame), budget);
  if (queued) co_return SendOutcome::Queued;
  co_return slot->sendBinary.IsOpen() ? SendOutcome::TimedOut : SendOutcome::NoSlot;
}

bool TcpForwarder::sendConnectionEvent(std::string_view tunnel_id, std::string_view connection_id,
                                       std::string_view event) {
  const std::uint8_t code = protocol::EventCodeFromString(event);
  if (code == 0) return false;
  auto frame = protocol::EncodeBinaryConnectionEvent(tunnel_id, connection_id, code);
  if (!frame) return false;
  SlotPtr slot = carrier_.pickSlot(connection_id);
  if (!slot || ctx_->Cancelled()) return false;
  if (!slot->queueBinary(std::move(*frame))) return false;
  if (code == protocol::kEventDisconnect) carrier_.releasePin(connection_id);
  return true;
}

// --- the end of a connection ---

void TcpForwarder::finish(const std::shared_ptr<localConn>& lc, const std::string& connection_id,
                          bool notify) {
  if (!lc->claimFinish()) return;
  lc->close();
  bool registered = false;
  {
    std::unique_lock lock(mu_);
    auto it = connections_.find(connection_id);
    if (it != connections_.end() && it->second == lc) {
      connections_.erase(it);
      registered = true;
    }
  }
  if (!registered || !notify) {
    carrier_.releasePin(connection_id);
    return;
  }
  auto self = life_.keep(this);
  if (!self) return;  // the client is going away: its end closes the slots anyway
  // Waiting for room may take a while; the slot reader or local task that got here goes on.
  base::Spawn(lc->executor, "disconnect notice",
              [self = std::move(self), tunnel_id = lc->tunnelID,
               id = connection_id]() -> asio::awaitable<void> {
                const bool sent = co_await self->sendTerminalDisconnect(tunnel_id, id);
                if (!sent) self->carrier_.releasePin(id);
              });
}

asio::awaitable<bool> TcpForwarder::sendTerminalDisconnect(std::string tunnel_id,
                                                           std::string connection_id) {
  auto frame =
      protocol::EncodeBinaryConnectionEvent(tunnel_id, connection_id, protocol::kEventDisconnect);
  if (!frame) co_return false;
  SlotPtr slot = carrier_.pickSlot(connection_id);
  if (!slot) co_return false;
  // Cancelling the client closes the slot's queues, which ends this wait early.
  const bool queued =
      co_await slot->queueBinaryFor(std::move(*frame), timings_.TerminalDisconnectWait);
  if (queued) {
    carrier_.releasePin(connection_id);
    co_return true;
  }
  // A queue that is still open simply had no room for the whole wait: the slot is wedged.
  if (slot->sendBinary.IsOpen() && !carrier_.ending()) session_.forceReconnect();
  co_return false;
}

void TcpForwarder::closeAll() {
  ConnectionTable taken;
  {
    std::unique_lock lock(mu_);
    taken.swap(connections_);
  }
  for (auto& [id, lc] : taken) lc->close();
}

}  // namespace vantro::client
