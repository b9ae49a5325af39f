// Visitor TCP connections forwarded to the local service. The edge announces a connection with
// "connect"; the client dials the local address, answers "connect_ack" or "connect_fail", and
// then bytes flow both ways as data frames on the slot the connection is pinned to, until one
// side ends it. A connection ended on the local side is reported to the edge exactly once.
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/duration.hpp"
#include "base/logger.hpp"
#include "base/loop_group.hpp"
#include "base/spawn.hpp"
#include "client/client_async.hpp"
#include "client/frame_cache.hpp"
#include "client/local_conn.hpp"
#include "client/websocket_tap.hpp"
#include "net/tcp_dial.hpp"
#include "protocol/binary_frames.hpp"

namespace vantro::client {
namespace {

namespace asio = boost::asio;

}  // namespace

// --- edge to local ---

void TunnelClient::routeIncomingConnectionEvent(std::string_view tunnel_id,
                                                std::string_view connection_id,
                                                std::string_view event) {
  if (event == "connect") {
    handleNewConnection(tunnel_id, connection_id);
  } else if (event == "disconnect") {
    handleDisconnection(connection_id);
  }
  // "connect_ack", "connect_fail" and unnamed codes are the client's own words: ignored.
}

void TunnelClient::handleNewConnection(std::string_view tunnel_id, std::string_view connection_id) {
  std::string local_addr;
  std::string tunnel_protocol;
  std::optional<httpTunnelRuntime> runtime;
  {
    std::shared_lock lock(mutex);
    auto it = tunnels.find(std::string(tunnel_id));
    if (it == tunnels.end()) return;  // not ours: nothing is sent back
    local_addr = it->second.LocalAddr;
    tunnel_protocol = it->second.Protocol;
    runtime = it->second.HTTPRuntime;
  }

  // On the loop of the slot that announced it (this thread), like every frame it will carry.
  auto lc = std::make_shared<localConn>(std::string(tunnel_id), base::ThisIoLoop().get_executor());
  if (Metrics) {
    lc->metrics = Metrics;
    Metrics->connectionOpened();
  }
  lc->onClientEnd = ctx->OnCancel([weak = std::weak_ptr<localConn>(lc)] {
    if (auto conn = weak.lock()) conn->close();
  });
  std::string id(connection_id);
  {
    std::unique_lock lock(mutex);
    // A reused ID replaces the older entry; that connection then finishes without a notice.
    connections[id] = lc;
  }

  if (tunnel_protocol == "http") {
    // A visitor's WebSocket upgrade on an HTTP tunnel: a raw connection to the upstream.
    if (!runtime) {
      sendConnectionEvent(tunnel_id, id, "connect_fail");
      handleDisconnection(id);
      return;
    }
    if (Inspector) lc->tap = std::make_shared<WebSocketTap>(Inspector, InspectorTunnelName);
    base::Spawn(lc->executor, "local WebSocket dial",
                Async::dialWebSocketLocal(weak_from_this(), std::string(tunnel_id), std::move(id),
                                          lc, std::move(*runtime)));
    return;
  }
  base::Spawn(lc->executor, "local dial",
              Async::dialLocal(weak_from_this(), std::move(local_addr), std::string(tunnel_id),
                               std::move(id), lc));
}

void TunnelClient::handleDisconnection(std::string_view connection_id) {
  std::shared_ptr<localConn> lc;
  {
    std::shared_lock lock(mutex);
    auto it = connections.find(connection_id);
    if (it != connections.end()) lc = it->second;
  }
  if (!lc) {
    picker.release(connection_id);
    return;
  }
  finishLocalConnection(lc, std::string(connection_id), false);
}

asio::awaitable<void> TunnelClient::Async::routeIncomingData(std::shared_ptr<TunnelClient> client,
                                                             std::string_view connection_id,
                                                             std::span<const std::uint8_t> data) {
  std::shared_ptr<localConn> lc;
  {
    std::shared_lock lock(client->mutex);
    auto it = client->connections.find(connection_id);
    if (it == client->connections.end()) co_return;  // unknown or finished: dropped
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
  // bounds how long it can hold up the other streams of the slot.
  const bool queued = co_await lc->enqueue(std::move(bytes), client->timings.LocalEnqueueWait);
  if (queued) co_return;
  if (!lc->isClosed()) {
    base::Logf("[FORWARD] connection {}: the local service read nothing for {}, closing it",
               connection_id, base::FormatDuration(client->timings.LocalEnqueueWait));
  }
  client->finishLocalConnection(lc, std::string(connection_id), true);
}

// --- the connection's own task ---

asio::awaitable<void> TunnelClient::Async::dialLocal(std::weak_ptr<TunnelClient> weak,
                                                     std::string local_addr, std::string tunnel_id,
                                                     std::string connection_id,
                                                     std::shared_ptr<localConn> lc) {
  Timings timings;
  if (auto c = weak.lock()) timings = c->timings;
  auto dialled = co_await net::DialTCP(local_addr, timings.LocalDialTimeout);
  Result<LocalStream> stream = std::unexpected(Error("not dialled"));
  if (dialled) {
    stream = LocalStream(std::move(*dialled));
  } else {
    stream = std::unexpected(std::move(dialled.error()));
  }
  co_await finishLocalDial(std::move(weak), std::move(stream), local_addr, std::move(tunnel_id),
                           std::move(connection_id), std::move(lc));
}

asio::awaitable<void> TunnelClient::Async::finishLocalDial(
    std::weak_ptr<TunnelClient> weak, Result<LocalStream> dialled, std::string health_key,
    std::string tunnel_id, std::string connection_id, std::shared_ptr<localConn> lc) {
  auto c = weak.lock();
  if (!c) {
    lc->close();
    co_return;
  }
  if (!dialled) {
    // The dial error itself goes nowhere: the edge hears "connect_fail", the driver a
    // local-down notice.
    c->sendConnectionEvent(tunnel_id, connection_id, "connect_fail");
    c->handleDisconnection(connection_id);
    c->markLocalDown(health_key);
    co_return;
  }
  c->markLocalUp(health_key);
  if (!lc->attach(std::move(*dialled))) co_return;
  c->sendConnectionEvent(tunnel_id, connection_id, "connect_ack");
  c.reset();  // the read loop holds the client weakly
  co_await handleLocalConnection(std::move(weak), std::move(lc), std::move(tunnel_id),
                                 std::move(connection_id));
}

asio::awaitable<void> TunnelClient::Async::handleLocalConnection(std::weak_ptr<TunnelClient> weak,
                                                                 std::shared_ptr<localConn> lc,
                                                                 std::string tunnel_id,
                                                                 std::string connection_id) {
  SlotPtr slot;  // the connection's pin, looked up again only once its slot has died
  const Timings timings = timingsOf(weak);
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
    const SendOutcome sent = co_await sendDataForward(weak, connection_id, slot, std::move(*frame),
                                                      timings.LocalSendBudget);
    if (sent != SendOutcome::Queued) {
      if (sent == SendOutcome::TimedOut) {
        base::Logf("[FORWARD] connection {}: the edge took no data for {}, closing it",
                   connection_id, base::FormatDuration(timings.LocalSendBudget));
      }
      break;
    }
  }
  if (auto c = weak.lock()) {
    c->finishLocalConnection(lc, connection_id, true);
  } else {
    lc->close();
  }
}

// --- local to edge ---

Timings TunnelClient::Async::timingsOf(const std::weak_ptr<TunnelClient>& weak) {
  if (auto c = weak.lock()) return c->timings;
  return Timings{};
}

asio::awaitable<TunnelClient::Async::SendOutcome> TunnelClient::Async::sendDataForward(
    std::weak_ptr<TunnelClient> weak, std::string_view connection_id, SlotPtr& slot,
    protocol::Frame frame, std::chrono::nanoseconds budget) {
  if (!slot || slot->dead.load(std::memory_order_acquire)) {
    auto c = weak.lock();
    if (!c || c->ctx->Cancelled()) co_return SendOutcome::NoSlot;
    slot = c->pickSlot(connection_id);
    if (!slot) co_return SendOutcome::NoSlot;
  }
  // Only this connection waits for room: TCP then pushes back on the local service, instead of
  // its bytes being dropped. The slot's end (or the client's) closes the queue and ends the wait.
  // (The client's end closes every slot's queues, so a cached slot needs no look at the client.)
  const bool queued = co_await slot->queueBinaryFor(std::move(frame), budget);
  if (queued) co_return SendOutcome::Queued;
  co_return slot->sendBinary.IsOpen() ? SendOutcome::TimedOut : SendOutcome::NoSlot;
}

bool TunnelClient::sendConnectionEvent(std::string_view tunnel_id, std::string_view connection_id,
                                       std::string_view event) {
  const std::uint8_t code = protocol::EventCodeFromString(event);
  if (code == 0) return false;
  auto frame = protocol::EncodeBinaryConnectionEvent(tunnel_id, connection_id, code);
  if (!frame) return false;
  SlotPtr slot = pickSlot(connection_id);
  if (!slot || ctx->Cancelled()) return false;
  if (!slot->queueBinary(std::move(*frame))) return false;
  if (code == protocol::kEventDisconnect) picker.release(connection_id);
  return true;
}

// --- the end of a connection ---

void TunnelClient::finishLocalConnection(const std::shared_ptr<localConn>& lc,
                                         const std::string& connection_id, bool notify) {
  if (!lc->claimFinish()) return;
  lc->close();
  bool registered = false;
  {
    std::unique_lock lock(mutex);
    auto it = connections.find(connection_id);
    if (it != connections.end() && it->second == lc) {
      connections.erase(it);
      registered = true;
    }
  }
  if (!registered || !notify) {
    picker.release(connection_id);
    return;
  }
  // Waiting for room may take a while; the slot reader or local task that got here goes on.
  base::Spawn(lc->executor, "disconnect notice",
              [self = shared_from_this(), tunnel_id = lc->tunnelID,
               id = connection_id]() -> asio::awaitable<void> {
                const bool sent = co_await Async::sendTerminalDisconnect(self, tunnel_id, id);
                if (!sent) self->picker.release(id);
              });
}

asio::awaitable<bool> TunnelClient::Async::sendTerminalDisconnect(std::shared_ptr<TunnelClient> c,
                                                                  std::string tunnel_id,
                                                                  std::string connection_id) {
  auto frame =
      protocol::EncodeBinaryConnectionEvent(tunnel_id, connection_id, protocol::kEventDisconnect);
  if (!frame) co_return false;
  SlotPtr slot = c->pickSlot(connection_id);
  if (!slot) co_return false;
  // Cancelling the client closes the slot's queues, which ends this wait early.
  const bool queued =
      co_await slot->queueBinaryFor(std::move(*frame), c->timings.TerminalDisconnectWait);
  if (queued) {
    c->picker.release(connection_id);
    co_return true;
  }
  // A queue that is still open simply had no room for the whole wait: the slot is wedged.
  if (slot->sendBinary.IsOpen() && !c->shuttingDown.load(std::memory_order_acquire) &&
      !c->ctx->Cancelled()) {
    c->forceReconnect();
  }
  co_return false;
}

void TunnelClient::closeLocalConnections(ConnectionTable& table) {
  for (auto& [id, lc] : table) lc->close();
}

}  // namespace vantro::client
