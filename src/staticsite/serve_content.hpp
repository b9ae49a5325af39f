// Serving one representation of a file with HTTP's validators, conditional requests and byte
// ranges: Last-Modified, If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since,
// If-Range, single and multipart ranges, 416 for unsatisfiable ranges, HEAD without a body.
// The body is streamed from the open file; nothing is held whole in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_server.hpp"
#include "staticsite/static_root.hpp"

namespace vantro::staticsite {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Header access by name, ignoring case; every line of a repeated header is seen.
std::vector<std::string_view> headerValues(const HeaderList& headers, std::string_view name);
// The first line's value, "" when there is none.
std::string_view headerGet(const HeaderList& headers, std::string_view name);
bool headerHas(const HeaderList& headers, std::string_view name);
void headerDel(HeaderList& headers, std::string_view name);
void headerSet(HeaderList& headers, std::string_view name, std::string value);

// A plain-text error reply that keeps the headers set so far (Allow, Vary, Content-Range) but
// none that describe a body: "text/plain; charset=utf-8", "nosniff", the text and a line feed.
net::HTTPServerResponse errorReply(net::HTTPServerResponse reply, int status,
                                   std::string_view text);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string formatHTTPDate(std::chrono::system_clock::time_point t);
// The three HTTP date forms (IMF-fixdate, RFC 850, asctime).
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view text);

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// The ranges of a "bytes=" Range value over a representation of `size` bytes. Errors: "invalid
// range" for a malformed value, and kind NotExist ("invalid range: failed to overlap") when no
// range overlaps the content.
Result<std::vector<ByteRange>> parseRange(std::string_view value, std::uint64_t size);

// Ranges a reply may honour: overlapping or touching ranges are merged, and a request whose
// reply would carry more than the representation itself (many tiny ranges, multipart overhead)
// or more than kMaxRanges parts is answered whole (empty result). `content_type` is what each
// part of a multipart reply names.
inline constexpr std::size_t kMaxRanges = 64;
std::vector<ByteRange> limitRanges(std::vector<ByteRange> ranges, std::uint64_t size,
                                   std::string_view content_type);

// The content step: `reply` carries the headers set so far (ETag, Content-Type, Content-Encoding,
// Cache-Control, Vary); `name` gives the media type by extension; `modified` feeds Last-Modified
// and the date preconditions. `file` is read from for sniffing and for the body.
net::HTTPServerResponse serveContent(const net::HTTPServerRequest& req,
                                     net::HTTPServerResponse reply, std::string_view name,
                                     std::chrono::system_clock::time_point modified,
                                     const std::shared_ptr<OpenFile>& file, std::uint64_t size);

}  // namespace vantro::staticsite
