// Keymax packages: the root and user key matrices of four keys each, signed by one of the root
// keys into a 2264-byte file (16 zero bytes, then a 2248-byte signed block whose payload is the
// 416-byte matrix pair).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace krv {

// KeyMaxPkg: the one definition of the package's size and fields; the key package, the keymax
// readers and the signed stage files use these names.
namespace keymax_pkg {
inline constexpr size_t kSize = 2264;
inline constexpr size_t kHeadSize = 16;  // zeros as written; filler in a signed BL2
inline constexpr size_t kBlock = kHeadSize;  // the signed block
inline constexpr size_t kBlockSize = kSize - kHeadSize;
inline constexpr size_t kRootKeyIndex = 0x19;  // file offset of the BlkHdr's root-key index
inline constexpr size_t kPairSize = 416;       // the matrix pair is the file's last 416 bytes
inline constexpr size_t kSignerWords = 0x6b0;  // u32 word count of the signer's RsaPubKey
}  // namespace keymax_pkg

// The options of "keysig" and "keysig3".
namespace key_sig_args {
inline constexpr const char* kOptionNames[] = {"rkey1", "rkey2", "rkey3", "rkey4", "ukey1", "ukey2",
                                               "ukey3", "ukey4", "skey",  "output", "level"};
}  // namespace key_sig_args

// Slots of the "keysig"/"keysig3" option vector (12 slots: the 11 options and a spare one that
// nothing sets or reads).
enum KeySigSlot : size_t {
  kKeySigRkey1 = 0,
  kKeySigRkey2,
  kKeySigRkey3,
  kKeySigRkey4,
  kKeySigUkey1,
  kKeySigUkey2,
  kKeySigUkey3,
  kKeySigUkey4,
  kKeySigSkey,
  kKeySigOutput,
  kKeySigLevel,
  kKeySigSpare,
  kKeySigSlots,
};
static_assert(kKeySigSpare == std::size(key_sig_args::kOptionNames));
static_assert(kKeySigSlots == 12);

// Results of "keysig" and "keysig3" for too few options, a key file that is missing or gives no
// usable matrix entry; every later failure of the two commands is -1.
inline constexpr int kErrKeySig = 5891;
inline constexpr int kErrKeySigV3 = 5948;

}  // namespace krv

// "keysig"
int krv_key_sig(int argc, char** argv);
// "keysig3"
int krv_key_sig_v3(int argc, char** argv);

// Writes the matrix pair of the vector's eight key files to "%s.tmp" of the output, checks that
// the signing key is one of the root keys and signs the pair into the output. 0, -1, or a code of
// the key-matrix check. `args` holds kKeySigSlots entries. A key file that gives no usable matrix
// entry (not a regular binary key file with a usable key) is refused with "krv log: error!
// Illegal key file %s: <why>" before anything is created.
int krv_key_max_sig_v3(const char* const* args);
// The same with v2 key digests in the matrices and the v2 check.
int krv_key_max_sig(const char* const* args);

// Packs `input` into a signed block behind 16 zero bytes, signed with `key` (after checking that
// it is one of the input's root keys) or digest-only without a key. The output defaults to the
// input name plus ".encrypt" (signed) or ".pkg". 0, -1 or a code of the key-matrix check.
int krv_signature_file_fix_v3(const char* input, const char* key, const char* output);
// The same without the root-key check (index 0); every failure is -1.
int krv_signature_file_fix(const char* input, const char* key, const char* output);
