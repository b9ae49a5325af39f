/*
 * Answers one request for one open file. Header helpers work on a list of name/value pairs with
 * case-insensitive names, and serveContent drives the rest: it sets Last-Modified, evaluates
 * If-Match or If-Unmodified-Since, then If-None-Match or If-Modified-Since, and may stop with 412
 * or 304. If-Range then decides whether Range is kept. Content-Type comes from the extension or
 * from sniffing the file's first bytes, ranges are parsed and limited, and the body becomes a list
 * of pieces that are either literal text or offset/length spans of the shared open file.
 */
#include "staticsite/serve_content.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/random.hpp"
#include "staticsite/media_types.hpp"

namespace vantro::staticsite {
namespace {

using Clock = std::chrono::system_clock;
// Boundary length in hex characters; both multipartSize and the random boundary depend on it.
constexpr std::size_t kBoundaryHex = 32;  // 16 random bytes

// ASCII case-insensitive comparison; the lengths are checked first so std::equal never reads past
// the end of b.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips only spaces and tabs, from both ends.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Every line of a list header, joined as one list.
std::string joinedList(const HeaderList& headers, std::string_view name) {
  // Joining repeated lines with ", " lets one parser read two If-None-Match lines as a single
  // list.
  std::string out;
  for (auto v : headerValues(headers, name)) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

bool etagChar(unsigned char c) {
  // Bytes allowed inside an entity tag's quotes: 0x21, 0x23 to 0x7E, and 0x80 and above; a space,
  // a control byte or DEL makes the tag malformed.
  return c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80;
}

// One entity tag at the start of `s` (strong or W/), and what follows it; "" when malformed.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = trimOWS(s);
  std::size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  // An opening quote and room for a closing one are required, so "W/" alone or "x" fails; "W/"v1",
  // rest" splits into "W/"v1"" and ", rest".
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!etagChar(c)) return {};
  }
  return {};
}

