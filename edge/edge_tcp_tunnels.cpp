/*
 * Runs the public side of TCP tunnels. Open binds a listener per tunnel on a strand of one loop of
 * the group, and AcceptLoop hands each accepted socket to StartVisitor, which asks `pick_slot_`
 * for a carrying slot; Launch then builds a VisitorConn on that slot's loop, and Adopt enters
 * Launch the same way. `mu_` guards `stopped_`, both tables and each listener's `Closed` flag,
 * while sockets and acceptors are closed outside it. HandleFrame decodes the client's frames and
 * reaches a visitor only through Find, which checks the carrying slot.
 */
#include "edge/edge_tcp_tunnels.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <optional>

#include "base/logger.hpp"
#include "base/loop_group.hpp"
#include "base/spawn.hpp"
#include "edge/edge_config.hpp"
#include "edge/edge_metrics.hpp"

namespace vantro::edge {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Awaited operations yield (error_code, result) instead of throwing, so accept and timer failures
// are handled in code.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The same connection as a socket of the loop that runs `executor`: a visitor lives on the loop
// of the slot that carries it, so that its frames never change threads.
std::optional<tcp::socket> OnLoopOf(tcp::socket socket, const asio::any_io_executor& executor) {
  // On the same loop the socket is returned as is; otherwise the descriptor leaves the old loop
  // and is assigned to a socket of the target loop, using the protocol read from the local
  // endpoint.
  asio::io_context& loop = base::LoopOf(executor);
  if (&base::LoopOf(socket.get_executor()) == &loop)
    return std::optional<tcp::socket>(std::move(socket));
  error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return std::nullopt;
  const auto fd = socket.release(ec);
  if (ec) return std::nullopt;
  tcp::socket moved(loop);
  moved.assign(protocol, fd, ec);
  // Once released, no socket owns the descriptor, so a failed assign must close it here or it
  // stays open.
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return std::optional<tcp::socket>(std::move(moved));
}

}  // namespace

// Shared by the tunnel table and its accept loop, so a listener removed from the table lives until
// its loop ends.
struct TcpTunnels::Listener {
  Listener(std::string tunnel_id, std::string client_id, asio::any_io_executor executor)
      : TunnelID(std::move(tunnel_id)), ClientID(std::move(client_id)), Acceptor(executor) {}

  const std::string TunnelID;
  const std::string ClientID;
  tcp::acceptor Acceptor;  // on its own strand
  // Touched only by the accept loop, which runs on the acceptor's strand, so no lock is needed.
  std::uint64_t Turn = 0;  // accept loop only
  // Launch reads this under `mu_`, so a visitor accepted just before CloseTunnel or Stop is not
  // added after the tunnel's visitors were closed.
  bool Closed = false;     // guarded by TcpTunnels::mu_
};

TcpTunnels::TcpTunnels(base::LoopGroup& loops, asio::ip::address host, VisitorTimings timings,
                       SlotPicker pick_slot)
    : loops_(loops), host_(std::move(host)), timings_(timings), pick_slot_(std::move(pick_slot)) {}

TcpTunnels::~TcpTunnels() = default;

Result<std::string> TcpTunnels::Open(const std::string& tunnel_id, const std::string& client_id) {
  auto listener =
      std::make_shared<Listener>(tunnel_id, client_id, asio::make_strand(loops_.next()));
  auto& acceptor = listener->Acceptor;
  // Port 0 lets the system choose; the real port is read back from the bound acceptor.
  const tcp::endpoint endpoint(host_, 0);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint bound;
  if (!ec) bound = acceptor.local_endpoint(ec);
  // The first failing step sets `ec` and every later step is skipped, so one message covers them
  // all.
  if (ec) return Failf("cannot open a public port on {}: {}", host_.to_string(), ec.message());
  {
    std::lock_guard lock(mu_);
    // Checked only after binding: the acceptor closes when `listener` goes out of scope.
    if (stopped_) return Fail("the edge is stopping");
    listeners_[tunnel_id] = listener;
  }
  // Started after the listener is in the table, so CloseTunnel can always find and close it.
  base::Spawn(acceptor.get_executor(), "edge TCP accept loop", AcceptLoop(listener));
  return JoinHostPort(bound.address().to_string(), bound.port());
}

