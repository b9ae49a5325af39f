// Visitor TCP connections forwarded to the local service: the table of connections, the events
// that open and end them, the local dial and read loop, and the bytes both ways. Included only by
// the client's own sources.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/string_hash.hpp"
#include "client/client_timings.hpp"
#include "client/component_links.hpp"
#include "client/local_conn.hpp"
#include "client/reader_stall.hpp"
#include "protocol/binary_frames.hpp"

namespace vantro::client {

class ClientMetrics;
class HealthMonitor;

class TcpForwarder {
 public:
  using SlotPtr = std::shared_ptr<wsSlot>;

  // `metrics` is the client's (set by the driver before connecting); `upgrades` opens the
  // connections of HTTP tunnels.
  TcpForwarder(const Lifeline& life, std::shared_ptr<base::Context> ctx, Timings timings,
               const std::shared_ptr<ClientMetrics>& metrics, StreamCarrier& carrier,
               SessionControl& session, const TunnelDirectory& tunnels, HealthMonitor& health,
               UpgradeDialer& upgrades);

  // A connection event from the edge: "connect" and "disconnect"; the rest is ignored.
  void onConnectionEvent(std::string_view tunnel_id, std::string_view connection_id,
                         std::string_view event);
  // Bytes from the edge for a connection, on the slot's read task; waits a little for room, as
  // far as the slot's reader may still be held up.
  boost::asio::awaitable<void> onData(std::string_view connection_id,
                                      std::span<const std::uint8_t> data, ReaderStall& stall);
  // The connection ended on the edge's side, or never opened.
  void disconnected(std::string_view connection_id);
  bool sendConnectionEvent(std::string_view tunnel_id, std::string_view connection_id,
                           std::string_view event);
  // After any dial: "connect_fail" and a down report, or attach, "connect_ack", an up report and
  // the read loop. `health_key` names the local service in the reports.
  static boost::asio::awaitable<void> finishDial(std::weak_ptr<TcpForwarder> weak,
                                                 Result<LocalStream> dialled,
                                                 std::string health_key, std::string tunnel_id,
                                                 std::string connection_id,
                                                 std::shared_ptr<localConn> lc);
  // Closes every connection and forgets them.
  void closeAll();

 private:
  using ConnectionTable = base::StringMap<std::shared_ptr<localConn>>;
  enum class SendOutcome { Queued, TimedOut, NoSlot };

  void openConnection(std::string_view tunnel_id, std::string_view connection_id);
  // Once per connection: closes it, unregisters it and, when `notify` and it was still the
  // registered one, tells the edge (in a task of its own, since that may wait).
  void finish(const std::shared_ptr<localConn>& lc, const std::string& connection_id, bool notify);

  // The tasks hold the forwarder weakly, so a client dropped without Disconnect still goes away.
  static boost::asio::awaitable<void> dialLocal(std::weak_ptr<TcpForwarder> weak,
                                                std::string local_addr, std::string tunnel_id,
                                                std::string connection_id,
                                                std::shared_ptr<localConn> lc, Timings timings);
  static boost::asio::awaitable<void> readLocal(std::weak_ptr<TcpForwarder> weak,
                                                std::shared_ptr<localConn> lc,
                                                std::string tunnel_id, std::string connection_id,
                                                Timings timings);
  // Bytes read from a local service, as a ready data frame, onto the connection's slot; waits
  // for room up to the send budget. `slot` caches the pin between calls: it is picked again
  // only when unset or dead, so the data path takes no lock.
  static boost::asio::awaitable<SendOutcome> sendData(const std::weak_ptr<TcpForwarder>& weak,
                                                      std::string_view connection_id, SlotPtr& slot,
                                                      protocol::Frame frame,
                                                      std::chrono::nanoseconds budget);
  // The final "disconnect" of a connection ended locally; true when it was queued.
  boost::asio::awaitable<bool> sendTerminalDisconnect(std::string tunnel_id,
                                                      std::string connection_id);

  const Lifeline& life_;
  const std::shared_ptr<base::Context> ctx_;
  const Timings timings_;
  const std::shared_ptr<ClientMetrics>& metrics_;
  StreamCarrier& carrier_;
  SessionControl& session_;
  const TunnelDirectory& tunnels_;
  HealthMonitor& health_;
  UpgradeDialer& upgrades_;

  mutable std::shared_mutex mu_;  // guards connections_
  ConnectionTable connections_;
};

}  // namespace vantro::client
