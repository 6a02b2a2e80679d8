// A log line written on every request, made of texts joined as they are:
// no pattern to read, and the texts go straight into the writer's buffer
// instead of through a formatted copy.
#pragma once

#include <initializer_list>
#include <string_view>

namespace torvane {

// The same line as logLine would write for the texts joined; a "%" in them
// is text like any other.
void logJoined(std::initializer_list<std::string_view> parts);

}  // namespace torvane
