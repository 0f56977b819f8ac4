#include "fileio/derived_name.h"

#include <cstdarg>
#include <cstdio>

namespace krv {

std::optional<std::string> derived_name(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0 || n >= static_cast<int>(sizeof buf)) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace krv
