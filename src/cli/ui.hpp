// Console colour: decided once at start-up, then used by every command that prints.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantro::cli {

// Returns the value of an environment variable, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Off when VANTRO_NO_COLOR is exactly "1" or NO_COLOR is non-empty; otherwise on exactly when fd
// is a console (a closed fd is not).
bool decideColor(const EnvLookup& lookup, int fd);

// Takes the start-up decision for standard output from the process environment.
void initColor();

bool colorEnabled();
void setColorEnabled(bool enabled);

// ESC[<code>m text ESC[0m when colour is on; the text unchanged otherwise.
std::string ansi(std::string_view code, std::string_view text);
std::string green(std::string_view text);
std::string yellow(std::string_view text);
std::string okMark();    // green "v"
std::string warnMark();  // yellow "!"

// Clears the screen and homes the cursor when colour is on.
void clearScreen(std::FILE* out = stdout);

}  // namespace vantro::cli
