#include "config/yaml_fields.hpp"

#include <yaml-cpp/eventhandler.h>

#include <fmt/format.h>

#include <optional>
#include <sstream>
#include <utility>

#include "base/duration.hpp"
#include "base/go_text.hpp"

namespace vantro::config {
namespace {

// yaml-cpp counts lines and columns from 0; editors count from 1.
std::string place(const YAML::Mark& mark) {
  // Errors without a position keep the "yaml: " prefix so that all messages start alike.
  if (mark.is_null()) return "yaml: ";
  return fmt::format("yaml: line {}, column {}: ", mark.line + 1, mark.column + 1);
}

std::string pathPrefix(const std::string& where) {
  return where.empty() ? "" : where + ": ";
}

Error fieldError(const YAML::Node& node, const std::string& where, std::string_view text) {
  return Error(place(node.Mark()) + pathPrefix(where) + std::string(text), ErrorKind::Invalid);
}

std::string kindOf(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Scalar:
      return base::Quote(node.Scalar());
    default:
      return "nothing";
  }
}

// A plain (unquoted) scalar; only these carry numbers and booleans.
bool isPlainScalar(const YAML::Node& node) {
  // yaml-cpp gives non-plain scalars the tag "!", so a quoted "8080" is refused as an integer and
  // a quoted "true" as a boolean.
  return node.IsScalar() && node.Tag() != "!";
}

// Where the first document after the first one with any content starts; also where yaml-cpp
// stops making progress: on some input (a "," where a document begins) it reports the same empty
// document at the same place for ever, so LoadAll would never return.
class LaterDocumentScan : public YAML::EventHandler {
 public:
  std::optional<YAML::Mark> content;  // of a later document that is not empty
  std::optional<YAML::Mark> stuck;

