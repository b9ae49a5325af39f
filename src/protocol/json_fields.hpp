// Reading and writing flat JSON records by the rules of Go's encoding/json, which the edge's
// messages follow: compact output, missing or null members leave a field alone, unknown members
// are ignored, a member of the wrong JSON type is an error. Shared by the control payloads and
// the HTTP start documents.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace vantro::protocol::detail {

// Ordered both ways: members keep their order when a received value is passed on.
using Json = nlohmann::ordered_json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Compact text; invalid UTF-8 becomes U+FFFD instead of failing. "<", ">" and "&" stay as they
// are: every JSON reader decodes them alike, escaped or not.
std::string Dump(const Json& value);

// Headers as an array of [name, value] arrays.
Json HeadersToJSON(const HeaderList& headers);

// Reads the members of one object into fields. The first failure is kept; later reads are
// skipped once a read has failed.
class ObjectReader {
 public:
  ObjectReader(const Json& object, std::string_view record) : object_(object), record_(record) {}

  ObjectReader& String(std::string_view key, std::string& out);
  ObjectReader& Int(std::string_view key, std::int64_t& out);
  ObjectReader& Bool(std::string_view key, bool& out);
  ObjectReader& StringList(std::string_view key, std::vector<std::string>& out);
  ObjectReader& Base64(std::string_view key, std::vector<std::uint8_t>& out);
  ObjectReader& Headers(std::string_view key, HeaderList& out);
  ObjectReader& Headers(std::string_view key, std::optional<HeaderList>& out);
  // RFC 3339 text.
  ObjectReader& Time(std::string_view key, std::chrono::system_clock::time_point& out);
  // Any JSON value, kept as compact JSON text ("null" included).
  ObjectReader& Raw(std::string_view key, std::string& out);
  // A nested record: null clears it, an object fills it in place.
  template <class T>
  ObjectReader& Record(std::string_view key, std::optional<T>& out,
                       const std::function<void(ObjectReader&, T&)>& read);

  Status Done() { return std::move(status_); }

 private:
  // The member under `key`; nullptr when it is missing or an earlier read failed.
  const Json* Present(std::string_view key);
  // As Present, but a JSON null also gives nullptr: scalars keep their value on null.
  const Json* Member(std::string_view key);
  void TypeError(std::string_view key, const Json& value, std::string_view type);

  const Json& object_;
  std::string_view record_;
  Status status_;
};

// Parses one whole JSON document.
Result<Json> ParseJSON(std::string_view text);

// Parses `text` and hands its top-level object to `read`. A top-level null reads nothing, unless
// `null_ok` is false.
Status DecodeRecord(std::string_view text, std::string_view record,
                    const std::function<void(ObjectReader&)>& read, bool null_ok = true);

template <class T>
ObjectReader& ObjectReader::Record(std::string_view key, std::optional<T>& out,
                                   const std::function<void(ObjectReader&, T&)>& read) {
  const Json* v = Present(key);
  if (v == nullptr) return *this;
  if (v->is_null()) {
    out.reset();
    return *this;
  }
  if (!v->is_object()) {
    TypeError(key, *v, "object");
    return *this;
  }
  if (!out) out.emplace();
  ObjectReader nested(*v, record_);
  read(nested, *out);
  status_ = nested.Done();
  return *this;
}

}  // namespace vantro::protocol::detail
