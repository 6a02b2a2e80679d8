// Status texts, dates, content sniffing and address helpers.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <thread>

#include "http/http.hpp"
#include "http/http_date.hpp"

namespace torvane::http {

// Any code not listed, such as 306 or 999, gives an empty view, which callers can tell apart from
// a named status. Each text returned is a string literal, so the view stays valid for the whole
// program.
std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// The string is sized by the count writeHttpDate returns, not by a terminator, because the
// hand-filled path writes no NUL. For example, 0 gives "Thu, 01 Jan 1970 00:00:00 GMT", which is
// 29 bytes.
std::string formatHttpDate(std::int64_t unixSeconds) {
  detail::HttpDateText text;
  return std::string(text.data(), detail::writeHttpDate(unixSeconds, text));
}

// Filled by hand for the years 1000 to 9999 rather than by strftime, whose
// locale handling costs more than the rest of an answer's head.
std::size_t detail::writeHttpDate(std::int64_t unixSeconds, HttpDateText& out) {
  // There are three letters per name, found at 3 * tm_wday, with Sunday at 0 as struct tm counts
  // weekdays. kMonths works the same way with January at 0.
  static constexpr std::string_view kDays = "SunMonTueWedThuFriSat";
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  int year = tm.tm_year + 1900;
  // The weekday and month checks keep the table offsets below in range. Any year outside 1000 to
  // 9999 goes to strftime, which can print other widths of year. strftime returns 0 when the text
  // does not fit out, and the date is then empty.
  if (year < 1000 || year > 9999 || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11) {
    return std::strftime(out.data(), out.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  char* p = out.data();
  // Writes a value from 0 to 99 as exactly two digits, so 7 becomes "07". Every value passed stays
  // in that range: day 1-31, hour 0-23, minute 0-59, second 0-60, and the halves of the year.
  auto two = [&p](int n) {
    *p++ = static_cast<char>('0' + n / 10);
    *p++ = static_cast<char>('0' + n % 10);
  };
  p = std::copy_n(kDays.data() + 3 * tm.tm_wday, 3, p);
  *p++ = ',';
  *p++ = ' ';
  two(tm.tm_mday);
  *p++ = ' ';
  p = std::copy_n(kMonths.data() + 3 * tm.tm_mon, 3, p);
  *p++ = ' ';
  // The year is written as two pairs: 2024 becomes "20" and then "24". The range check above keeps
  // it to four digits with no sign.
  two(year / 100);
  two(year % 100);
  *p++ = ' ';
  two(tm.tm_hour);
  *p++ = ':';
  two(tm.tm_min);
  *p++ = ':';
  two(tm.tm_sec);
  p = std::copy_n(" GMT", 4, p);
  return static_cast<std::size_t>(p - out.data());
}

namespace {

// These are tab, LF, FF, CR and space. Vertical tab (0x0B) is left out, and looksBinary counts it
// as binary.
bool isWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

bool startsWith(std::string_view data, std::string_view prefix) {
  return data.size() >= prefix.size() && data.substr(0, prefix.size()) == prefix;
}

// An HTML tag name at the start, in any case, ended by a space or ">".
bool htmlTagAt(std::string_view data, std::string_view tag) {
  // One byte past the tag is needed for the space or ">" that must end it, so "<B" needs at least
  // 3 bytes.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(tag[i]);
    unsigned char d = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns an ASCII lowercase letter into uppercase, for example 'h' (0x68)
    // into 'H' (0x48). It is applied only where the tag byte is a letter, so "!", "-" and " " must
    // match exactly.
    if (b >= 'A' && b <= 'Z') d &= 0xDF;
    if (b != d) return false;
  }
  // "<p>" and "<P " match the tag "<P", but "<pre>" does not, because 'r' follows the name.
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

// The four bytes after "RIFF" are skipped, and the kind is compared at offset 8. "WEBPVP"
// therefore needs at least 14 bytes.
bool riffOf(std::string_view data, std::string_view kind) {
  return data.size() >= 8 + kind.size() && startsWith(data, "RIFF") && data.substr(8, kind.size()) == kind;
}

bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
  // The first four bytes are read as a big-endian box size. The whole box must lie inside data,
  // which sniffContentType has cut to 512 bytes, so a larger size never matches.
  std::uint32_t boxSize = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // The scan looks at each 4-byte step from offset 8 below boxSize, except 12. A boxSize of 24
  // checks offsets 8, 16 and 20 for a field starting "mp4".
  for (std::size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool looksBinary(std::string_view data) {
  for (unsigned char b : data) {
    // Tab, LF, FF, CR and 0x1B pass as text, as does every byte from 0x20 up, including 0x7F and
    // bytes above 0x7F. Only the remaining control bytes mark data as binary.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return true;
  }
  return false;
}

}  // namespace

std::string_view sniffContentType(std::string_view data) {
  // Only the first 512 bytes are examined. The tag and "<?xml" tests use the text after leading
  // whitespace. Every other signature must sit at the very start of data. The first match in this
  // order wins.
  if (data.size() > 512) data = data.substr(0, 512);
  std::size_t firstNonWs = 0;
  while (firstNonWs < data.size() && isWhitespace(static_cast<unsigned char>(data[firstNonWs]))) ++firstNonWs;
  std::string_view text = data.substr(firstNonWs);

  static constexpr std::string_view htmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                                  "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                                                  "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view tag : htmlTags) {
    if (htmlTagAt(text, tag)) return "text/html; charset=utf-8";
  }
  if (startsWith(text, "<?xml")) return "text/xml; charset=utf-8";
  if (startsWith(data, "%PDF-")) return "application/pdf";
  if (startsWith(data, "%!PS-Adobe-")) return "application/postscript";
  // Byte-order marks count here only when data holds at least 4 bytes. A shorter input falls
  // through to the later tests.
  if (data.size() >= 4 && startsWith(data, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (data.size() >= 4 && startsWith(data, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (data.size() >= 4 && startsWith(data, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  if (startsWith(data, std::string_view("\x00\x00\x01\x00", 4)) || startsWith(data, std::string_view("\x00\x00\x02\x00", 4)))
    return "image/x-icon";
  if (startsWith(data, "BM")) return "image/bmp";
  if (startsWith(data, "GIF87a") || startsWith(data, "GIF89a")) return "image/gif";
  if (riffOf(data, "WEBPVP")) return "image/webp";
  if (startsWith(data, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (startsWith(data, "\xFF\xD8\xFF")) return "image/jpeg";
  if (data.size() >= 12 && startsWith(data, "FORM") && data.substr(8, 4) == "AIFF") return "audio/aiff";
  if (startsWith(data, "ID3")) return "audio/mpeg";
  if (startsWith(data, std::string_view("OggS\x00", 5))) return "application/ogg";
  if (startsWith(data, std::string_view("MThd\x00\x00\x00\x06", 8))) return "audio/midi";
  if (riffOf(data, "AVI ")) return "video/avi";
  if (riffOf(data, "WAVE")) return "audio/wave";
  if (isMp4(data)) return "video/mp4";
  if (startsWith(data, "\x1A\x45\xDF\xA3")) return "video/webm";
  if (startsWith(data, std::string_view("\x00\x01\x00\x00", 4))) return "font/ttf";
  if (startsWith(data, "OTTO")) return "font/otf";
  if (startsWith(data, "ttcf")) return "font/collection";
  if (startsWith(data, "wOFF")) return "font/woff";
  if (startsWith(data, "wOF2")) return "font/woff2";
  if (startsWith(data, "\x1F\x8B\x08")) return "application/x-gzip";
  if (startsWith(data, "PK\x03\x04")) return "application/zip";
  if (startsWith(data, std::string_view("Rar!\x1A\x07\x00", 7)) || startsWith(data, std::string_view("Rar!\x1A\x07\x01\x00", 8)))
    return "application/x-rar-compressed";
  if (startsWith(data, std::string_view("\x00\x61\x73\x6D", 4))) return "application/wasm";
  // Empty data reaches this line and is called text/plain, since looksBinary finds no byte to
  // reject.
  if (!looksBinary(text)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// Decodes each "%" and two hex digits of either case into one byte and copies every other byte as
// it is, so "+" stays "+". On failure, out keeps whatever was decoded before the bad escape. "%2F"
// becomes "/", so only rawPath keeps that distinction.
bool decodePath(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // A "%" must have two bytes after it: for "a%2" (size 3, i = 1), i + 2 is 3, so the call
    // fails.
    if (i + 2 >= raw.size()) return false;
    int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%00" decodes to NUL. takeRequestTarget then rejects it as a control character.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool splitHostPort(std::string_view address, std::string_view& host, std::string_view& port) {
  constexpr std::size_t none = std::string_view::npos;
  // "[::1]:8080" gives host "::1" and port "8080". "[::1]:" gives an empty port. "[::1]" with no
  // colon fails. Any bracket after the closing one also fails.
  if (!address.empty() && address.front() == '[') {
    std::size_t close = address.find(']');
    if (close == none || close + 1 >= address.size() || address[close + 1] != ':') return false;
    std::string_view rest = address.substr(close + 2);
    if (rest.find_first_of("[]") != none) return false;
    host = address.substr(1, close - 1);
    port = rest;
    return true;
  }
  // One colon and no bracket: a few searches are cheaper than a look at
  // every byte, and a request's addresses are split several times.
  std::size_t colon = address.find(':');
  // Exactly one colon is required. "host:" gives an empty port and ":80" an empty host, while
  // "::1" without brackets and a bare "example" both fail. The views point into address.
  if (colon == none || address.find(':', colon + 1) != none) return false;
  if (address.find('[') != none || address.find(']') != none) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  return true;
}

bool splitHostPort(std::string_view address, std::string& host, std::string& port) {
  std::string_view hostView, portView;
  // On failure, host and port keep their earlier contents.
  if (!splitHostPort(address, hostView, portView)) return false;
  host.assign(hostView);
  port.assign(portView);
  return true;
}

// Counts the CPUs this process may run on according to its affinity mask. If that call fails or
// reports none, it falls back to hardware_concurrency, and to 1 if that reports 0.
unsigned usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

}  // namespace torvane::http
