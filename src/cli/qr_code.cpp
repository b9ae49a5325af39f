/*
 * Turns text into a terminal QR code with libqrencode and builds the banner's QR block from a
 * tunnel's primary link. linkQRCodeBlock chains primaryLink and renderQRCode, and gives ""
 * whenever a step yields nothing.
 */
#include "cli/qr_code.hpp"

#include <qrencode.h>
#include <unistd.h>

#include <memory>

#include "base/platform.hpp"

namespace vantro::cli {
namespace {

constexpr int kQuietZone = 4;
// Black on bright white, whatever the terminal's own colours are.
constexpr std::string_view kCodeColours = "\x1b[30;107m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

std::string renderQRCode(std::string_view text) {
  const std::string input(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(input.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!code) return "";
  const int width = code->width;
  auto dark = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= width || y >= width) return false;
    // Bit 0 of each module byte marks it dark, and positions outside the symbol count as the light
    // quiet zone.
    return (code->data[y * width + x] & 1) != 0;
  };
  std::string out;
  // Each output line packs two module rows. Example: a width of 21 gives 29 rows with the margin,
  // so 15 lines; the lower half of the last line lies outside the symbol and stays light.
  for (int y = -kQuietZone; y < width + kQuietZone; y += 2) {
    out += "  ";
    out += kCodeColours;
    for (int x = -kQuietZone; x < width + kQuietZone; ++x) {
      const bool top = dark(x, y);
      const bool bottom = dark(x, y + 1);
      if (top && bottom) {
        out += "\u2588";  // full block
      } else if (top) {
        out += "\u2580";  // upper half block
      } else if (bottom) {
        out += "\u2584";  // lower half block
      } else {
        out += ' ';
      }
    }
    // The colours are reset at the end of each line, so the newline and the following text keep
    // the terminal's own colours.
    out += kReset;
    out += '\n';
  }
  return out;
}

std::string primaryLink(const client::ClientTunnel& tunnel) {
  if (!tunnel.CustomDomain.empty()) return "https://" + tunnel.CustomDomain;
  if (!tunnel.SubDomain.empty()) return "https://" + tunnel.SubDomain;
  return tunnel.RemoteAddr;
}

std::string linkQRCodeBlock(const client::ClientTunnel& tunnel) {
  if (!base::IsConsole(STDOUT_FILENO)) return "";
  const std::string link = primaryLink(tunnel);
  if (link.empty()) return "";
  const std::string code = renderQRCode(link);
  return code.empty() ? "" : "\n" + code;
}

}  // namespace vantro::cli
