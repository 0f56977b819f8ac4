#include "fileio/hex_dump.h"

#include <cstdio>

void krv_u8_printf(const uint8_t* buf, int len) {
  if (!buf) return;
  for (int i = 0; i < len; ++i) std::printf("0x%02X,%c", buf[i], (i + 1) % 16 == 0 ? '\n' : ' ');
}
