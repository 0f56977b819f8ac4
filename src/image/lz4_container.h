// The "LZ4C" container: a 128-byte header followed by one LZ4 block of a stage or image body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lz4c_hdr {
inline constexpr size_t kSize = 128;
inline constexpr size_t kMagic = 0x00;         // "LZ4C"
inline constexpr size_t kZero = 0x04;          // u16 0
inline constexpr size_t kHdrSize = 0x06;       // u16 0x80
inline constexpr size_t kRawSize = 0x08;       // u32 uncompressed size
inline constexpr size_t kPackedSize = 0x0C;    // u32 size of the LZ4 block, without padding
inline constexpr size_t kDataDigest = 0x10;    // SHA-256 of the data; zero unless size % 16 == 0
inline constexpr size_t kTime = 0x30;          // "%04d%02d%02d%02d:%02d:%02d", 32-byte field
inline constexpr size_t kTimeSize = 32;
inline constexpr size_t kNonce = 0x50;         // 11 filler bytes
inline constexpr size_t kNonceSize = 11;
inline constexpr size_t kMagicCopy = 0x5C;     // "LZ4C"
inline constexpr size_t kHdrDigest = 0x60;     // SHA-256 of bytes 0x00..0x5F
inline constexpr size_t kHashed = 0x60;
inline constexpr uint16_t kHdrSizeValue = 0x80;
// The block is compressed into an area this much larger than the data; a block that does not
// fit (incompressible data of more than about 251 KiB) is a failure, never a truncated block.
inline constexpr size_t kSlack = 1024;
inline constexpr int kLevel = 12;
}  // namespace lz4c_hdr

// The fixed form carries no creation time and no nonce, so equal data give equal containers.
enum class Lz4cForm { kNormal, kFixed };

enum class Lz4cResult { kOk, kNoMemory, kTooLarge, kDidNotFit };

// Builds the container of `data` (header and block, nothing after the block) into `out`.
// Filler bytes come from the C library generator, the time from the local clock.
Lz4cResult krv_lz4c_pack(std::span<const uint8_t> data, Lz4cForm form, std::vector<uint8_t>& out);
