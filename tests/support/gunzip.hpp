// Decoding of gzip answers for the tests and fuzz targets of the response
// filters: what a client that accepts gzip recovers from the bytes sent.
#pragma once

#include <zlib.h>

#include <optional>
#include <string>
#include <string_view>

namespace torvane::testsupport {

// The decoded stream; nullopt unless the data is one whole, valid gzip
// stream. With `partial`, what a sync flush has made decodable so far.
inline std::optional<std::string> gunzip(std::string_view data, bool partial = false) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[16384];
  int result = Z_OK;
  while (result == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    result = inflate(&z, Z_SYNC_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
    if (result == Z_BUF_ERROR && partial) result = Z_STREAM_END;
  }
  bool whole = result == Z_STREAM_END && (partial || z.avail_in == 0);
  inflateEnd(&z);
  return whole ? std::optional<std::string>(out) : std::nullopt;
}

}  // namespace torvane::testsupport
