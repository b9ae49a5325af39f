/*
 * Builds the edge's WebSocket URL from a server URL: http and https (in any case) become ws and
 * wss, other schemes stay, and the path becomes /ws while the query is kept.
 */
#include "client/edge_url.hpp"

#include <algorithm>

#include <boost/url/url.hpp>

#include "base/go_text.hpp"
#include "net/url_parse.hpp"

namespace vantro::client {

Result<std::string> EdgeWebSocketURL(const std::string& server_url) {
  auto parsed = net::ParseURLReference(server_url);
  if (!parsed) return Wrap("invalid server URL", std::move(parsed.error()));
  boost::urls::url url(*parsed);
  const std::string scheme = base::AsciiLower(url.scheme());
  if (scheme == "https") {
    url.set_scheme("wss");
  } else if (scheme == "http") {
    url.set_scheme("ws");
  }
  url.set_encoded_path("/ws");
  return std::string(url.buffer());
}

}  // namespace vantro::client
