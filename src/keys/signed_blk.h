// The "@KRV" signed block: a 64-byte BlkHdr, a 512-byte signature area, a key area that carries
// the signer's public key, and the payload. Keymax packages and the signed BL2, BL30 and BL40
// files are all such blocks; their writers differ only in the payload, the blob room of the key
// area and what they put in front of the block.
//
// Writing a block takes three steps, so that a writer can check or preset bytes in between:
//   1. signed_blk_key_area  - the signer's key area (signed form only);
//   2. signed_blk_assemble  - header, zeroed signature area, key area and payload in one buffer;
//   3. signed_blk_seal      - the SHA-256 digest over the header and the second span, written
//                             at offset 64 as an RSA PKCS#1 v1.5 signature or as the digest.
#pragma once

#include <mbedtls/rsa.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fileio/crypto.h"
#include "keys/key_record.h"

namespace krv {

namespace blk_hdr {
inline constexpr size_t kSize = 64;
inline constexpr size_t kMagic = 0x00;          // "@KRV"
inline constexpr size_t kTotal = 0x04;          // u32 64 + 512 + key area + payload
inline constexpr size_t kHdrSize = 0x08;        // u8 64
inline constexpr size_t kRootKeyIndex = 0x09;   // u8 signer's entry in the root matrix
inline constexpr size_t kOne1 = 0x0a;           // u8 1
inline constexpr size_t kOne2 = 0x0b;           // u8 1
inline constexpr size_t kSigType = 0x10;        // u32 1 RSA, 0 digest only
inline constexpr size_t kSigOffset = 0x14;      // u32 64
inline constexpr size_t kSigSize = 0x18;        // u32 512
inline constexpr size_t kSpanStart = 0x1c;      // u32 start of the second hashed span
inline constexpr size_t kKeyType = 0x20;        // u32 signer's KeyHdr type, 0 digest only
inline constexpr size_t kKeyAreaOffset = 0x24;  // u32 0x240
inline constexpr size_t kKeyAreaSize = 0x28;    // u32
inline constexpr size_t kSpanLength = 0x2c;     // u32 total - span start
inline constexpr size_t kPayloadOffset = 0x34;  // u32 0x240 + key area size
inline constexpr size_t kPayloadSize = 0x38;    // u32
inline constexpr char kMagicText[] = "@KRV";
}  // namespace blk_hdr

namespace signed_blk {
inline constexpr size_t kSigArea = 64;
inline constexpr size_t kSigAreaSize = 512;
inline constexpr size_t kKeyArea = 0x240;
inline constexpr size_t kKeyHdrSize = key_hdr::kSize;
// The signer's blob follows its KeyHdr; record offsets count from the block's start.
inline constexpr uint32_t kBlobBase = 0x270;
// Room for the padded blob in every stage block, and in a keymax package of two matrices.
inline constexpr size_t kBlobRoom = 1208;
inline constexpr size_t kDigestOnlyKeyAreaSize = 3504;
// Second span of a digest-only block when the writer has no reason to start it elsewhere:
// right behind the 32-byte digest.
inline constexpr size_t kDigestSize = crypto::kSha256Size;
inline constexpr uint32_t kDigestOnlySpanStart = kSigArea + kDigestSize;
}  // namespace signed_blk

// Key area of a signed block: the signer's key-form KeyHdr followed by its v3 KeyBlob, the blob
// zero-padded to exactly `room` bytes.
struct BlkKeyArea {
  std::vector<uint8_t> bytes;  // 48 + room bytes
  uint8_t key_type = 0;        // the KeyHdr's type byte (1..3 for key files)
};

// Builds the key area of the key file at `key_path` (v3 blob at kBlobBase). False when the blob,
// rounded up to a multiple of 16, does not fit `room` (a negative room never fits).
bool signed_blk_key_area(const char* key_path, long room, BlkKeyArea& area);

// Everything a writer decides about one block.
struct BlkParams {
  uint8_t root_key_index = 0;
  bool rsa_signed = false;                                 // signature type 1; else digest only
  uint32_t key_type = 0;                                   // 0 when digest only
  uint32_t span_start = signed_blk::kDigestOnlySpanStart;  // 64 + modulus length when signed
  std::span<const uint8_t> key_area;  // signed: KeyHdr and padded blob; digest only: unused
  std::span<const uint8_t> payload;
};

// Header fields for a block signed with a key of `modulus_len` bytes, or for a digest-only block.
BlkParams blk_params_signed(const BlkKeyArea& area, size_t modulus_len,
                            std::span<const uint8_t> payload, uint8_t root_key_index = 0);
BlkParams blk_params_digest_only(std::span<const uint8_t> payload,
                                 uint32_t span_start = signed_blk::kDigestOnlySpanStart);

// The whole block with its header complete and the signature area zero.
std::vector<uint8_t> signed_blk_assemble(const BlkParams& params);

// SHA-256 over the header and the second span that the header names. False when the header's
// span does not lie inside the block.
bool signed_blk_digest(std::span<const uint8_t> block, uint8_t digest[signed_blk::kDigestSize]);

// Writes the signature (signer given) or the digest (signer null) at offset 64. Returns 0, -1 for
// a header whose span or signature does not fit the block, or the signing operation's code.
int signed_blk_seal(std::span<uint8_t> block, mbedtls_rsa_context* signer);

}  // namespace krv
