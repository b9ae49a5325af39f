/*
 * Maps file names and leading bytes to media type strings. TypeByExtension looks an extension up
 * in a table built once, on first use, from the built-in entries overlaid by the lines of
 * /etc/mime.types, trying a lowercase spelling second. DetectContentType runs a fixed sequence of
 * byte-signature checks over at most the first 512 bytes and returns the first match, with a
 * text-or-binary guess as the last resort.
 */
#include "staticsite/media_types.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "base/go_text.hpp"

namespace vantro::staticsite {
namespace {

// Text types read from the system table get a UTF-8 charset unless one is already named:
// "text/css" becomes "text/css; charset=utf-8", while "image/png" and "text/html; charset=latin1"
// pass through unchanged.
std::string withCharset(std::string type) {
  if (type.starts_with("text/") && type.find("charset=") == std::string::npos) {
    type += "; charset=utf-8";
  }
  return type;
}

using TypeTable = std::unordered_map<std::string, std::string>;

// Used where the system table is missing or does not list an extension.
const std::pair<const char*, const char*> kBuiltin[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp4", "video/mp4"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
};

// Built-in entries go in first so a system line for the same extension overwrites them, and a
// later system line overwrites an earlier one. When the file cannot be opened, getline fails at
// once and only the built-in entries remain.
TypeTable loadTable() {
  TypeTable table;
  for (const auto& [ext, type] : kBuiltin) table[ext] = type;
  std::ifstream in("/etc/mime.types");
  std::string line;
  while (std::getline(in, line)) {
    // Everything from "#" on is a comment; a line left empty by this yields no type and is skipped
    // below.
    if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string type;
    // The first field is the type and each further field an extension, stored with a leading dot,
    // so "image/png png" maps ".png".
    if (!(fields >> type)) continue;
    std::string ext;
    while (fields >> ext) table["." + ext] = withCharset(type);
  }
  return table;
}

const TypeTable& table() {
  // A function-local static is built on the first call, and the language runs that initialisation
  // only once even when first calls race.
  static const TypeTable t = loadTable();
  return t;
}

bool isWS(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}
// The byte that must follow a matched HTML tag name.
bool isTT(unsigned char c) {
  return c == ' ' || c == '>';
}

bool hasPrefix(std::string_view data, std::string_view sig) {
  return data.starts_with(sig);
}

// A signature with a mask: every byte of the data, masked, equals the pattern.
bool masked(std::string_view data, std::string_view mask, std::string_view pattern) {
  // The data must be at least as long as the pattern; mask and pattern are read index by index, so
  // they are expected to be the same length.
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((data[i] & mask[i]) != pattern[i]) return false;
  }
  return true;
}

// "<TAG" case-insensitively after leading white space, followed by a space or ">".
bool htmlSig(std::string_view data, std::string_view tag) {
  std::size_t i = 0;
  while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
  data.remove_prefix(i);
  // One byte past the tag is needed for the terminator check, so "<p" alone fails while "<p>"
  // passes.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t k = 0; k < tag.size(); ++k) {
    auto c = static_cast<unsigned char>(data[k]);
    // For a letter in the tag, clearing bit 0x20 of the data byte folds ASCII lowercase to
    // uppercase, so "<html" matches "<HTML"; other tag bytes such as "!", "-" and the space in
    // "<!DOCTYPE HTML" must match exactly.
    if (tag[k] >= 'A' && tag[k] <= 'Z') c &= 0xDF;
    if (c != static_cast<unsigned char>(tag[k])) return false;
  }
  // This rejects longer names that share a prefix: "<br>" passes for "<BR", but "<bold>" fails for
  // "<B" because "o" is not a terminator.
  return isTT(static_cast<unsigned char>(data[tag.size()]));
}

bool mp4Sig(std::string_view data) {
  if (data.size() < 12) return false;
  const auto u = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  // The first four bytes are read big-endian as the box size, which must fit inside the (at most
  // 512) bytes given and be a multiple of four.
  const std::size_t box = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Each four-byte entry after the type is a candidate brand; with a box of 24 the offsets 8, 16
  // and 20 are tried.
  for (std::size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

// Only the last path segment counts: "a.b/c" gives "" and "x/y.tar.gz" gives ".gz"; a leading dot,
// as in ".env", makes the whole name the extension.
std::string_view ExtensionOf(std::string_view name) {
  const auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

// The exact spelling is tried first, then the base::AsciiLower form; an empty extension never
// reaches the table.
std::string TypeByExtension(std::string_view ext) {
  if (ext.empty()) return {};
  const auto& t = table();
  if (auto it = t.find(std::string(ext)); it != t.end()) return it->second;
  if (auto it = t.find(base::AsciiLower(ext)); it != t.end()) return it->second;
  return {};
}

std::string DetectContentType(std::string_view data) {
  using namespace std::string_view_literals;
  // Only the first 512 bytes decide, the same count serveContent reads for sniffing.
  if (data.size() > 512) data = data.substr(0, 512);
  static constexpr std::array kHTML = {"<!DOCTYPE HTML"sv,
                                       "<HTML"sv,
                                       "<HEAD"sv,
                                       "<SCRIPT"sv,
                                       "<IFRAME"sv,
                                       "<H1"sv,
                                       "<DIV"sv,
                                       "<FONT"sv,
                                       "<TABLE"sv,
                                       "<A"sv,
                                       "<STYLE"sv,
                                       "<TITLE"sv,
                                       "<B"sv,
                                       "<BODY"sv,
                                       "<BR"sv,
                                       "<P"sv,
                                       "<!--"sv};
  // Checks run in a fixed order and the first hit wins: HTML tags, an XML declaration, exact
  // prefixes, masked prefixes, the two bytes at offset 34, MP4, and finally the binary test.
  for (auto tag : kHTML) {
    if (htmlSig(data, tag)) return "text/html; charset=utf-8";
  }
  {
    std::size_t i = 0;
    while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
    // Unlike the HTML tags, "<?xml" is matched case-sensitively and needs no terminator byte.
    if (data.substr(i).starts_with("<?xml")) return "text/xml; charset=utf-8";
  }
  struct Exact {
    std::string_view sig;
    const char* type;
  };
  static constexpr Exact kExact[] = {
      {"%PDF-"sv, "application/pdf"},
      {"%!PS-Adobe-"sv, "application/postscript"},
      {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM"sv, "image/bmp"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
      {"ID3"sv, "audio/mpeg"},
      {"OggS\x00"sv, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
      {"\x1A\x45\xDF\xA3"sv, "video/webm"},
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO"sv, "font/otf"},
      {"ttcf"sv, "font/collection"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  // Prefixes are compared byte for byte; input shorter than a signature never matches it.
  for (const auto& e : kExact) {
    if (hasPrefix(data, e.sig)) return e.type;
  }
  struct Masked {
    std::string_view mask, pattern;
    const char* type;
  };
  static constexpr Masked kMasked[] = {
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
       "image/webp"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv,
       "audio/aiff"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv,
       "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv,
       "audio/wave"},
  };
  for (const auto& m : kMasked) {
    // Zero bytes in a mask skip the matching data bytes, so the four bytes after the first four
    // may hold anything.
    if (masked(data, m.mask, m.pattern)) return m.type;
  }
  // This needs at least 36 bytes, and only bytes 34 and 35 are looked at.
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  if (mp4Sig(data)) return "video/mp4";
  // Empty data has no binary byte and is reported as UTF-8 plain text; tab, line feed, form feed,
  // carriage return and escape are allowed in text.
  const bool binary = std::ranges::any_of(data, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace vantro::staticsite
