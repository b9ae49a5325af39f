/*
 * Reads flat JSON objects into C++ fields and writes values back out as compact text, following
 * the Go decoder's rules. DecodeRecord parses the text through ParseJSON and checks the top level.
 * It then hands an ObjectReader to a callback that chains typed reads. The reader keeps one
 * Status; once a read fails, Present returns nullptr, so every later read in the chain does
 * nothing and Done returns that first error. Error texts name the record and member in the Go
 * decoder's wording.
 */
#include "protocol/json_fields.hpp"

#include <limits>

#include "base/encoding.hpp"
#include "base/json_error.hpp"
#include "base/time_format.hpp"

namespace vantro::protocol::detail {

namespace {

// JSON type names as Go's decoder prints them in its errors.
std::string_view KindOf(const Json& value) {
  // Signed, unsigned and float numbers all report as "number", so an error's type name does not
  // depend on how the library stored the value.
  switch (value.type()) {
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return value.type_name();
  }
}

// Writing a value back out (a message's "data") recurses once per level; real messages nest a
// few levels.
constexpr int kMaxDepth = 1000;

}  // namespace

std::string Dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json HeadersToJSON(const HeaderList& headers) {
  Json list = Json::array();
  for (const auto& [name, value] : headers) list.push_back(Json::array({name, value}));
  return list;
}

const Json* ObjectReader::Present(std::string_view key) {
  // Every read goes through here, so after the first error no member is looked at again and
  // status_ keeps that first error.
  if (!status_) return nullptr;
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

const Json* ObjectReader::Member(std::string_view key) {
  const Json* v = Present(key);
  // Scalar readers use this, so "count": null leaves the field as it was. List and record readers
  // call Present instead to treat null as clearing.
  return v != nullptr && !v->is_null() ? v : nullptr;
}

void ObjectReader::TypeError(std::string_view key, const Json& value, std::string_view type) {
  status_ = Failf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", KindOf(value),
                  record_, key, type);
}

ObjectReader& ObjectReader::String(std::string_view key, std::string& out) {
  if (const Json* v = Member(key)) {
    if (v->is_string()) {
      out = v->get_ref<const std::string&>();
    } else {
      TypeError(key, *v, "string");
    }
  }
  return *this;
}

ObjectReader& ObjectReader::Int(std::string_view key, std::int64_t& out) {
  if (const Json* v = Member(key)) {
    // Only integer literals within int64 fit; 1.0, 1e3 and 2^63 do not.
    if (v->is_number_unsigned() &&
        v->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    } else if (v->is_number_integer() && !v->is_number_unsigned()) {
      // The library stores non-negative literals as unsigned, and those also count as
      // is_number_integer, hence the exclusion here and the cap above. For example
      // 9223372036854775808 fails, -5 lands here and 1.5 fails as a float.
      out = v->get<std::int64_t>();
    } else {
      TypeError(key, *v, "int64");
    }
  }
  return *this;
}

ObjectReader& ObjectReader::Bool(std::string_view key, bool& out) {
  if (const Json* v = Member(key)) {
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      TypeError(key, *v, "bool");
    }
  }
  return *this;
}

ObjectReader& ObjectReader::StringList(std::string_view key, std::vector<std::string>& out) {
  const Json* v = Present(key);
  if (v == nullptr) return *this;
  // Unlike scalars, a null list clears the field. A null element reads as an empty string, so
  // ["a", null] gives {"a", ""}.
  if (v->is_null()) {
    out.clear();
    return *this;
  }
  if (!v->is_array()) {
    TypeError(key, *v, "[]string");
    return *this;
  }
  // Items are collected locally and moved into out only after all of them pass, so a type error
  // leaves out unchanged.
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const Json& item : *v) {
    if (item.is_null()) {
      list.emplace_back();
    } else if (item.is_string()) {
      list.push_back(item.get_ref<const std::string&>());
    } else {
      TypeError(key, item, "string");
      return *this;
    }
  }
  out = std::move(list);
  return *this;
}

