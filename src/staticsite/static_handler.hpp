// The request handler of the static origin: GET and HEAD only, no listings, nothing outside the
// published directory, no hidden segments but .well-known, an optional single-page fallback to
// the root index.html, precompressed siblings chosen by Accept-Encoding, a strong SHA-256 ETag
// per representation and an optional fixed Cache-Control.
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_server.hpp"
#include "staticsite/serve_content.hpp"
#include "staticsite/static_root.hpp"

namespace vantro::staticsite {

struct staticOptions {
  bool SPA = false;
  std::string CacheControl;                // one valid header line; "" sets nothing
  std::vector<std::string> Precompressed;  // "br" / "gzip", in order of preference
};

// Every request of the static server goes here; `root` and `options` are shared read-only.
net::HTTPServer::Handler staticHandler(std::shared_ptr<const StaticRoot> root,
                                       staticOptions options);

struct ResolvedStaticPath {
  std::string name;  // relative to the root; "." for the root itself
  struct stat info {};
};
Result<ResolvedStaticPath> resolveStaticPath(const StaticRoot& root, std::string_view url_path);

// "/" + path cleaned lexically: repeated slashes collapsed, "." dropped, ".." resolved without
// rising above "/", no trailing slash.
std::string cleanURLPath(std::string_view path);
// The decoded path of a request target ("/a%20b?q" → "/a b"); nullopt when it does not parse.
std::optional<std::string> decodeRequestPath(std::string_view target);

bool hasBlockedHiddenSegment(std::string_view url_path);
bool acceptsHTML(const std::vector<std::string_view>& accept);

struct AcceptEncodingWeights {
  std::map<std::string, double> weights;  // by lowercase coding name
  bool wildcard = false;
  double wildcard_weight = 0;
};
AcceptEncodingWeights parseAcceptEncoding(const std::vector<std::string_view>& lines);
std::optional<double> parseQuality(std::string_view text);

struct StaticRepresentation {
  std::string name;
  std::string encoding;  // "br", "gzip" or "identity"
  bool varies = false;   // a precompressed sibling exists
  bool acceptable = false;
};
StaticRepresentation selectStaticRepresentation(
    const StaticRoot& root, std::string_view name, const std::vector<std::string>& precompressed,
    const std::vector<std::string_view>& accept_encoding);

void addVary(HeaderList& headers, std::string_view token);
// '"' + hex SHA-256 of (encoding, a zero byte, the whole content) + '"', read with pread.
Result<std::string> staticETag(int fd, std::string_view encoding);
bool matchesETag(const std::vector<std::string_view>& if_none_match, std::string_view etag);

net::HTTPServerResponse serveStaticRepresentation(const net::HTTPServerRequest& req,
                                                  const StaticRoot& root, const std::string& name,
                                                  const staticOptions& options);

}  // namespace vantro::staticsite