bool strongMatch(std::string_view a, std::string_view b) {
  // Strong comparison needs identical text that starts with a quote, so a weak tag such as "W/"a""
  // never strongly matches, not even itself.
  return a == b && !a.empty() && a.front() == '"';
}
bool weakMatch(std::string_view a, std::string_view b) {
  // Weak comparison ignores a "W/" prefix on either side, so "W/"a"" matches ""a"".
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// None means the header is absent or unusable, True that the condition holds, False that it fails.
enum class Cond { None, True, False };

// Whether a list of entity tags (every line of `header`) holds "*" or a tag that `match`
// accepts; nullopt when the request has no such header. Scanning stops at a malformed tag.
template <class Match>
std::optional<bool> listMatches(const HeaderList& req, std::string_view header, Match match) {
  // Commas and white space between tags are skipped; "*" matches whatever the tag, and a malformed
  // tag ends the scan with no match, so "x, "a"" yields false.
  if (!headerHas(req, header)) return std::nullopt;
  const std::string all = joinedList(req, header);
  std::string_view list = all;
  for (;;) {
    list = trimOWS(list);
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    auto [tag, rest] = scanETag(list);
    if (tag.empty()) break;
    if (match(tag)) return true;
    list = rest;
  }
  return false;
}

Cond checkIfMatch(const HeaderList& req, std::string_view etag) {
  // If-Match holds when any listed tag strongly matches the reply's ETag; with no ETag only "*"
  // can match.
  const auto found =
      listMatches(req, "If-Match", [&](std::string_view tag) { return strongMatch(tag, etag); });
  if (!found) return Cond::None;
  return *found ? Cond::True : Cond::False;
}

Cond checkIfNoneMatch(const HeaderList& req, std::string_view etag) {
  const auto found = listMatches(req, "If-None-Match", [&](std::string_view tag) {
    // The result is inverted: a matching tag or "*" makes the condition False, which serveContent
    // turns into 304 or 412; an empty ETag matches only through "*".
    return !etag.empty() && weakMatch(tag, etag);
  });
  if (!found) return Cond::None;
  return *found ? Cond::False : Cond::True;
}

bool usableTime(Clock::time_point t) {
  // The epoch and earlier count as an unknown time: no Last-Modified is sent and the date
  // conditions are ignored.
  return t.time_since_epoch().count() > 0;
}

std::int64_t unixSeconds(Clock::time_point t) {
  // Both sides are floored to whole seconds because HTTP dates carry none smaller, so a file
  // modified at 10.7 s equals a header date of 10 s.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

Cond checkIfUnmodifiedSince(const HeaderList& req, Clock::time_point modified) {
  const auto value = headerGet(req, "If-Unmodified-Since");
  if (value.empty() || !usableTime(modified)) return Cond::None;
  const auto t = parseHTTPDate(value);
  if (!t) return Cond::None;
  // Holds when the file is no newer than the given date.
  return unixSeconds(modified) <= unixSeconds(*t) ? Cond::True : Cond::False;
}

Cond checkIfModifiedSince(const net::HTTPServerRequest& req, Clock::time_point modified) {
  // Only GET and HEAD honour If-Modified-Since; the result is False, meaning not modified, when
  // the file is no newer than the date.
  if (req.method != "GET" && req.method != "HEAD") return Cond::None;
  const auto value = headerGet(req.headers, "If-Modified-Since");
  if (value.empty() || !usableTime(modified)) return Cond::None;
  const auto t = parseHTTPDate(value);
  if (!t) return Cond::None;
  return unixSeconds(modified) <= unixSeconds(*t) ? Cond::False : Cond::True;
}

Cond checkIfRange(const net::HTTPServerRequest& req, std::string_view etag,
                  Clock::time_point modified) {
  if (req.method != "GET" && req.method != "HEAD") return Cond::None;
  const auto value = headerGet(req.headers, "If-Range");
  if (value.empty()) return Cond::None;
  auto [tag, rest] = scanETag(value);
  // A value that starts like an entity tag is compared strongly, so a weak tag never satisfies
  // If-Range.
  if (!tag.empty()) return strongMatch(tag, etag) ? Cond::True : Cond::False;
  // Otherwise a date, which must be the exact modification time.
  if (!usableTime(modified)) return Cond::False;
  const auto t = parseHTTPDate(value);
  // An unparsable or inexact date disables the range, and the whole file is sent.
  if (!t) return Cond::False;
  return unixSeconds(*t) == unixSeconds(modified) ? Cond::True : Cond::False;
}

net::HTTPServerResponse notModified(net::HTTPServerResponse reply) {
  // A 304 keeps validators and caching headers but drops those that describe a body; Last-Modified
  // goes only when an ETag is present.
  headerDel(reply.headers, "Content-Type");
  headerDel(reply.headers, "Content-Length");
  headerDel(reply.headers, "Content-Encoding");
  if (headerHas(reply.headers, "ETag")) headerDel(reply.headers, "Last-Modified");
  reply.status = 304;
  reply.body.clear();
  reply.file.reset();
  return reply;
}

net::HTTPServerResponse preconditionFailed(net::HTTPServerResponse reply) {
  // Headers are kept as they are; only the status and body change.
  reply.status = 412;
  reply.body.clear();
  reply.file.reset();
  return reply;
}

// Accepts only digits that fill the whole string, with no sign or white space, and rejects values
// that overflow or exceed INT64_MAX.
std::optional<std::uint64_t> parseDecimal(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return v;
}

std::string contentRange(const ByteRange& r, std::uint64_t size) {
  // The end is inclusive: start 900 and length 100 over 1000 bytes give "bytes 900-999/1000", so
  // length must be at least one.
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

std::string partHead(const ByteRange& r, std::uint64_t size, std::string_view type,
                     std::string_view boundary, bool first) {
  // The CRLF before each later part also ends the previous part's data, so the first part has
  // none.
  std::string out = first ? "" : "\r\n";
  out += fmt::format("--{}\r\nContent-Range: {}\r\n", boundary, contentRange(r, size));
  if (!type.empty()) out += fmt::format("Content-Type: {}\r\n", type);
  out += "\r\n";
  return out;
}

std::string closing(std::string_view boundary) {
  return fmt::format("\r\n--{}--\r\n", boundary);
}

std::uint64_t multipartSize(const std::vector<ByteRange>& ranges, std::uint64_t size,
                            std::string_view type) {
  // A placeholder of kBoundaryHex characters yields the same byte count as the random boundary, so
  // the size is known before any boundary exists.
  const std::string boundary(kBoundaryHex, 'x');
  std::uint64_t total = closing(boundary).size();
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    total += partHead(ranges[i], size, type, boundary, i == 0).size() + ranges[i].length;
  }
  return total;
}

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::vector<std::string_view> headerValues(const HeaderList& headers, std::string_view name) {
  // The values keep the order of their lines; the views point into `headers` and stay valid only
  // while it is unchanged.
  std::vector<std::string_view> out;
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) out.emplace_back(v);
  }
  return out;
}

