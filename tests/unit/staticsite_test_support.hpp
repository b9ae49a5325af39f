// Helpers of the static site tests: requests built from header lists, and reply bodies read
// back from the file pieces a reply streams.
#pragma once

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "net/http_server.hpp"
#include "staticsite/serve_content.hpp"

namespace vantro::staticsite::testing {

inline net::HTTPServerRequest Request(std::string method, std::string target,
                                      HeaderList headers = {}) {
  return {.method = std::move(method),
          .target = std::move(target),
          .host = "localhost",
          .headers = std::move(headers),
          .body = {}};
}

// What the server would send as the body (for a GET).
inline std::string BodyOf(const net::HTTPServerResponse& reply) {
  if (!reply.file) return reply.body;
  std::string out;
  for (const auto& piece : reply.file->pieces) {
    if (!piece.text.empty()) {
      out += piece.text;
      continue;
    }
    std::string chunk(piece.length, '\0');
    const auto n =
        ::pread(reply.file->fd, chunk.data(), chunk.size(), static_cast<off_t>(piece.offset));
    chunk.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    out += chunk;
  }
  return out;
}

inline std::string Header(const net::HTTPServerResponse& reply, std::string_view name) {
  return std::string(headerGet(reply.headers, name));
}

}  // namespace vantro::staticsite::testing
