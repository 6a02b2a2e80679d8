// Private to the HTTP layer: the date of an answer's head written without a
// heap string. Every answer carries one or two such dates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace torvane::http::detail {

using HttpDateText = std::array<char, 40>;

// What formatHttpDate gives ("Mon, 02 Jan 2006 15:04:05 GMT"), written into
// `out`; the length written.
std::size_t writeHttpDate(std::int64_t unixSeconds, HttpDateText& out);

}  // namespace torvane::http::detail
