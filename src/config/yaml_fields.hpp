// Reads YAML mappings into records one known key at a time, with errors that name the line,
// column and key path of the fault. Only the configuration readers include this (yaml-cpp stays
// out of the headers other layers see).
#pragma once

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vantro::config {

// Reads one value; `where` is the key path of the value ("tunnels[0].name").
using FieldReader = std::function<Status(const YAML::Node& value, const std::string& where)>;
using FieldReaders = std::map<std::string_view, FieldReader>;

// Whether a mapping may hold keys its record does not define.
enum class UnknownKeys { Ignore, Refuse };

// What to do with documents after the first one ("---" separated); empty ones never count.
enum class LaterDocuments { Ignore, Refuse };

// The first document of the text; a syntax error reads "yaml: line L, column C: <reason>".
Result<YAML::Node> ParseYamlDocument(const std::string& content, LaterDocuments later);

// "yaml: line L, column C: <where>: expected <wanted>, got <what the node is>".
Error YamlValueError(const YAML::Node& node, const std::string& where, std::string_view wanted);

// Field readers. A null value (a key with nothing after it) leaves the field as it was. Quoted
// values are text: "8443" is not an integer and "yes" is not a boolean.
FieldReader TextField(std::string& out);
FieldReader IntegerField(std::int64_t& out);
FieldReader BooleanField(bool& out);  // YAML 1.1: true/false, yes/no, on/off, y/n
FieldReader DurationField(std::chrono::nanoseconds& out);  // "1h30m", "999ms"; bare integer: ns
FieldReader TextListField(std::vector<std::string>& out);  // null elements read as ""

// A list read element by element through `element` (paths "where[i]"); null is an empty list.
Status ReadList(const YAML::Node& node, const std::string& where, const FieldReader& element);

// Reads the known keys of a mapping (null reads as an empty one). A key given twice is always an
// error, since which of the two was meant cannot be known.
Status ReadMapping(const YAML::Node& node, const std::string& where, const FieldReaders& fields,
                   UnknownKeys unknown);

// ReadMapping on a document's root, with any exception yaml-cpp throws turned into an error.
Status ReadDocument(const YAML::Node& root, const FieldReaders& fields, UnknownKeys unknown);

}  // namespace vantro::config
