#include "fileio/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace krv {

bool os_random(uint8_t* buf, size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(buf, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Large requests may return short, so the next call continues after these bytes.
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

uint8_t filler_byte() { return static_cast<uint8_t>(std::rand() & 0xFF); }

void fill_filler(std::span<uint8_t> buf) {
  for (uint8_t& b : buf) b = filler_byte();
}

}  // namespace krv
