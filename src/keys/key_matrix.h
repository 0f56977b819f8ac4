// Key matrices ("@KMX"): the digests of the keys that may sign, and the checks that read them.
//
// A keymax file always ends in the pair root key matrix, user key matrix (208 bytes each), so a
// matrix is found from the end of the file: the root one at size - 416, the user one at
// size - 208, whether the file is the bare 416-byte pair or the 2264-byte signed package.
#pragma once

#include <mbedtls/rsa.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "keys/keymax_pkg.h"

// KeyMaxHdr: the 16-byte head of a key matrix.
namespace key_max_hdr {
inline constexpr size_t kSize = 16;
inline constexpr size_t kMagic = 0x00;       // "@KMX"
inline constexpr size_t kVersion = 0x04;     // u8: 1
inline constexpr size_t kZero = 0x05;        // u8: 0
inline constexpr size_t kHdrSize = 0x06;     // u16: 16
inline constexpr size_t kTotal = 0x08;       // u32: 16 + 4 x 48 + blob bytes of key-form entries
inline constexpr size_t kCount = 0x0c;       // u8: 4
inline constexpr size_t kEntrySize = 0x0d;   // u8: 48
inline constexpr size_t kZero2 = 0x0e;       // u16: 0
inline constexpr char kMagicText[] = "@KMX";
inline constexpr uint8_t kVersionValue = 1;
inline constexpr uint32_t kMaxTotal = 16384;
}  // namespace key_max_hdr

// KeyMax: the header and four 48-byte KeyHdr entries (hash form as the tool writes them).
namespace key_max {
inline constexpr size_t kSize = 208;
inline constexpr size_t kEntries = 0x10;
inline constexpr size_t kEntrySize = 48;
inline constexpr size_t kEntryCount = 4;
inline constexpr size_t entry(size_t i) { return kEntries + kEntrySize * i; }
// The entry's digest (KeyHdr bytes 0x10..0x2f).
inline constexpr size_t entry_hash(size_t i) { return entry(i) + 0x10; }
}  // namespace key_max

// KeyMaxPair: root matrix then user matrix; always the last 416 bytes of a keymax file.
namespace key_max_pair {
inline constexpr size_t kSize = krv::keymax_pkg::kPairSize;
inline constexpr size_t kRoot = 0;
inline constexpr size_t kUser = 208;
}  // namespace key_max_pair

// Where the matrices lie in the keymax files that the checks read.
namespace keymax_file {
inline constexpr size_t kPairSize = key_max_pair::kSize;
inline constexpr size_t kPackageSize = krv::keymax_pkg::kSize;
inline constexpr size_t kPackageRoot = kPackageSize - key_max_pair::kSize + key_max_pair::kRoot;  // 0x738
inline constexpr size_t kPackageUser = kPackageSize - key_max_pair::kSize + key_max_pair::kUser;  // 0x808
// Matrix selector: 1 = root key matrix, 0 = user key matrix.
inline constexpr int kRoot = 1;
inline constexpr int kUser = 0;
}  // namespace keymax_file

