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
// The RSA key lengths (bytes) whose chunks tile a 512-byte block, this one and the upgrade block.
constexpr bool tiling_key_len(size_t k) { return k == 128 || k == 256 || k == 512; }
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

// Codes of the block check and the time stamp.
namespace ctrl_blk_code {
inline constexpr int kShort = 2143;       // the block is absent or shorter than 512 bytes
inline constexpr int kBadMagic = 2148;    // a "KRVC" magic is missing or the version is above 1
inline constexpr int kBadBlkSize = 2158;  // a block size field is not 0x200
inline constexpr int kBadHdrSize = 2169;  // the header size field is not 0x200
inline constexpr int kBadStamp = 1196;    // the block is short or the stamp kind neither 0 nor 1
}  // namespace ctrl_blk_code

// Codes of the stage encryption into a control-block file ("bl3enc").
namespace bl3_enc_code {
inline constexpr int kNoInput = 7499;      // the input is absent, missing or not a regular file
inline constexpr int kInputOpen = 7505;    // the input cannot be opened
inline constexpr int kRandom = 7836;       // no random AES key and IV can be drawn
inline constexpr int kKeyOpen = 7547;      // the AES key file is not a regular file or cannot be opened
inline constexpr int kKeySize = 7564;      // the AES key file is neither 32 nor 6976 bytes (a key package)
inline constexpr int kOutputOpen = 7589;   // the derived output name does not fit, or the output cannot be opened
inline constexpr int kSameFile = 7835;     // the output is the input or the key file
inline constexpr int kInputRead = 7594;    // the input cannot be read, or is too large for the block's sizes
inline constexpr int kPad = 7815;          // the payload cannot be padded to whole blocks
inline constexpr int kOutputWrite = 7823;  // the output cannot be reopened, read back, written or committed
inline constexpr int kLz4Name = 7833;      // the compression temporary's name does not fit, or it cannot be written
inline constexpr int kLz4Memory = 7831;    // no memory for the stage or its container
inline constexpr int kLz4Read = 7832;      // the staged copy cannot be read back for compression
inline constexpr int kLz4Fit = 7834;       // the container would be too large, or the block does not fit
}  // namespace bl3_enc_code

// Codes of the control-block file decryption.
namespace bl3_dec_code {
inline constexpr int kNoInput = 2065;   // the input is absent or missing
inline constexpr int kBadSize = 2071;   // the input size is unknown, not a multiple of 512 or above 2 GiB
inline constexpr int kOutput = 2093;    // the derived name does not fit, or a read, write or commit fails
inline constexpr int kSameFile = 2095;  // the output is the input
}  // namespace bl3_dec_code

// Codes of the stand-alone container writer.
namespace file_compress_code {
inline constexpr int kBadArgs = 1250;  // the path is absent or missing, or the mode neither 0 nor 1
inline constexpr int kFailed = 1268;   // any later step: name, size, memory, read, compression, output
}  // namespace file_compress_code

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
  if (!ctrl_blk::tiling_key_len(k)) return krv::kErrRsaBadInput;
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
