// Where incoming stream traffic goes. TCP connection forwarding and HTTP request proxying are
// not part of the client yet: until they are, the client does not act on visitor streams (a
// "connect" event is ignored, so the edge gives up on the visitor), and the table of local
// connections stays empty.
#include "client/tunnel_client.hpp"

namespace vantro::client {

void TunnelClient::routeIncomingData(std::string_view, std::span<const std::uint8_t>) {}

void TunnelClient::routeIncomingConnectionEvent(std::string_view, std::string_view,
                                                std::string_view) {}

void TunnelClient::handleHTTPRequestStart(std::string_view, std::string_view,
                                          std::span<const std::uint8_t>) {}

void TunnelClient::handleHTTPRequestChunk(std::string_view, std::span<const std::uint8_t>, bool) {}

void TunnelClient::closeLocalConnections(ConnectionTable&) {}

}  // namespace vantro::client