asio::awaitable<void> TcpTunnels::AcceptLoop(std::shared_ptr<Listener> listener) {
  for (;;) {
    // Accepted on the listener's loop; StartVisitor moves it to its slot's.
    auto [ec, socket] = co_await listener->Acceptor.async_accept(kTuple);
    if (ec) {
      // Closing the acceptor aborts the pending accept, which ends the loop; any other error is
      // retried after a pause.
      if (ec == asio::error::operation_aborted || !listener->Acceptor.is_open()) break;
      base::Logf("[EDGE] tunnel {}: accept failed: {}", listener->TunnelID, ec.message());
      // Out of descriptors and the like: pause rather than spin.
      asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
      co_await pause.async_wait(kTuple);
      continue;
    }
    StartVisitor(*listener, std::move(socket));
  }
}

void TcpTunnels::StartVisitor(Listener& listener, tcp::socket socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Each accepted socket takes the next turn, whether or not a slot is found for it.
  auto slot = pick_slot_(listener.ClientID, listener.Turn++);
  if (!slot) return;  // nobody to carry it: the socket closes here
  Launch(listener.TunnelID, std::move(slot), std::move(socket), {}, {}, &listener);
}

std::shared_ptr<VisitorConn> TcpTunnels::Adopt(const std::string& tunnel_id,
                                               std::shared_ptr<ControlConn> slot,
                                               tcp::socket socket, std::string initial,
                                               std::string fail_reply) {
  return Launch(tunnel_id, std::move(slot), std::move(socket), std::move(initial),
                std::move(fail_reply), nullptr);
}

std::shared_ptr<VisitorConn> TcpTunnels::Launch(const std::string& tunnel_id,
                                                std::shared_ptr<ControlConn> slot,
                                                tcp::socket socket, std::string initial,
                                                std::string fail_reply, const Listener* listener) {
  auto moved = OnLoopOf(std::move(socket), slot->executor());
  if (!moved) return nullptr;
  // `next_id_` is atomic and shared by all tunnels, so ids such as "c1", "c2" never repeat.
  std::string id = "c" + std::to_string(++next_id_);
  auto visitor = std::make_shared<VisitorConn>(
      id, tunnel_id, std::move(slot), std::move(*moved), timings_,
      [this](const VisitorConn& v) { Forget(v); }, std::move(initial), std::move(fail_reply));
  {
    std::lock_guard lock(mu_);
    // The tunnel may have gone between the accept and now; its visitors were closed already.
    if (stopped_ || (listener && listener->Closed)) return nullptr;
    visitors_.emplace(std::move(id), visitor);
  }
  if (metrics) metrics->visitorConnection();
  // Started only once it is in the table, so the client's answers to its "connect" event already
  // find it.
  visitor->Start();
  return visitor;
}

void TcpTunnels::CloseTunnel(const std::string& tunnel_id) {
  std::shared_ptr<Listener> listener;
  std::vector<std::shared_ptr<VisitorConn>> visitors;
  {
    std::lock_guard lock(mu_);
    if (auto it = listeners_.find(tunnel_id); it != listeners_.end()) {
      listener = std::move(it->second);
      listeners_.erase(it);
      listener->Closed = true;
    }
    for (const auto& [id, v] : visitors_) {
      if (v->tunnel_id() == tunnel_id) visitors.push_back(v);
    }
  }
  if (listener) {
    // Closed on the acceptor's own strand, where the accept loop uses it; the lambda keeps the
    // listener alive until then.
    asio::post(listener->Acceptor.get_executor(), [listener] {
      error_code ignored;
      listener->Acceptor.close(ignored);
    });
  }
  // Outside the lock: Close calls the hook that runs Forget, which takes `mu_`, a non-recursive
  // mutex.
  for (const auto& v : visitors) v->Close();
}

void TcpTunnels::SlotEnded(std::uint64_t slot_id) {
  std::vector<std::shared_ptr<VisitorConn>> visitors;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, v] : visitors_) {
      if (v->slot_id() == slot_id) visitors.push_back(v);
    }
  }
  for (const auto& v : visitors) v->Close();
}

