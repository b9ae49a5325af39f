/*
 * Turns the request-start and response-start payloads into compact JSON text and back. EncodeJSON
 * checks that every text is plain and otherwise hands the payload to detail::EncodeGeneral. Each
 * Decode...Document first tries PlainReader through ReadPlain...Start and falls back to
 * detail::DecodeGeneral..., which runs DecodeJSON on a fresh payload. The direct writer and reader
 * are tied to the member order and spelling that EncodeGeneral produces. A member change must
 * therefore be made in the direct writer, the direct reader, EncodeGeneral and DecodeJSON
 * together.
 */
#include "protocol/http_start_documents.hpp"

#include <charconv>

#include "protocol/json_fields.hpp"

namespace vantro::protocol {

using detail::Json;
using detail::ObjectReader;

// Every request carries one start document each way, so the usual ones skip the JSON library:
// when every text in them is plain (printable ASCII without quote or backslash), the compact
// form is written directly, and a document in exactly that form is read directly. Anything
// else (escapes, other characters, another member order, spaces) takes the general path, so
// the bytes written and the values read never differ from it.
namespace {

// True only when no byte needs escaping. Control bytes, quote, backslash and every byte above
// 0x7e, including each byte of multi-byte UTF-8, send the text to the general path; an empty text
// is plain.
bool Plain(std::string_view text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

bool PlainHeaders(const HeaderFields& headers) {
  for (const auto& [name, value] : headers) {
    if (!Plain(name) || !Plain(value)) return false;
  }
  return true;
}

// Writes the text between quotes with no escaping, so it is only called once Plain has accepted
// that text.
void AppendString(std::string& out, std::string_view text) {
  out += '"';
  out += text;
  out += '"';
}

void AppendHeaders(std::string& out, const HeaderFields& headers) {
  out += '[';
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    AppendString(out, headers[i].first);
    out += ',';
    AppendString(out, headers[i].second);
    out += ']';
  }
  out += ']';
}

// Reads the compact plain form; any step that does not match gives up.
class PlainReader {
 public:
  // Each method either consumes what it matches and returns true, or returns false. Callers give
  // up on the first false and take the general path, so a partial advance is never rewound or
  // reused.
  explicit PlainReader(std::string_view text) : text_(text) {}

