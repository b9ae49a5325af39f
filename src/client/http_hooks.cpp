// Where HTTP-mode request frames go. Request proxying is not part of the client yet: until it
// is, request starts and body chunks are dropped and the edge's own time-out answers the visitor.
#include "client/tunnel_client.hpp"

namespace vantro::client {

void TunnelClient::handleHTTPRequestStart(std::string_view, std::string_view,
                                          std::span<const std::uint8_t>) {}

void TunnelClient::handleHTTPRequestChunk(std::string_view, std::span<const std::uint8_t>, bool) {}

}  // namespace vantro::client
