// JSON as the store reads and rewrites it. Private to the store.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace torvane::store::internal {

// Reads one JSON document the way the panel's encoder writes and reads them:
// invalid UTF-8 inside strings is kept, numbers are rounded correctly, an
// integer literal stays an exact integer, and a repeated member keeps its
// last value. nullopt when the text is not one JSON value or a number
// overflows a double.
std::optional<boost::json::value> readJson(std::string_view text);

// Compact JSON with object members in byte order of their names, HTML-safe
// string escapes and numbers in their shortest form. Doubles must be finite
// (readJson never gives others).
std::string writeCanonicalJson(const boost::json::value& value);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string validUtf8(std::string_view text);

}  // namespace torvane::store::internal