ObjectReader& ObjectReader::Base64(std::string_view key, std::vector<std::uint8_t>& out) {
  const Json* v = Present(key);
  if (v == nullptr) return *this;
  if (v->is_null()) {
    out.clear();
    return *this;
  }
  if (!v->is_string()) {
    TypeError(key, *v, "[]uint8");
    return *this;
  }
  auto bytes = base::Base64Decode(v->get_ref<const std::string&>());
  if (!bytes) {
    // A Base64 failure becomes the status as is, without the record and key that type errors name.
    status_ = std::unexpected(bytes.error());
    return *this;
  }
  out = std::move(*bytes);
  return *this;
}

ObjectReader& ObjectReader::Headers(std::string_view key, HeaderList& out) {
  // A missing member leaves out alone. Null or an array go through the optional overload, where
  // null ends as an empty list because this field has no absent state. out is written only while
  // the status is good.
  if (Present(key) == nullptr) return *this;
  std::optional<HeaderList> list;
  Headers(key, list);
  if (status_) out = list ? std::move(*list) : HeaderList{};
  return *this;
}

ObjectReader& ObjectReader::Headers(std::string_view key, std::optional<HeaderList>& out) {
  const Json* v = Present(key);
  if (v == nullptr) return *this;
  if (v->is_null()) {
    out.reset();
    return *this;
  }
  if (!v->is_array()) {
    TypeError(key, *v, "[][2]string");
    return *this;
  }
  HeaderList list;
  list.reserve(v->size());
  for (const Json& field : *v) {
    // The slot is added before the field is inspected, so a null field becomes a pair of empty
    // strings and later fields keep their positions.
    auto& [name, value] = list.emplace_back();
    if (field.is_null()) continue;
    if (!field.is_array()) {
      TypeError(key, field, "[2]string");
      return *this;
    }
    // [name, value]: a missing element reads as empty, extra elements are ignored.
    std::string* slots[] = {&name, &value};
    for (std::size_t i = 0; i < 2 && i < field.size(); ++i) {
      if (field[i].is_string()) {
        *slots[i] = field[i].get_ref<const std::string&>();
      } else if (!field[i].is_null()) {
        TypeError(key, field[i], "string");
        return *this;
      }
    }
  }
  out = std::move(list);
  return *this;
}

ObjectReader& ObjectReader::Time(std::string_view key, std::chrono::system_clock::time_point& out) {
  if (const Json* v = Member(key)) {
    if (!v->is_string()) {
      TypeError(key, *v, "time.Time");
      return *this;
    }
    auto t = base::ParseRFC3339(v->get_ref<const std::string&>());
    if (!t) {
      // A parse failure is wrapped with "json: field Record.key" in front of the parser's own
      // error instead of replaced by a type error.
      status_ = Wrap(fmt::format("json: field {}.{}", record_, key), std::move(t).error());
      return *this;
    }
    out = *t;
  }
  return *this;
}

ObjectReader& ObjectReader::Raw(std::string_view key, std::string& out) {
  // Uses Present, not Member, so a null member is kept as the text "null" rather than skipped.
  if (const Json* v = Present(key)) out = Dump(*v);
  return *this;
}

Result<Json> ParseJSON(std::string_view text) {
  // The depth check runs on the raw text, so a document nesting deeper than kMaxDepth is refused
  // before the library builds a value from it.
  if (base::JSONNestsDeeperThan(text, kMaxDepth)) return Fail("exceeded max depth");
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    // Parse errors arrive as library exceptions; only their message, passed through JSONErrorText,
    // goes into the returned error.
    return Fail(std::string(base::JSONErrorText(e.what())));
  }
}

Status DecodeRecord(std::string_view text, std::string_view record,
                    const std::function<void(ObjectReader&)>& read, bool null_ok) {
  auto parsed = ParseJSON(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  const Json& doc = *parsed;
  // With null_ok, a top-level null succeeds without calling read, so the caller's fields stay
  // untouched. DecodeMessage passes false, making null an error there.
  if (doc.is_null() && null_ok) return Ok();
  if (!doc.is_object()) {
    return Failf("json: cannot unmarshal {} into Go value of type protocol.{}", KindOf(doc),
                 record);
  }
  ObjectReader reader(doc, record);
  read(reader);
  // Done moves the status out, so it is taken once, after the callback has run.
  return reader.Done();
}

}  // namespace vantro::protocol::detail
