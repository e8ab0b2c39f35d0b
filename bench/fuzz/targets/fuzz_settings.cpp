// The settings document read from the configuration server, as YAML text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)orvalo::ParseAPIConfig(text);
  return 0;
}