std::string_view headerGet(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return {};
}

bool headerHas(const HeaderList& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const auto& h) { return iequals(h.first, name); });
}

void headerDel(HeaderList& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
}

void headerSet(HeaderList& headers, std::string_view name, std::string value) {
  // Every line of that name is removed before one is appended, so the header ends up single and
  // last.
  headerDel(headers, name);
  headers.emplace_back(std::string(name), std::move(value));
}

net::HTTPServerResponse errorReply(net::HTTPServerResponse reply, int status,
                                   std::string_view text) {
  // Headers that describe the file body are removed before the plain-text ones are copied in;
  // others, such as Content-Range, stay.
  for (auto name : {"Cache-Control", "Content-Encoding", "ETag", "Last-Modified", "Content-Length",
                    "Content-Type", "Accept-Ranges"}) {
    headerDel(reply.headers, name);
  }
  auto plain = net::PlainTextResponse(status, text);
  for (auto& h : plain.headers) headerSet(reply.headers, h.first, std::move(h.second));
  reply.status = status;
  reply.body = std::move(plain.body);
  reply.file.reset();
  return reply;
}

std::string formatHTTPDate(Clock::time_point t) {
  // Flooring to seconds and gmtime_r give UTC fields; tm_wday and tm_mon index the day and month
  // arrays directly.
  const std::time_t secs = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<Clock::time_point> parseHTTPDate(std::string_view text) {
  const std::string s(text);
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), format, &tm);
    // A format counts only when it consumes the whole string, and timegm reads the fields as UTC.
    if (end == nullptr || *end != '\0') continue;
    return Clock::from_time_t(::timegm(&tm));
  }
  return std::nullopt;
}

