// A control block that passes every check, for tests that break one field at a time or wrap it.
#pragma once

#include <cstdint>
#include <vector>

#include "fileio/bytes.h"
#include "image/ctrl_blk.h"

namespace ctrl_blk_test {

inline std::vector<uint8_t> good_block() {
  using namespace krv;
  std::vector<uint8_t> b(ctrl_blk::kSize, 0);
  store_le16(b, ctrl_blk::kBlkSize, 0x200);
  store_le16(b, ctrl_blk::kEncrypted, 1);
  store_le16(b, ctrl_blk::kVersion, 1);
  store_text(b, ctrl_blk::kMagic, "KRVC");
  store_le32(b, ctrl_blk::kPayloadLen, 0x400);
  store_le32(b, ctrl_blk::kHdrSize, 0x200);
  store_le32(b, ctrl_blk::kHashedLen, 0x400);
  store_le32(b, ctrl_blk::kEncryptedLen, 0x400);
  for (size_t i = 0; i < 0x60; ++i) b[ctrl_blk::kDigest + i] = static_cast<uint8_t>(0xA0 + i);
  store_le16(b, ctrl_blk::kBlkSizeCopy, 0x200);
  store_text(b, ctrl_blk::kMagicCopy, "KRVC");
  return b;
}

}  // namespace ctrl_blk_test
