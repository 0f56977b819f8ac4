/*
 * Calls getrandom repeatedly until the request is met.
 */
#include "fileio/random.h"

#include <sys/random.h>

#include <cerrno>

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

}  // namespace krv
