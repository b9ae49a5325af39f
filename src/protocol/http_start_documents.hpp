// The JSON documents inside HTTP request-start and response-start frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace vantro::protocol {

// Header fields in order; a name may repeat. On the wire: [[name, value], ...].
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// Head of a visitor's request, sent by the edge.
struct HTTPRequestStartPayload {
  std::string Method;
  std::string Path;  // path and query, starting with "/"
  HeaderFields Headers;
  bool HasBody = false;    // body chunks follow
  std::string RemoteAddr;  // left out when empty
  bool operator==(const HTTPRequestStartPayload&) const = default;
};

// Head of the response, sent back by the client.
struct HTTPResponseStartPayload {
  std::int64_t Status = 0;
  std::optional<HeaderFields> Headers;  // null on the wire when absent (the client's own replies)
  bool UpstreamOffline = false;         // left out when false
  bool operator==(const HTTPResponseStartPayload&) const = default;
};

std::string EncodeJSON(const HTTPRequestStartPayload& payload);
std::string EncodeJSON(const HTTPResponseStartPayload& payload);
Status DecodeJSON(std::string_view text, HTTPRequestStartPayload& out);
Status DecodeJSON(std::string_view text, HTTPResponseStartPayload& out);

Result<HTTPRequestStartPayload> DecodeHTTPRequestStartDocument(std::string_view text);
Result<HTTPResponseStartPayload> DecodeHTTPResponseStartDocument(std::string_view text);

namespace detail {
// The same documents through the general JSON library only. The functions above take a direct
// path for documents of plain text in the order written here, and must agree with these.
std::string EncodeGeneral(const HTTPRequestStartPayload& payload);
std::string EncodeGeneral(const HTTPResponseStartPayload& payload);
Result<HTTPRequestStartPayload> DecodeGeneralRequestStart(std::string_view text);
Result<HTTPResponseStartPayload> DecodeGeneralResponseStart(std::string_view text);
}  // namespace detail

}  // namespace vantro::protocol
