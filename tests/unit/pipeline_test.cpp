#include <gtest/gtest.h>

#include "pipeline/internal.hpp"

namespace torvane::pipeline {
namespace {

TEST(TunnelPortPrefix, ReadsADecimalNumberOfSixtyFourBits) {
  struct Case {
    std::string_view label;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"p8080", 8080},
      {"p+8080", 8080},
      {"p-1", -1},
      {"p0", 0},
      {"p3000000000", 3000000000},  // past 32 bits
      {"p9223372036854775807", INT64_MAX},
      {"p9223372036854775808", std::nullopt},  // past 64 bits
      {"p", std::nullopt},
      {"p+", std::nullopt},
      {"p+-1", std::nullopt},
      {"p--1", std::nullopt},
      {"p80a", std::nullopt},
      {"p 80", std::nullopt},
      {"q8080", std::nullopt},
      {"P8080", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnelPortPrefix(c.label), c.want) << c.label;
}

}  // namespace
}  // namespace torvane::pipeline