namespace krv {

// Codes of krv_load_sha2_from_keymax and krv_key_matrix_hash, one per header check in order.
inline constexpr int kErrMatrixShort = 981;       // no bytes, fewer than the matrix needs, or no
                                                  // room for the hash
inline constexpr int kErrMatrixMagic = 988;       // no "@KMX" magic (also: a selector not 0 or 1)
inline constexpr int kErrMatrixVersion = 993;     // version byte not 1
inline constexpr int kErrMatrixHdrSize = 997;     // header size not 16
inline constexpr int kErrMatrixTotalLow = 1001;   // total size not above the header size
inline constexpr int kErrMatrixTotalHigh = 1006;  // total size above 16384
inline constexpr int kErrMatrixCount = 1010;      // entry count not 4
inline constexpr int kErrMatrixEntrySize = 1014;  // entry size not 48
inline constexpr int kErrMatrixEntryType = 1018;  // an entry is not a hash-form key record

// krv_get_sha_from_ctx: no room for the digest, or the key's modulus length has no size code.
inline constexpr int kErrCtxNoDigest = 6843;

// The codes of krv_sig_key_check and krv_sig_key_check_v3, one per step in order.
struct SigKeyCodes {
  int no_keymax;  // no keymax path, or nothing at it
  int no_key;     // no key path, or nothing at it
  int open;       // the keymax file cannot be opened
  int size;       // the keymax file is neither 416 nor 2264 bytes, or cannot be read
  int load;       // the key file does not load
  int key_check;  // the key fails the full private-key check
  int no_match;   // no entry of the matrix is the key's digest
};
inline constexpr SigKeyCodes kSigKeyV2Codes{3279, 3284, 3288, 3297, 3319, 3325, 3353};
inline constexpr SigKeyCodes kSigKeyV3Codes{3375, 3380, 3384, 3393, 3415, 3421, 3454};

}  // namespace krv

// RootKeyHash of the matrix chosen by `selector` (0 or 1) in the first 2264 bytes of `pkg` (a
// KeyMaxPkg image): SHA-256 over the four entry digests. 0 and the hash in out[0..31], or the code
// of the first failing header or entry-type check; `out` is written only on success.
int krv_load_sha2_from_keymax(std::span<const uint8_t> pkg, std::span<uint8_t> out, int selector);

// The same RootKeyHash of one 208-byte key matrix wherever it lies (the checker takes the matrix
// that a signed block's payload offset names); the same codes.
int krv_key_matrix_hash(std::span<const uint8_t> key_max, std::span<uint8_t> out);

// Prints the line for a failure of krv_load_sha2_from_keymax on the keymax package read from
// `path`: the file and what is wrong with the matrix.
void krv_print_keymax_hash_failure(const char* path, int code);

// 0 when the KeyHashV2 of the key file at `key_path` is an entry digest of the matrix that the
// lowest bit of `selector` chooses in the keymax file at `keymax_path` (416 or 2264 bytes); the
// key must also pass the full private-key check. Silent; a code of krv::kSigKeyV2Codes on failure.
int krv_sig_key_check(const char* keymax_path, const char* key_path, int selector);

// The same with KeyHashV3 and krv::kSigKeyV3Codes; on a match the index 0..3 of the first
// matching entry is stored through `index` when given.
int krv_sig_key_check_v3(const char* keymax_path, const char* key_path, int selector,
                         int* index = nullptr);

// Which digest forms of the key at `key_path` the selected matrix lists, with the steps both
// checks above share (the files, the matrix, the key's load and private-key check) made once:
// kKeyFormV2 | kKeyFormV3, 0 when neither form matches or a shared step fails. Silent.
inline constexpr int kKeyFormV2 = 1;
inline constexpr int kKeyFormV3 = 2;
int krv_sig_key_forms(const char* keymax_path, const char* key_path, int selector);

// 0 when the 32-byte `sha2` equals one of the entry digests of the in-memory matrix `key_max`
// (208 bytes; entries up to its count byte, at most four), else -1. The header is not checked.
int krv_key_match_check(std::span<const uint8_t> key_max, std::span<const uint8_t> sha2);

// Self-test of a key matrix that carries a key-form entry: header checks, then a private and a
// public operation with the key its blob holds. 0 or -1.
int krv_verify_key_matrix(std::span<const uint8_t> key_max);

// Compares a root-key hash with the hashes the program expects; always 0.
int krv_check_root_key_sha2_with_efuse(std::span<const uint8_t> sha2);

// Always 0.
int krv_key_match_check_tpl();

// Prints and returns (out[0..31]) the KeyHashV2 of an in-memory key; krv::kErrCtxNoDigest when
// its modulus length has no size code.
int krv_get_sha_from_ctx(const mbedtls_rsa_context* ctx, std::span<uint8_t> out);
