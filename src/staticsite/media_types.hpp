// Media types of static files: by file extension from the system table (/etc/mime.types) over a
// built-in table of the common web types, and by content where the extension says nothing.
#pragma once

#include <string>
#include <string_view>

namespace vantro::staticsite {

// The type for an extension with its dot (".html"), "" when none is known. Case is ignored when
// the exact spelling is not listed. Text types carry "; charset=utf-8".
std::string TypeByExtension(std::string_view ext);

// The extension of the last path segment, from its last "." ("" when there is none).
std::string_view ExtensionOf(std::string_view name);

// The WHATWG MIME Sniffing answer for the first bytes of a resource (at most 512 are looked at):
// never "" (application/octet-stream when nothing matches).
std::string DetectContentType(std::string_view data);

}  // namespace vantro::staticsite
