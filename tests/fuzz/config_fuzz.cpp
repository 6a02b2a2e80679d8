// serverconfig.json decoding: any bytes decode to some configuration, with
// at most a logged error, and never crash or hang.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/core.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/torvane-config-fuzz-" + std::to_string(::getpid()) + ".json";
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  torvane::Config config;
  torvane::loadConfigFrom(path, config);
  return 0;
}