  bool Literal(std::string_view expected) {
    // at_ only grows by matched lengths, so it never passes the end. A literal running past the
    // end is clamped by substr and simply compares unequal.
    if (text_.substr(at_, expected.size()) != expected) return false;
    at_ += expected.size();
    return true;
  }
  bool String(std::string& out) {
    if (!Literal("\"")) return false;
    // A plain string holds no backslash, so the next quote always closes it. Plain on the slice
    // rejects any byte the writer would never have produced.
    const auto end = text_.find('"', at_);
    if (end == std::string_view::npos) return false;
    const auto value = text_.substr(at_, end - at_);
    if (!Plain(value)) return false;
    out.assign(value);
    at_ = end + 1;
    return true;
  }
  bool Headers(HeaderFields& out) {
    if (!Literal("[")) return false;
    // An empty list is accepted only as "[]". Otherwise pairs are read while a comma follows, and
    // a final "]" must close the list.
    if (Literal("]")) return true;
    do {
      std::string name;
      std::string value;
      if (!Literal("[") || !String(name) || !Literal(",") || !String(value) || !Literal("]")) {
        return false;
      }
      // Fields are appended, so out must start empty; both callers pass a freshly made list.
      out.emplace_back(std::move(name), std::move(value));
    } while (Literal(","));
    return Literal("]");
  }
  bool Bool(bool& out) {
    if (Literal("true")) {
      out = true;
      return true;
    }
    if (Literal("false")) {
      out = false;
      return true;
    }
    return false;
  }
  // An integer as the encoder writes it: no leading zero, at most 18 digits (no overflow).
  bool Int(std::int64_t& out) {
    // For "-42," digits_at skips the minus, end stops at the comma and digits is 2. from_chars
    // then reads -42 including the sign. At most 18 digits keeps the magnitude below 10^18, inside
    // int64.
    std::size_t digits_at = at_;
    if (digits_at < text_.size() && text_[digits_at] == '-') ++digits_at;
    std::size_t end = digits_at;
    while (end < text_.size() && text_[end] >= '0' && text_[end] <= '9') ++end;
    const std::size_t digits = end - digits_at;
    if (digits == 0 || digits > 18 || (digits > 1 && text_[digits_at] == '0')) return false;
    if (digits_at > at_ && text_[digits_at] == '0') return false;  // "-0" is the library's call
    // A fraction or exponent would make the library read a float, so such text is left to the
    // general reader's type check.
    if (end < text_.size() && (text_[end] == '.' || text_[end] == 'e' || text_[end] == 'E')) {
      return false;
    }
    std::from_chars(text_.data() + at_, text_.data() + end, out);
    at_ = end;
    return true;
  }
  bool AtEnd() const { return at_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

std::optional<HTTPRequestStartPayload> ReadPlainRequestStart(std::string_view text) {
  HTTPRequestStartPayload p;
  PlainReader r(text);
  // Members must appear in exactly the order and spelling EncodeJSON writes. A missing has_body, a
  // space or another order gives nullopt, and the general decoder reads the text instead.
  if (!r.Literal(R"({"method":)") || !r.String(p.Method) || !r.Literal(R"(,"path":)") ||
      !r.String(p.Path) || !r.Literal(R"(,"headers":)") || !r.Headers(p.Headers) ||
      !r.Literal(R"(,"has_body":)") || !r.Bool(p.HasBody)) {
    return std::nullopt;
  }
  // The encoder leaves remote_addr out when empty, so the member is optional, but once its key is
  // present its value must be a plain string.
  if (r.Literal(R"(,"remote_addr":)") && !r.String(p.RemoteAddr)) return std::nullopt;
  // AtEnd also rejects trailing whitespace, which only the general parser judges.
  if (!r.Literal("}") || !r.AtEnd()) return std::nullopt;
  return p;
}

std::optional<HTTPResponseStartPayload> ReadPlainResponseStart(std::string_view text) {
  HTTPResponseStartPayload p;
  PlainReader r(text);
  if (!r.Literal(R"({"status":)") || !r.Int(p.Status) || !r.Literal(R"(,"headers":)")) {
    return std::nullopt;
  }
  // "null" leaves Headers as nullopt, as for a payload written without headers; anything else must
  // be a header array.
  if (!r.Literal("null")) {
    p.Headers.emplace();
    if (!r.Headers(*p.Headers)) return std::nullopt;
  }
  // upstream_offline is only written when true, yet an explicit false is accepted here as well.
  if (r.Literal(R"(,"upstream_offline":)") && !r.Bool(p.UpstreamOffline)) return std::nullopt;
  if (!r.Literal("}") || !r.AtEnd()) return std::nullopt;
  return p;
}

}  // namespace

// One non-plain text sends the whole payload through EncodeGeneral, so both paths yield the same
// bytes for the same payload.
std::string EncodeJSON(const HTTPRequestStartPayload& p) {
  if (!Plain(p.Method) || !Plain(p.Path) || !PlainHeaders(p.Headers) || !Plain(p.RemoteAddr)) {
    return detail::EncodeGeneral(p);
  }
  std::string out;
  out.reserve(96 + p.Path.size() + p.Headers.size() * 48);
  out += R"({"method":)";
  AppendString(out, p.Method);
  out += R"(,"path":)";
  AppendString(out, p.Path);
  out += R"(,"headers":)";
  AppendHeaders(out, p.Headers);
  out += R"(,"has_body":)";
  out += p.HasBody ? "true" : "false";
  if (!p.RemoteAddr.empty()) {
    out += R"(,"remote_addr":)";
    AppendString(out, p.RemoteAddr);
  }
  out += '}';
  return out;
}

std::string EncodeJSON(const HTTPResponseStartPayload& p) {
  // Status and the flag never need escaping, so only header text can send this payload to
  // EncodeGeneral.
  if (p.Headers && !PlainHeaders(*p.Headers)) return detail::EncodeGeneral(p);
  std::string out;
  out.reserve(64 + (p.Headers ? p.Headers->size() * 48 : 0));
  out += R"({"status":)";
  // std::to_string writes the int64 in plain decimal, such as 200 or -1, as the library does.
  out += std::to_string(p.Status);
  out += R"(,"headers":)";
  if (p.Headers) {
    AppendHeaders(out, *p.Headers);
  } else {
    out += "null";
  }
  if (p.UpstreamOffline) out += R"(,"upstream_offline":true)";
  out += '}';
  return out;
}

// Members missing or null in the text leave the fields of out unchanged, so callers wanting
// defaults pass a fresh payload.
Status DecodeJSON(std::string_view text, HTTPRequestStartPayload& out) {
  return detail::DecodeRecord(text, "httpRequestStartPayload", [&](ObjectReader& r) {
    r.String("method", out.Method)
        .String("path", out.Path)
        .Headers("headers", out.Headers)
        .Bool("has_body", out.HasBody)
        .String("remote_addr", out.RemoteAddr);
  });
}

Status DecodeJSON(std::string_view text, HTTPResponseStartPayload& out) {
  return detail::DecodeRecord(text, "httpResponseStartPayload", [&](ObjectReader& r) {
    r.Int("status", out.Status)
        .Headers("headers", out.Headers)
        .Bool("upstream_offline", out.UpstreamOffline);
  });
}

Result<HTTPRequestStartPayload> DecodeHTTPRequestStartDocument(std::string_view text) {
  // A nullopt from the plain reader is no error; it only means the text is not in the direct form.
  // Real errors come from the general decoder.
  if (auto plain = ReadPlainRequestStart(text)) return std::move(*plain);
  return detail::DecodeGeneralRequestStart(text);
}

Result<HTTPResponseStartPayload> DecodeHTTPResponseStartDocument(std::string_view text) {
  if (auto plain = ReadPlainResponseStart(text)) return std::move(*plain);
  return detail::DecodeGeneralResponseStart(text);
}

namespace detail {

std::string EncodeGeneral(const HTTPRequestStartPayload& p) {
  Json j = Json::object();
  j["method"] = p.Method;
  j["path"] = p.Path;
  j["headers"] = HeadersToJSON(p.Headers);
  j["has_body"] = p.HasBody;
  if (!p.RemoteAddr.empty()) j["remote_addr"] = p.RemoteAddr;
  return Dump(j);
}

std::string EncodeGeneral(const HTTPResponseStartPayload& p) {
  Json j = Json::object();
  j["status"] = p.Status;
  // An absent header list is written as JSON null rather than left out, so "headers" is always
  // present.
  j["headers"] = p.Headers ? HeadersToJSON(*p.Headers) : Json(nullptr);
  if (p.UpstreamOffline) j["upstream_offline"] = true;
  return Dump(j);
}

namespace {

// A fresh payload filled from `text` by the library.
template <class Payload>
Result<Payload> DecodeFresh(std::string_view text) {
  // Starting from a default payload means members absent from the text keep their defaults.
  Payload payload;
  if (auto status = DecodeJSON(text, payload); !status) {
    return std::unexpected(std::move(status).error());
  }
  return payload;
}

}  // namespace

Result<HTTPRequestStartPayload> DecodeGeneralRequestStart(std::string_view text) {
  return DecodeFresh<HTTPRequestStartPayload>(text);
}

Result<HTTPResponseStartPayload> DecodeGeneralResponseStart(std::string_view text) {
  return DecodeFresh<HTTPResponseStartPayload>(text);
}

}  // namespace detail
}  // namespace vantro::protocol
