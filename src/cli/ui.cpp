/*
 * Keeps one process-wide colour switch and wraps text in ANSI escapes only while it is on.
 * initColor sets the switch once at start-up from the environment and from whether standard output
 * is a console. Every helper reads the switch on each call, so a later setColorEnabled changes all
 * output after it. The atomic is relaxed because the flag is the only data shared through it.
 */
#include "cli/ui.hpp"

#include <unistd.h>

#include <atomic>

#include "base/env.hpp"
#include "base/platform.hpp"

namespace vantro::cli {
namespace {

std::atomic<bool> g_color{false};

std::optional<std::string> processEnv(const std::string& name) {
  return base::LookupEnv(name.c_str());
}

}  // namespace

bool decideColor(const EnvLookup& lookup, int fd) {
  if (lookup("VANTRO_NO_COLOR") == "1") return false;
  // NO_COLOR set to an empty value does not turn colour off; only a non-empty value does.
  if (auto v = lookup("NO_COLOR"); v && !v->empty()) return false;
  return base::IsConsole(fd);
}

void initColor() {
  setColorEnabled(decideColor(processEnv, STDOUT_FILENO));
}

bool colorEnabled() {
  return g_color.load(std::memory_order_relaxed);
}

void setColorEnabled(bool enabled) {
  g_color.store(enabled, std::memory_order_relaxed);
}

std::string ansi(std::string_view code, std::string_view text) {
  if (!colorEnabled()) return std::string(text);
  std::string out;
  // The extra 7 bytes are the two of "\x1b[", one "m" and the four of "\x1b[0m".
  out.reserve(text.size() + code.size() + 7);
  out.append("\x1b[").append(code).append("m").append(text).append("\x1b[0m");
  return out;
}

std::string green(std::string_view text) {
  return ansi("32", text);
}
std::string yellow(std::string_view text) {
  return ansi("33", text);
}
std::string okMark() {
  return green("v");
}
std::string warnMark() {
  return yellow("!");
}

void clearScreen(std::FILE* out) {
  // Tied to the colour switch, so redirected or colourless output never gets raw escape bytes.
  if (!colorEnabled()) return;
  std::fputs("\x1b[2J\x1b[H", out);
  std::fflush(out);
}

}  // namespace vantro::cli