  void OnDocumentStart(const YAML::Mark& mark) override {
    // A second start at the same position means the parser made no progress.
    if (last_ && last_->pos == mark.pos) stuck = mark;
    last_ = mark;
    ++documents_;
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { Content(mark); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                const std::string&) override {
    Content(mark);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    Content(mark);
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    Content(mark);
  }
  void OnMapEnd() override {}

 private:
  void Content(const YAML::Mark& mark) {
    // Content of the first document is ignored. Null values do not count, so a trailing "---" with
    // nothing after it is accepted.
    if (documents_ > 1 && !content) content = mark;
  }

  std::optional<YAML::Mark> last_;
  std::size_t documents_ = 0;
};

}  // namespace

Result<YAML::Node> ParseYamlDocument(const std::string& content, LaterDocuments later) {
  try {
    if (later == LaterDocuments::Ignore) return YAML::Load(content);
    // A second document would otherwise be dropped without a word.
    std::istringstream stream(content);
    YAML::Parser parser(stream);
    LaterDocumentScan scan;
    // The loop stops as soon as either flag is set, which is what ends the endless empty-document
    // case.
    while (!scan.content && !scan.stuck && parser.HandleNextDocument(scan)) {
    }
    if (scan.stuck) {
      return Fail(place(*scan.stuck) + "did not find expected node content", ErrorKind::Invalid);
    }
    if (scan.content) {
      return Fail(place(*scan.content) + "the file must hold a single document",
                  ErrorKind::Invalid);
    }
    // The text is parsed again to build the node tree; the scan kept no nodes.
    return YAML::Load(content);
  } catch (const YAML::Exception& e) {
    // Syntax errors from either parse become Invalid errors with their position.
    return Fail(place(e.mark) + e.msg, ErrorKind::Invalid);
  }
}

Error YamlValueError(const YAML::Node& node, const std::string& where, std::string_view wanted) {
  return fieldError(node, where, fmt::format("expected {}, got {}", wanted, kindOf(node)));
}

FieldReader TextField(std::string& out) {
  return [&out](const YAML::Node& value, const std::string& where) -> Status {
    // Null leaves `out` unchanged, so a default survives "key:" with no value. Any scalar,
    // including a number, is taken as its text.
    if (value.IsNull()) return Ok();
    if (!value.IsScalar()) return std::unexpected(YamlValueError(value, where, "a string"));
    out = value.Scalar();
    return Ok();
  };
}

FieldReader IntegerField(std::int64_t& out) {
  return [&out](const YAML::Node& value, const std::string& where) -> Status {
    if (value.IsNull()) return Ok();
    std::int64_t n = 0;
    // Values that do not fit in int64 fail the decode and get the same message.
    if (!isPlainScalar(value) || !YAML::convert<std::int64_t>::decode(value, n)) {
      return std::unexpected(YamlValueError(value, where, "an integer"));
    }
    out = n;
    return Ok();
  };
}

FieldReader BooleanField(bool& out) {
  return [&out](const YAML::Node& value, const std::string& where) -> Status {
    if (value.IsNull()) return Ok();
    bool b = false;
    if (!isPlainScalar(value) || !YAML::convert<bool>::decode(value, b)) {
      return std::unexpected(YamlValueError(value, where, "a boolean"));
    }
    out = b;
    return Ok();
  };
}

FieldReader DurationField(std::chrono::nanoseconds& out) {
  return [&out](const YAML::Node& value, const std::string& where) -> Status {
    if (value.IsNull()) return Ok();
    // Quoted durations are accepted, because the text is parsed by ParseDuration rather than by
    // the YAML reader.
    if (!value.IsScalar()) return std::unexpected(YamlValueError(value, where, "a duration"));
    auto d = base::ParseDuration(value.Scalar());
    if (!d) {
      // The message is prefixed with the position and the path of the value.
      return Wrap(place(value.Mark()) + where, std::move(d).error());
    }
    out = *d;
    return Ok();
  };
}

FieldReader TextListField(std::vector<std::string>& out) {
  return [&out](const YAML::Node& value, const std::string& where) -> Status {
    // Items go into a local vector, so a bad item leaves `out` unchanged. A null value yields an
    // empty list, which replaces any earlier value.
    std::vector<std::string> items;
    auto read = ReadList(value, where, [&items](const YAML::Node& v, const std::string& at) {
      return TextField(items.emplace_back())(v, at);
    });
    if (!read) return read;
    out = std::move(items);
    return Ok();
  };
}

Status ReadList(const YAML::Node& node, const std::string& where, const FieldReader& element) {
  if (node.IsNull()) return Ok();
  if (!node.IsSequence()) return std::unexpected(YamlValueError(node, where, "a list"));
  for (std::size_t i = 0; i < node.size(); ++i) {
    // Each item's path is its index, for example "allow_cidrs[2]".
    if (auto read = element(node[i], fmt::format("{}[{}]", where, i)); !read) return read;
  }
  return Ok();
}

Status ReadMapping(const YAML::Node& node, const std::string& where, const FieldReaders& fields,
                   UnknownKeys unknown) {
  if (node.IsNull()) return Ok();
  if (!node.IsMap()) return std::unexpected(YamlValueError(node, where, "a mapping"));
  const bool refuse = unknown == UnknownKeys::Refuse;
  std::map<std::string, YAML::Mark> seen;
  for (const auto& item : node) {
    const YAML::Node& key = item.first;
    if (!key.IsScalar()) {
      // When unknown keys are ignored, non-text keys are skipped as well.
      if (!refuse) continue;
      return std::unexpected(fieldError(key, where, "keys must be text, got " + kindOf(key)));
    }
    const std::string& name = key.Scalar();
    const auto field = fields.find(name);
    if (field == fields.end()) {
      if (!refuse) continue;
      return std::unexpected(fieldError(key, where, "unknown key " + base::Quote(name)));
    }
    // Only known keys are tracked, so repeated ignored keys pass. The message cites the first
    // occurrence with 1-based numbers.
    if (auto [first, fresh] = seen.emplace(name, key.Mark()); !fresh) {
      return std::unexpected(Error(
          fmt::format("{}mapping key {} already defined at line {}, column {}", place(key.Mark()),
                      base::Quote(name), first->second.line + 1, first->second.column + 1),
          ErrorKind::Invalid));
    }
    // Paths nest with dots, for example "tunnels[0].static.root".
    const std::string path = where.empty() ? name : where + "." + name;
    if (auto read = field->second(item.second, path); !read) return read;
  }
  return Ok();
}

Status ReadDocument(const YAML::Node& root, const FieldReaders& fields, UnknownKeys unknown) {
  // YAML exceptions raised while the readers walk the nodes become positioned Invalid errors, as
  // in ParseYamlDocument.
  try {
    return ReadMapping(root, "", fields, unknown);
  } catch (const YAML::Exception& e) {
    return Fail(place(e.mark) + e.msg, ErrorKind::Invalid);
  }
}

}  // namespace vantro::config