std::shared_ptr<VisitorConn> TcpTunnels::Find(std::string_view id, std::uint64_t slot_id) const {
  std::lock_guard lock(mu_);
  auto it = visitors_.find(id);
  // A connection answers only to the slot that carries it, so no other client can reach it.
  if (it == visitors_.end() || it->second->slot_id() != slot_id) return nullptr;
  return it->second;
}

void TcpTunnels::Forget(const VisitorConn& visitor) {
  // Declared before the lock, so it is destroyed after the lock is released: a last reference
  // never destroys a visitor under `mu_`.
  std::shared_ptr<VisitorConn> dropped;  // let go of outside the lock
  std::lock_guard lock(mu_);
  auto it = visitors_.find(visitor.id());
  // Removes only this very visitor; a second call for the same one finds nothing and returns.
  if (it == visitors_.end() || it->second.get() != &visitor) return;
  dropped = std::move(it->second);
  visitors_.erase(it);
}

asio::awaitable<void> TcpTunnels::HandleFrame(std::uint64_t slot_id, std::string_view frame) {
  const protocol::Bytes bytes = protocol::AsBytes(frame);
  // The first byte tells the frame type; empty frames and other types are ignored.
  if (bytes.empty()) co_return;
  if (bytes[0] == protocol::FrameDataForward) {
    auto data = protocol::DecodeBinaryDataForward(bytes);
    if (!data) co_return;
    auto visitor = Find(data->ConnectionID, slot_id);
    if (!visitor) co_return;
    // Deliver may wait up to the queue wait for room, holding up the slot's reader behind a slow
    // visitor.
    co_await visitor->Deliver(data->Payload);
    co_return;
  }
  if (bytes[0] != protocol::FrameConnectionEvent) co_return;
  auto event = protocol::DecodeBinaryConnectionEvent(bytes);
  if (!event) co_return;
  // Counted even when no connection of this slot matches.
  ++events_[event->Event];
  auto visitor = Find(event->ConnectionID, slot_id);
  if (!visitor) co_return;
  switch (event->Event) {
    case protocol::kEventDisconnect:
      visitor->ClientDisconnected();
      break;
    case protocol::kEventConnectFail:
      visitor->ClientFailed();
      break;
    default:
      // "connect_ack" needs nothing: the visitor's bytes flow from the start.
      break;
  }
}

std::uint64_t TcpTunnels::ReceivedEvents(std::uint8_t code) const {
  return events_[code].load();
}

std::size_t TcpTunnels::OpenVisitors() const {
  std::lock_guard lock(mu_);
  return visitors_.size();
}

std::size_t TcpTunnels::OpenVisitors(const std::string& tunnel_id) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [id, visitor] : visitors_) n += visitor->tunnel_id() == tunnel_id ? 1 : 0;
  return n;
}

void TcpTunnels::Stop() {
  std::vector<std::shared_ptr<Listener>> listeners;
  std::vector<std::shared_ptr<VisitorConn>> visitors;
  {
    std::lock_guard lock(mu_);
    // Set first, under the lock, so that Open and Launch refuse anything new from here on.
    stopped_ = true;
    for (auto& [id, l] : listeners_) {
      l->Closed = true;
      listeners.push_back(l);
    }
    for (const auto& [id, v] : visitors_) visitors.push_back(v);
  }
  for (const auto& l : listeners) {
    asio::post(l->Acceptor.get_executor(), [l] {
      error_code ignored;
      l->Acceptor.close(ignored);
    });
  }
  for (const auto& v : visitors) v->Close();
}

void TcpTunnels::Release() {
  // The tables are swapped out under the lock and destroyed at return, after it is released,
  // letting go of every listener and visitor.
  std::map<std::string, std::shared_ptr<Listener>> listeners;
  base::StringMap<std::shared_ptr<VisitorConn>> visitors;
  {
    std::lock_guard lock(mu_);
    listeners.swap(listeners_);
    visitors.swap(visitors_);
  }
}

}  // namespace vantro::edge
