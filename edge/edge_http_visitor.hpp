// A visitor's request to an HTTP tunnel, served on the main listener once its head has been
// read: the tunnel's policy, then either the request carried to the client as HTTP frames with
// the answer streamed back, or a WebSocket upgrade handed over as a raw byte stream.
// Included by the listener only: it brings in Beast.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "net/any_stream.hpp"

namespace vantro::edge {

class ControlConn;
class EdgeMetrics;
class HttpExchanges;
class PolicyGate;
class Registry;
class TcpTunnels;
struct TunnelInfo;

struct HttpVisitorTimings {
  using Duration = std::chrono::steady_clock::duration;
  Duration ReadTimeout;      // one read of the visitor's request
  Duration WriteTimeout;     // one write to the visitor
  Duration SlotSendWait;     // room for one frame in the slot's send queue
  Duration ResponseTimeout;  // the client's response start, and then each piece of the response
};

struct HttpVisitorContext {
  Registry& registry;
  HttpExchanges& exchanges;
  TcpTunnels& tcp;
  PolicyGate& policy;
  // A live slot of the client for the given turn; null when it has none.
  std::function<std::shared_ptr<ControlConn>(const std::string& client_id, std::uint64_t turn)>
      pick_slot;
  HttpVisitorTimings timings;
  std::string server_name;         // the Server header of the edge's own replies
  EdgeMetrics* metrics = nullptr;  // none: nothing is counted
};

enum class VisitorOutcome {
  KeepAlive,   // the request is over and the connection may carry the next one
  Close,       // the connection must close
  HandedOver,  // the connection now belongs to the tunnel's byte-stream machinery
};

// `head` has read the request head from `stream`; `buffer` holds what was read beyond it.
boost::asio::awaitable<VisitorOutcome> ServeTunnelRequest(
    HttpVisitorContext& ctx, net::AnyStream& stream, boost::beast::flat_buffer& buffer,
    boost::beast::http::request_parser<boost::beast::http::empty_body>& head,
    const TunnelInfo& tunnel, const boost::asio::ip::address& visitor);

}  // namespace vantro::edge
