// The visitor side of TCP tunnels: one public listener per tunnel, the table of live visitor
// connections, and the routing of the client's data frames and connection events to them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/error.hpp"
#include "base/loop_group.hpp"
#include "base/string_hash.hpp"
#include "edge/edge_slot.hpp"
#include "edge/edge_visitor_conn.hpp"

namespace vantro::edge {

class EdgeMetrics;

class TcpTunnels {
 public:
  // The slot that carries a new visitor of the client's tunnel: `turn` counts the tunnel's
  // visitors, for round robin. Null when the client has no live slot.
  using SlotPicker =
      std::function<std::shared_ptr<ControlConn>(const std::string& client_id, std::uint64_t turn)>;

  // Counts the visitors when set (before the first tunnel opens); outlives this.
  EdgeMetrics* metrics = nullptr;

  // Listeners bind to `host` with a system-chosen port.
  TcpTunnels(base::LoopGroup& loops, boost::asio::ip::address host, VisitorTimings timings,
             SlotPicker pick_slot);
  ~TcpTunnels();
  TcpTunnels(const TcpTunnels&) = delete;
  TcpTunnels& operator=(const TcpTunnels&) = delete;

  // Opens the tunnel's public listener; its "host:port".
  Result<std::string> Open(const std::string& tunnel_id, const std::string& client_id);
  // Carries a connection accepted on the main listener like a visitor of a TCP tunnel: a
  // visitor's WebSocket upgrade on an HTTP tunnel. See VisitorConn for `initial` and
  // `fail_reply`. `socket` moves to the slot's loop. Null once stopped.
  std::shared_ptr<VisitorConn> Adopt(const std::string& tunnel_id,
                                     std::shared_ptr<ControlConn> slot,
                                     boost::asio::ip::tcp::socket socket, std::string initial,
                                     std::string fail_reply);
  // Closes the tunnel's listener, if it has one, and ends its visitors (the client hears
  // "disconnect" for each).
  void CloseTunnel(const std::string& tunnel_id);
  // Closes the visitors carried by a slot that has ended.
  void SlotEnded(std::uint64_t slot_id);

  // A data-forward or connection-event frame from a client, on the slot's reader. Frames that do
  // not decode, or name a connection that is not carried by this slot, are dropped.
  boost::asio::awaitable<void> HandleFrame(std::uint64_t slot_id, std::string_view frame);

  std::uint64_t ReceivedEvents(std::uint8_t code) const;
  std::size_t OpenVisitors() const;
  std::size_t OpenVisitors(const std::string& tunnel_id) const;

  // Closes every listener and visitor; Open fails from now on.
  void Stop();
  // Once the I/O threads are gone: lets go of every socket, before the io_context goes.
  void Release();

 private:
  struct Listener;

  boost::asio::awaitable<void> AcceptLoop(std::shared_ptr<Listener> listener);
  void StartVisitor(Listener& listener, boost::asio::ip::tcp::socket socket);
  std::shared_ptr<VisitorConn> Launch(const std::string& tunnel_id,
                                      std::shared_ptr<ControlConn> slot,
                                      boost::asio::ip::tcp::socket socket, std::string initial,
                                      std::string fail_reply, const Listener* listener);
  std::shared_ptr<VisitorConn> Find(std::string_view id, std::uint64_t slot_id) const;
  void Forget(const VisitorConn& visitor);

  base::LoopGroup& loops_;
  const boost::asio::ip::address host_;
  const VisitorTimings timings_;
  const SlotPicker pick_slot_;
  std::atomic<std::uint64_t> next_id_{0};
  std::array<std::atomic<std::uint64_t>, 256> events_{};  // received, by event code

  mutable std::mutex mu_;
  bool stopped_ = false;                                        // guarded by mu_
  std::map<std::string, std::shared_ptr<Listener>> listeners_;  // guarded by mu_; by tunnel id
  base::StringMap<std::shared_ptr<VisitorConn>> visitors_;      // guarded by mu_; by connection id
};

}  // namespace vantro::edge
