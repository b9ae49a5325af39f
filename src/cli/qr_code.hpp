// A QR code of a tunnel's public link for the console, so it can be opened on a phone.
#pragma once

#include <string>
#include <string_view>

#include "client/tunnel_client.hpp"

namespace vantro::cli {

// Rows of Unicode half blocks (two modules per character cell, a quiet zone of four modules),
// dark modules in black on a white background set explicitly, so that the code scans on dark and
// light terminals alike. Empty when the text cannot be encoded.
std::string renderQRCode(std::string_view text);

// The link the banner shows first: the custom domain, else the public name, else the TCP
// address; empty when the tunnel has none.
std::string primaryLink(const client::ClientTunnel& tunnel);

// The banner's QR code block for `--qr`: empty unless standard output is a terminal.
std::string linkQRCodeBlock(const client::ClientTunnel& tunnel);

}  // namespace vantro::cli
