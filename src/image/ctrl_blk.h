// The "KRVC" control block that heads an AES-encrypted payload, its RSA wrapping, the stage
// extension header, the stage encryption into a control-block file and the "bl3enc" command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

#include "fileio/options.h"
#include "keys/rsa_key.h"

namespace ctrl_blk {
inline constexpr size_t kSize = 512;
inline constexpr size_t kZero = 0x000;         // u16 0
inline constexpr size_t kBlkSize = 0x002;      // u16 0x200
inline constexpr size_t kEncrypted = 0x004;    // u16 1
inline constexpr size_t kVersion = 0x006;      // u16 1; 0 is accepted
inline constexpr size_t kWrapFill = 0x008;     // 4 bytes, filler once wrapped
inline constexpr size_t kWrapFillSize = 4;
inline constexpr size_t kMagic = 0x00C;        // "KRVC"
inline constexpr size_t kPayloadLen = 0x010;   // u32 L, a multiple of 512
inline constexpr size_t kHdrSize = 0x014;      // u32 0x200
inline constexpr size_t kHashedLen = 0x018;    // u32 L
inline constexpr size_t kEncryptedLen = 0x01C; // u32 L
inline constexpr size_t kDigest = 0x020;       // SHA-256 of the stored payload, in payload order
inline constexpr size_t kAesKey = 0x040;       // 32 bytes
inline constexpr size_t kAesIv = 0x060;        // 16 bytes
inline constexpr size_t kAesStamp = 0x088;     // BlkTimeStamp "AES-CBC"
inline constexpr size_t kSigStamp = 0x0B0;     // BlkTimeStamp "RSA-SIG"
inline constexpr size_t kStampSize = 40;
inline constexpr size_t kBlkSizeCopy = 0x0FA;  // u16 0x200
inline constexpr size_t kMagicCopy = 0x0FC;    // "KRVC"
inline constexpr size_t kExtHead = 0x100;      // ExtHdr head, cleared when wrapped
inline constexpr size_t kWrapTail = 0x150;     // filler up to the end once wrapped
inline constexpr uint16_t kBlkSizeValue = 0x200;
inline constexpr uint32_t kHdrSizeValue = 0x200;
}  // namespace ctrl_blk

namespace ext_hdr {
inline constexpr size_t kSize = 512;
inline constexpr size_t kHeadSize = 80;       // the part that control blocks and v2 stages keep
inline constexpr size_t kMagic = 0x000;       // u32 0x12348765
inline constexpr size_t kFirst = 0x008;       // u64 load value 1
inline constexpr size_t kSecond = 0x010;      // u64 load value 2
inline constexpr size_t kFourth = 0x018;      // u64 load value 4 (32 bits, zero-extended)
inline constexpr size_t kThird = 0x020;       // u64 load value 3
inline constexpr size_t kFifth = 0x028;       // u64 load value 5 (32 bits, zero-extended)
inline constexpr uint32_t kMagicValue = 0x12348765;
}  // namespace ext_hdr

// The five path slots of the stage encryption workers; handlers pass their option vector.
using StageEncArgs = krv::OptionVector;
enum StageEncSlot : size_t { kEncInput = 0, kEncKey = 1, kEncOutput = 2, kEncUnused = 3, kEncCompress = 4 };

// The options of "bl3enc", one per slot ("uclcompact" fills the unused one).
namespace bl3_enc_args {
inline constexpr const char* kOptionNames[] = {"input", "aeskey", "output", "uclcompact", "compress"};
static_assert(kEncCompress + 1 == std::size(kOptionNames));
}  // namespace bl3_enc_args

// 0 when `block` (512 bytes; empty = absent) is a control block, else the first failing check.
int krv_ctrl_blk_check(std::span<const uint8_t> block);

// Writes the fixed fields of a new control block over a payload of len bytes: both block sizes,
// the encrypted flag, version 1, both magics, the three payload lengths and the header size.
void krv_ctrl_blk_init(std::span<uint8_t> block, uint32_t len);

// kind 0 stamps "AES-CBC" at 0x088, kind 1 "RSA-SIG" at 0x0B0, with the local time.
int krv_set_blk_time_stamp(int kind, std::span<uint8_t> block);

// Encrypts the stage in slot 0 into a control-block file (slot 2, or the input + ".enc").
int krv_bl3_enc_file(const StageEncArgs& args);

// Writes the decrypted, still padded payload of the control-block file in slot 0 to slot 1
// (or the input + ".dec"). The block is neither unwrapped nor checked here.
int krv_dec_bl3_file(const StageEncArgs& args);

// Wraps a checked block in place with the private key: filler, then the RSA private-key
// operation on every K-byte chunk. Only keys of 128, 256 or 512 bytes divide the block; others
// are refused with krv::kErrRsaBadInput before anything changes. A failing private
// operation returns its code and leaves the block part-wrapped: the caller must not store it.
int krv_ctrl_blk_wrap(std::span<uint8_t> block, mbedtls_rsa_context* key);

// Unwraps with a public-key operation `op(chunk)` that replaces a `k`-byte big-endian chunk in
// place, then checks the result. A k other than 128, 256 or 512 is refused unchanged.
template <class PublicOp>
int krv_ctrl_blk_unwrap(std::span<uint8_t> block, size_t k, PublicOp&& op) {
  if (block.size() < ctrl_blk::kSize) return krv_ctrl_blk_check({});
  if (k != 128 && k != 256 && k != 512) return krv::kErrRsaBadInput;
  for (size_t off = 0; off < ctrl_blk::kSize; off += k) op(block.subspan(off, k));
  return krv_ctrl_blk_check(block);
}

// Unwraps with the library's public-key operation under `key`; a chunk that is not below N is
// left as it is, and the block check decides.
int krv_ctrl_blk_unwrap(std::span<uint8_t> block, mbedtls_rsa_context* key);

// Writes a stand-alone container of the file at `path` to `output` (absent: path + ".lz4" for
// mode 0, ".ucl" for mode 1; both compress with LZ4).
int krv_file_compress(const char* path, const char* output, int mode);

// "bl3enc"
int krv_bl3_enc(int argc, char** argv);
