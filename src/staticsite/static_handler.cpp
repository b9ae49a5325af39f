/*
 * Serves GET and HEAD requests from one StaticRoot. staticHandler decodes the request target and
 * refuses hidden segments. It then resolves the path, with redirects for directories and trailing
 * slashes, an index.html lookup and an optional single-page fallback. serveStaticRepresentation
 * opens the file, picks the identity file or a precompressed sibling by Accept-Encoding, hashes
 * the chosen file into an ETag, answers 304 on a match and otherwise passes a trimmed copy of the
 * request to serveContent. The remaining free functions are the parsers and header helpers that
 * this path calls, and they share no state.
 */
#include "staticsite/static_handler.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>

#include "base/encoding.hpp"
#include "base/go_text.hpp"
#include "staticsite/media_types.hpp"

namespace vantro::staticsite {
namespace {

// Returns an empty view when every character is whitespace; otherwise the view runs from the first
// to the last non-space character, so "  a b \t" becomes "a b".
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Always yields at least one element, and empty pieces are kept: "" gives {""} and "a,,b," gives
// "a", "", "b", "". The views point into the caller's storage.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool tokenChar(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
bool isToken(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return tokenChar(c); });
}

struct MediaRange {
  std::string type;  // lowercase "type/subtype"
  std::map<std::string, std::string> params;
};

// A media type with parameters, as Accept lists them; nullopt when malformed or when a
// parameter repeats.
std::optional<MediaRange> parseMediaType(std::string_view text) {
  // parts[0] always exists because split never returns an empty vector.
  auto parts = split(text, ';');
  MediaRange out;
  const auto type = trimSpace(parts[0]);
  const auto slash = type.find('/');
  if (slash == std::string_view::npos || !isToken(type.substr(0, slash)) ||
      !isToken(type.substr(slash + 1))) {
    return std::nullopt;
  }
  out.type = base::AsciiLower(type);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto param = trimSpace(parts[i]);
    // Only an empty last parameter is tolerated; an empty one in the middle has no '=' and fails,
    // so "a/b;;q=1" is rejected.
    if (param.empty() && i + 1 == parts.size()) break;  // a trailing ";"
    const auto eq = param.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const auto name = trimSpace(param.substr(0, eq));
    auto value = trimSpace(param.substr(eq + 1));
    if (!isToken(name)) return std::nullopt;
    // Surrounding quotes are stripped but the quoted text is not checked or unescaped; a lone '"'
    // is too short and fails the token test.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    } else if (!isToken(value)) {
      return std::nullopt;
    }
    // Names are compared after lowercasing, so "Q=1;q=0.5" counts as a repeat and rejects the
    // whole range.
    if (!out.params.emplace(base::AsciiLower(name), std::string(value)).second) return std::nullopt;
  }
  return out;
}