Result<std::vector<ByteRange>> parseRange(std::string_view value, std::uint64_t size) {
  // An empty value means no Range header and yields no ranges, which serveContent serves whole.
  if (value.empty()) return std::vector<ByteRange>{};
  constexpr std::string_view kPrefix = "bytes=";
  const auto invalid = [] { return Fail("invalid range", ErrorKind::Invalid); };
  // The "bytes=" unit is compared case-sensitively; any other unit is invalid.
  if (!value.starts_with(kPrefix)) return invalid();
  value.remove_prefix(kPrefix.size());
  std::vector<ByteRange> ranges;
  bool no_overlap = false;
  while (true) {
    const auto comma = value.find(',');
    // Empty list elements, as in "bytes=0-1,,5-6", are skipped.
    const auto spec = trimOWS(value.substr(0, comma));
    if (!spec.empty()) {
      const auto dash = spec.find('-');
      if (dash == std::string_view::npos) return invalid();
      const auto first = trimOWS(spec.substr(0, dash));
      const auto last = trimOWS(spec.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // A suffix: the last N bytes. "-0" asks for nothing, which nothing can satisfy.
        const auto n = parseDecimal(last);
        if (!n) return invalid();
        if (*n == 0 || size == 0) {
          no_overlap = true;
        } else {
          // A suffix longer than the file takes all of it: "-200" over 1000 bytes gives start 800
          // and length 200, "-5000" gives 0 and 1000.
          const auto take = std::min(*n, size);
          ranges.push_back({size - take, take});
        }
      } else {
        const auto start = parseDecimal(first);
        if (!start) return invalid();
        // A start at or past the end cannot overlap; it is only noted, because another element may
        // still be satisfiable.
        if (*start >= size) {
          no_overlap = true;
        } else if (last.empty()) {
          // "500-" over 1000 bytes gives start 500 and length 500.
          ranges.push_back({*start, size - *start});
        } else {
          auto end = parseDecimal(last);
          if (!end || *start > *end) return invalid();
          // The end is clamped to the last byte: "900-2000" over 1000 bytes gives start 900 and
          // length 100, while a start past its end is malformed.
          const auto stop = std::min(*end, size - 1);
          ranges.push_back({*start, stop - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  // NotExist is returned only when some element failed to overlap and none succeeded; a value with
  // only empty elements, like "bytes=,", yields no ranges.
  if (no_overlap && ranges.empty()) {
    return Fail("invalid range: failed to overlap", ErrorKind::NotExist);
  }
  return ranges;
}

std::vector<ByteRange> limitRanges(std::vector<ByteRange> ranges, std::uint64_t size,
                                   std::string_view content_type) {
  if (ranges.size() > 1) {
    auto sorted = ranges;
    // Sorting by start lets one pass merge: a range that starts at or before the end of the last
    // merged one extends it, so 0-9 and 10-19 become 0-19.
    std::ranges::sort(sorted, {}, &ByteRange::start);
    std::vector<ByteRange> merged;
    for (const auto& r : sorted) {
      if (!merged.empty() && r.start <= merged.back().start + merged.back().length) {
        auto& m = merged.back();
        m.length = std::max(m.start + m.length, r.start + r.length) - m.start;
      } else {
        merged.push_back(r);
      }
    }
    // Ranges that do not touch keep the order the client asked for.
    if (merged.size() < ranges.size()) ranges = std::move(merged);
  }
  // An empty result makes serveContent send the whole file with 200.
  if (ranges.size() > kMaxRanges) return {};
  // A multipart reply larger than the file itself is refused, as with many one-byte ranges whose
  // part headers outweigh their data.
  if (ranges.size() > 1 && multipartSize(ranges, size, content_type) > size) return {};
  return ranges;
}

net::HTTPServerResponse serveContent(const net::HTTPServerRequest& req,
                                     net::HTTPServerResponse reply, std::string_view name,
                                     Clock::time_point modified,
                                     const std::shared_ptr<OpenFile>& file, std::uint64_t size) {
  // Last-Modified is set before the preconditions so 304 and 412 replies carry it too, unless
  // notModified drops it for an ETag.
  if (usableTime(modified)) headerSet(reply.headers, "Last-Modified", formatHTTPDate(modified));
  // The ETag is whatever the caller already set in the reply; empty means no tag.
  const std::string etag(headerGet(reply.headers, "ETag"));

  // Preconditions, in the order HTTP evaluates them.
  auto cond = checkIfMatch(req.headers, etag);
  // If-Unmodified-Since counts only when If-Match is absent.
  if (cond == Cond::None) cond = checkIfUnmodifiedSince(req.headers, modified);
  if (cond == Cond::False) return preconditionFailed(std::move(reply));
  switch (checkIfNoneMatch(req.headers, etag)) {
    case Cond::False:
      // A matching If-None-Match means 304 for GET and HEAD and 412 for any other method.
      if (req.method == "GET" || req.method == "HEAD") return notModified(std::move(reply));
      return preconditionFailed(std::move(reply));
    case Cond::None:
      // If-Modified-Since is read only when If-None-Match is absent.
      if (checkIfModifiedSince(req, modified) == Cond::False) return notModified(std::move(reply));
      break;
    case Cond::True:
      break;
  }
  std::string range(headerGet(req.headers, "Range"));
  // A failed If-Range drops the Range, so the full file is sent.
  if (!range.empty() && checkIfRange(req, etag, modified) == Cond::False) range.clear();

  std::string type(headerGet(reply.headers, "Content-Type"));
  // A Content-Type the caller already set, even an empty one, is kept.
  if (!headerHas(reply.headers, "Content-Type")) {
    type = TypeByExtension(ExtensionOf(name));
    if (type.empty()) {
      std::array<char, 512> head{};
      // pread at offset 0 leaves the descriptor's position untouched; a short file gives fewer
      // bytes, and an empty file gives zero, which sniffs as plain text.
      const auto n = ::pread(file->fd(), head.data(), head.size(), 0);
      if (n < 0) return errorReply(std::move(reply), 500, "Read static file");
      type = DetectContentType(std::string_view(head.data(), static_cast<std::size_t>(n)));
    }
    headerSet(reply.headers, "Content-Type", type);
  }

  auto parsed = parseRange(range, size);
  std::vector<ByteRange> ranges;
  if (!parsed) {
    if (parsed.error().Is(ErrorKind::NotExist)) {
      if (size != 0) {
        headerSet(reply.headers, "Content-Range", fmt::format("bytes */{}", size));
        return errorReply(std::move(reply), 416, parsed.error().message());
      }
    } else {
      // A malformed Range also gets 416 rather than being ignored.
      return errorReply(std::move(reply), 416, parsed.error().message());
    }
  } else {
    ranges = limitRanges(std::move(*parsed), size, type);
  }

  // keep_open shares ownership of the open file alongside its raw descriptor.
  net::HTTPFileBody body{.fd = file->fd(), .keep_open = file, .pieces = {}};
  std::uint64_t send_size = size;
  reply.status = 200;
  if (ranges.size() == 1) {
    reply.status = 206;
    send_size = ranges[0].length;
    headerSet(reply.headers, "Content-Range", contentRange(ranges[0], size));
    body.pieces.push_back({.text = {}, .offset = ranges[0].start, .length = ranges[0].length});
  } else if (ranges.size() > 1) {
    reply.status = 206;
    // A fresh boundary is made for each reply; failing to get random bytes gives 500.
    auto boundary = base::RandomHex(kBoundaryHex / 2);
    if (!boundary) return errorReply(std::move(reply), 500, "Read static file");
    // Content-Length must equal what the pieces below produce: for each range a part header and a
    // file span, then one closing line.
    send_size = multipartSize(ranges, size, type);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      body.pieces.push_back({.text = partHead(ranges[i], size, type, *boundary, i == 0)});
      body.pieces.push_back({.text = {}, .offset = ranges[i].start, .length = ranges[i].length});
    }
    body.pieces.push_back({.text = closing(*boundary)});
    headerSet(reply.headers, "Content-Type", "multipart/byteranges; boundary=" + *boundary);
  } else if (size > 0) {
    body.pieces.push_back({.text = {}, .offset = 0, .length = size});
  }
  headerSet(reply.headers, "Accept-Ranges", "bytes");
  // No Content-Length is set when a Content-Encoding header is present.
  if (!headerHas(reply.headers, "Content-Encoding")) {
    headerSet(reply.headers, "Content-Length", std::to_string(send_size));
  }
  // HEAD gets every header, Content-Length included, but no pieces.
  if (req.method == "HEAD") body.pieces.clear();
  reply.body.clear();
  reply.file = std::move(body);
  return reply;
}

}  // namespace vantro::staticsite
