// Bytes from a FastCGI application, as the client reads them: the record
// reader and the CGI header-block parser must reach the same result whether
// the bytes arrive at once or in pieces, and never hand out a bad status.
// The first input byte picks the piece size; the rest is the stream.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fastcgi/fastcgi.hpp"

namespace {

using fastcgi::HeaderBlockParser;
using fastcgi::RecordParser;

// Aborts so the fuzzer records a crash whenever one of the properties below does not hold.
void check(bool ok) {
  if (!ok) std::abort();
}

// Each record as (type, id, content), in the order read, plus whether reading stopped on a bad
// version; the defaulted == lets a whole read be compared with a piecewise one.
struct Records {
  std::vector<std::tuple<int, int, std::string>> list;
  bool badVersion = false;
  bool operator==(const Records&) const = default;
};

Records readRecords(std::string_view input, std::size_t piece) {
  Records out;
  RecordParser parser;
  for (std::size_t at = 0; at < input.size() && !out.badVersion; at += piece) {
    std::string_view chunk = input.substr(at, piece);
    for (;;) {
      RecordParser::Record r;
      // next takes bytes off the front of chunk, and after needMore the piece must be used up, as
      // checked below, so a parser that holds bytes back is caught.
      auto status = parser.next(chunk, r);
      if (status == RecordParser::Status::needMore) break;
      if (status == RecordParser::Status::badVersion) {
        out.badVersion = true;
        break;
      }
      check(r.content.size() <= fastcgi::kMaxContent);
      out.list.emplace_back(r.Type, r.ID, std::string(r.content));
    }
    check(chunk.empty() || out.badVersion);
  }
  return out;
}

struct Block {
  HeaderBlockParser::Progress progress;
  int status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string message, body;
  bool operator==(const Block&) const = default;
};

Block readBlock(std::string_view text, std::size_t piece) {
  HeaderBlockParser parser;
  std::string body;
  auto progress = HeaderBlockParser::Progress::needMore;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    std::string_view chunk = text.substr(at, piece);
    progress = parser.feed(chunk);
    if (progress == HeaderBlockParser::Progress::complete) {
      // The start of the rest is clamped to the text's end because substr throws past the size:
      // with 10 bytes, piece 4 and at 8, at + piece is 12, so substr(10) gives an empty rest.
      body = std::string(chunk) + std::string(text.substr(at + piece < text.size() ? at + piece : text.size()));
      break;
    }
    if (progress == HeaderBlockParser::Progress::failed) break;
  }
  // Text that ran out before the block completed is settled by finish, so needMore never survives
  // to the checks.
  if (progress == HeaderBlockParser::Progress::needMore) progress = parser.finish();
  check(progress != HeaderBlockParser::Progress::needMore);
  if (progress == HeaderBlockParser::Progress::complete) check(parser.status() >= 100 && parser.status() <= 999);
  if (progress == HeaderBlockParser::Progress::failed) {
    auto kind = parser.error().kind();
    check(kind == fastcgi::Failure::badHeaders || kind == fastcgi::Failure::badStatus);
  }
  std::size_t stored = 0;
  for (const auto& [name, value] : parser.headers()) stored += name.size() + value.size();
  check(stored <= HeaderBlockParser::kMaxBlock);
  // The error message is part of the comparison, so both reads must fail with the same text.
  return {progress, parser.status(), {parser.headers().begin(), parser.headers().end()}, parser.error().message(), body};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The piece size runs from 1 to 17; a first byte of 34 gives 34 % 17 + 1 = 1.
  std::size_t piece = data[0] % 17 + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  // A piece one byte longer than the input hands everything over in a single chunk.
  Records whole = readRecords(input, input.size() + 1);
  check(whole == readRecords(input, piece));

  std::string stdoutText;
  for (const auto& [type, id, content] : whole.list)
    if (type == fastcgi::typeStdout) stdoutText += content;
  // The stdout contents joined together form the block as an application sends it; the raw input
  // is tried as a block as well.
  for (std::string_view text : {std::string_view(stdoutText), input}) {
    check(readBlock(text, text.size() + 1) == readBlock(text, piece));
  }
  return 0;
}