// Every byte outside ASCII letters, digits and the kept set becomes "%XX" in uppercase hex, so a
// space becomes "%20", '?' becomes "%3F" and '%' itself becomes "%25".
std::string escapePath(std::string_view path) {
  static constexpr std::string_view kKeep = "-._~/!$&'()*+,;=:@";
  std::string out;
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || kKeep.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A redirect to a path this server produced; escaped so that no visitor text can start a new
// header or make the target protocol-relative.
net::HTTPServerResponse movedPermanently(std::string_view path) {
  const auto location = escapePath(path);
  return {.status = 301,
          .headers = {{"Location", location}, {"Content-Type", "text/html; charset=utf-8"}},
          .body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n",
          .file = std::nullopt};
}

// Any other format name yields nullptr, and the caller skips it.
const char* suffixOf(std::string_view format) {
  if (format == "br") return ".br";
  if (format == "gzip") return ".gz";
  return nullptr;
}

// "css/app.css" gives "app.css"; a name without '/' is returned whole.
std::string baseName(std::string_view name) {
  const auto slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Adds the nanosecond part of st_mtim to the seconds, then truncates to the system_clock
// resolution.
std::chrono::system_clock::time_point modTime(const struct stat& st) {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

// For example, "/a//./b/../c/" splits into "", "a", "", ".", "b", "..", "c", "" and leaves the
// stack as a, c, giving "/a/c"; "/../x" gives "/x" because ".." at the top is dropped.
std::string cleanURLPath(std::string_view path) {
  std::vector<std::string_view> stack;
  for (auto seg : split(path, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(seg);
  }
  std::string out;
  for (auto seg : stack) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

std::optional<std::string> decodeRequestPath(std::string_view target) {
  if (!target.starts_with('/')) {
    // absolute-form: the path after the authority
    const auto scheme = target.find("://");
    // A target that neither starts with '/' nor contains "://", such as "*", is rejected.
    if (scheme == std::string_view::npos) return std::nullopt;
    const auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  // The query is cut before decoding, so an encoded "%3F" survives as a literal '?' in the path.
  target = target.substr(0, target.find('?'));
  std::string out;
  out.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      out += target[i];
      continue;
    }
    unsigned value = 0;
    // Two characters must follow '%', so "%4" at the end fails.
    if (i + 2 >= target.size()) return std::nullopt;
    // Both characters must be hex digits, because the parse has to stop exactly two characters
    // later: "%2G" fails. A decoded "%2F" becomes a real '/' that later splits segments.
    auto [end, ec] = std::from_chars(target.data() + i + 1, target.data() + i + 3, value, 16);
    if (ec != std::errc() || end != target.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

Result<ResolvedStaticPath> resolveStaticPath(const StaticRoot& root, std::string_view url_path) {
  // cleanURLPath always starts with '/', so dropping it gives the root-relative name; "/" becomes
  // "" and then ".".
  std::string name = cleanURLPath(url_path).substr(1);
  if (name.empty()) name = ".";
  auto info = root.Stat(name);
  // The error kind is passed through unchanged, because staticHandler checks it for NotExist
  // before trying the single-page fallback.
  if (!info) return std::unexpected(std::move(info.error()));
  return ResolvedStaticPath{.name = std::move(name), .info = *info};
}

bool hasBlockedHiddenSegment(std::string_view url_path) {
  // Named: the segments are views into it, and a temporary would die before the loop runs.
  const std::string cleaned = cleanURLPath(url_path);
  for (auto seg : split(cleaned, '/')) {
    // The check runs on the cleaned path, so "/a/../.git" is caught as "/.git". Only the exact
    // segment ".well-known" is exempt, so a dot segment beneath it is still blocked. The empty
    // first segment left by the leading '/' is skipped.
    if (!seg.empty() && seg.front() == '.' && seg != ".well-known") return true;
  }
  return false;
}

bool acceptsHTML(const std::vector<std::string_view>& accept) {
  for (auto line : accept) {
    for (auto element : split(line, ',')) {
      const auto range = parseMediaType(trimSpace(element));
      if (!range || range->type != "text/html") continue;
      const auto q = range->params.find("q");
      if (q == range->params.end()) return true;
      char* end = nullptr;
      const double v = std::strtod(q->second.c_str(), &end);
      if (q->second.empty() || *end != '\0' || std::isnan(v) || v > 1) continue;
      if (v > 0) return true;
    }
  }
  return false;
}

// The whole string must parse as a finite number in [0, 1]: "0.5" gives 0.5, while "1.5", "" and
// "inf" give nullopt.
std::optional<double> parseQuality(std::string_view text) {
  const std::string s(text);
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end != '\0' || !std::isfinite(v) || v < 0 || v > 1) return std::nullopt;
  return v;
}

AcceptEncodingWeights parseAcceptEncoding(const std::vector<std::string_view>& lines) {
  AcceptEncodingWeights out;
  for (auto line : lines) {
    for (auto raw : split(line, ',')) {
      const auto element = trimSpace(raw);
      if (element.empty()) continue;
      const auto parts = split(element, ';');
      const auto coding = base::AsciiLower(trimSpace(parts[0]));
      if (coding.empty()) continue;
      double weight = 1;
      for (std::size_t i = 1; i < parts.size(); ++i) {
        const auto param = trimSpace(parts[i]);
        const auto eq = param.find('=');
        // Without '=', the whole parameter is the name, so a bare "q" matches with an empty value
        // and ends up with weight 0.
        const auto pname = param.substr(0, eq);
        if (base::AsciiLower(trimSpace(pname)) != "q") continue;
        const auto value = eq == std::string_view::npos ? std::string_view{} : param.substr(eq + 1);
        // Only the first q parameter counts, and a malformed q gives 0 rather than the default 1.
        weight = parseQuality(trimSpace(value)).value_or(0);
        break;
      }
      // When a coding or '*' repeats, the later element overwrites the earlier one, so "gzip;q=0,
      // gzip" leaves gzip at 1.
      if (coding == "*") {
        out.wildcard = true;
        out.wildcard_weight = weight;
      } else {
        out.weights[coding] = weight;
      }
    }
  }
  return out;
}

// Candidates are tried in the configured preference order, and only a strictly higher weight
// replaces the best one. With both siblings present, Precompressed {br, gzip} and "gzip, br", br
// wins the tie. An empty Accept-Encoding gives every sibling weight 0, and identity is chosen at
// its default of 1.
StaticRepresentation selectStaticRepresentation(
    const StaticRoot& root, std::string_view name, const std::vector<std::string>& precompressed,
    const std::vector<std::string_view>& accept_encoding) {
  const auto accept = parseAcceptEncoding(accept_encoding);
  StaticRepresentation out;
  double best = -1;
  for (const auto& format : precompressed) {
    const char* suffix = suffixOf(format);
    if (suffix == nullptr) continue;
    std::string candidate = std::string(name) + suffix;
    auto info = root.Stat(candidate);
    // Only a sibling that resolves to a regular file under the root is considered.
    if (!info || !S_ISREG(info->st_mode)) continue;
    // Set for every existing sibling, even one that is not chosen, because the answer still
    // depended on Accept-Encoding.
    out.varies = true;
    double weight = 0;
    if (auto it = accept.weights.find(format); it != accept.weights.end()) {
      weight = it->second;
    } else if (accept.wildcard) {
      weight = accept.wildcard_weight;
    }
    if (weight > 0 && weight > best) {
      best = weight;
      out.name = std::move(candidate);
      out.encoding = format;
    }
  }
  double identity = 1;
  if (auto it = accept.weights.find("identity"); it != accept.weights.end()) {
    identity = it->second;
  } else if (accept.wildcard && accept.wildcard_weight == 0) {
    identity = 0;
  }
  // Identity must strictly beat the best compressed weight, so "br" with identity at the default 1
  // keeps br.
  if (identity > 0 && identity > best) {
    best = identity;
    out.name = std::string(name);
    out.encoding = "identity";
  }
  // When nothing has a positive weight, best stays at -1; for example, "identity;q=0" with no
  // siblings leads to a 406.
  out.acceptable = best > 0;
  return out;
}

void addVary(HeaderList& headers, std::string_view token) {
  for (auto line : headerValues(headers, "Vary")) {
    for (auto element : split(line, ',')) {
      const auto t = trimSpace(element);
      // Stops if any existing Vary line already lists "*" or the token in any letter case;
      // otherwise a new Vary line is appended.
      if (t == "*" || base::AsciiLower(t) == base::AsciiLower(token)) return;
    }
  }
  headers.emplace_back("Vary", std::string(token));
}

Result<std::string> staticETag(int fd, std::string_view encoding) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("sha256 unavailable");
  }
  const char zero = 0;
  // The encoding name and a zero byte come first, so identical bytes served as "br" and as "gzip"
  // get different tags.
  EVP_DigestUpdate(ctx.get(), encoding.data(), encoding.size());
  EVP_DigestUpdate(ctx.get(), &zero, 1);
  std::vector<char> buffer(256 * 1024);
  off_t offset = 0;
  for (;;) {
    // pread reads at an explicit offset and leaves the descriptor's file position where it was.
    const auto n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("read static file");
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  // Thirty-two digest bytes become 64 hex characters inside quotes, which forms a strong tag.
  return "\"" + base::HexEncode(digest) + "\"";
}

bool matchesETag(const std::vector<std::string_view>& if_none_match, std::string_view etag) {
  for (auto line : if_none_match) {
    for (auto element : split(line, ',')) {
      const auto t = trimSpace(element);
      // The comparison is exact after trimming, so a weak "W/..." entry never matches the strong
      // tags made here.
      if (t == "*" || t == etag) return true;
    }
  }
  return false;
}

net::HTTPServerResponse serveStaticRepresentation(const net::HTTPServerRequest& req,
                                                  const StaticRoot& root, const std::string& name,
                                                  const staticOptions& options) {
  net::HTTPServerResponse reply;
  auto file = root.OpenRead(name);
  struct stat info {};
  // OpenRead returns a non-regular file unopened for reading, so a directory, FIFO or device is
  // refused here with a 404.
  if (!file || ::fstat((*file)->fd(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return net::NotFoundResponse();
  }
  const auto chosen = selectStaticRepresentation(root, name, options.Precompressed,
                                                 headerValues(req.headers, "Accept-Encoding"));
  // Vary is added before the 406 check so that the refusal carries it too.
  if (chosen.varies) addVary(reply.headers, "Accept-Encoding");
  if (!chosen.acceptable) return errorReply(std::move(reply), 406, "No acceptable representation");
  auto representation = *file;
  // When a sibling is chosen, info is overwritten with the sibling's stat, so the length and mtime
  // used below are those of the compressed file.
  if (chosen.name != name) {
    auto other = root.OpenRead(chosen.name);
    if (!other || ::fstat((*other)->fd(), &info) != 0 || !S_ISREG(info.st_mode)) {
      // The sibling passed Stat during selection but failed now.
      return errorReply(std::move(reply), 404, "404 page not found");
    }
    representation = *other;
  }
  // Every file opened here is a regular file, which pread can always reposition in.
  auto etag = staticETag(representation->fd(), chosen.encoding);
  if (!etag) return errorReply(std::move(reply), 500, "Read static file");
  if (!options.CacheControl.empty())
    headerSet(reply.headers, "Cache-Control", options.CacheControl);
  if (chosen.encoding != "identity") {
    headerSet(reply.headers, "Content-Encoding", chosen.encoding);
    // The type is derived from the uncompressed name, so "app.js" served from "app.js.br" stays a
    // JavaScript type.
    auto type = TypeByExtension(ExtensionOf(name));
    headerSet(reply.headers, "Content-Type", type.empty() ? "application/octet-stream" : type);
    if (req.method == "HEAD" && !headerHas(req.headers, "Range")) {
      headerSet(reply.headers, "Content-Length", std::to_string(info.st_size));
    }
  }
  headerSet(reply.headers, "ETag", *etag);
  const auto if_none_match = headerValues(req.headers, "If-None-Match");
  if (matchesETag(if_none_match, *etag)) {
    // The 304 keeps the ETag, Vary and Cache-Control already set on the reply.
    headerDel(reply.headers, "Content-Length");
    reply.status = 304;
    return reply;
  }
  net::HTTPServerRequest copy = req;
  // If-None-Match has already been decided here and takes precedence, so If-Modified-Since is
  // dropped whenever it was present; serveContent then sees neither.
  if (!if_none_match.empty()) headerDel(copy.headers, "If-Modified-Since");
  headerDel(copy.headers, "If-None-Match");
  return serveContent(copy, std::move(reply), baseName(name), modTime(info), representation,
                      static_cast<std::uint64_t>(info.st_size));
}

net::HTTPServer::Handler staticHandler(std::shared_ptr<const StaticRoot> root,
                                       staticOptions options) {
  return [root = std::move(root), options = std::move(options)](
             const net::HTTPServerRequest& req) -> net::HTTPServerResponse {
    if (req.method != "GET" && req.method != "HEAD") {
      auto reply = net::PlainTextResponse(405, "Method not allowed");
      reply.headers.emplace_back("Allow", "GET, HEAD");
      return reply;
    }
    const auto path = decodeRequestPath(req.target);
    if (!path) return net::PlainTextResponse(400, "400 Bad Request");
    // A hidden segment gets the same 404 as a missing file.
    if (hasBlockedHiddenSegment(*path)) return net::NotFoundResponse();
    auto resolved = resolveStaticPath(*root, *path);
    if (!resolved) {
      // The fallback applies only to a missing path, not to escapes, invalid names or other
      // errors, and only when Accept lists text/html with q above 0. For example, "/app/route"
      // from a browser gets the root index.html.
      if (resolved.error().Is(ErrorKind::NotExist) && options.SPA &&
          acceptsHTML(headerValues(req.headers, "Accept"))) {
        auto index = resolveStaticPath(*root, "/index.html");
        if (index && !S_ISDIR(index->info.st_mode)) {
          return serveStaticRepresentation(req, *root, "index.html", options);
        }
      }
      return net::NotFoundResponse();
    }
    if (S_ISDIR(resolved->info.st_mode)) {
      // "/docs/./a" naming a directory redirects to "/docs/a/".
      if (!path->ends_with('/')) return movedPermanently(cleanURLPath(*path) + "/");
      const std::string index =
          resolved->name == "." ? "index.html" : resolved->name + "/index.html";
      auto info = root->Stat(index);
      // A directory without an index file is a 404; no listing is produced.
      if (!info || S_ISDIR(info->st_mode)) return net::NotFoundResponse();
      return serveStaticRepresentation(req, *root, index, options);
    }
    // cleanURLPath drops the trailing slash before Stat, so "/a.css/" finds the file and is
    // redirected to "/a.css".
    if (path->ends_with('/')) return movedPermanently(cleanURLPath(*path));
    return serveStaticRepresentation(req, *root, resolved->name, options);
  };
}

}  // namespace vantro::staticsite
