// Key packages: the user's RSA key file, the keymax package that lists that user key and the
// AES-256 key of the images, in one 6976-byte file handed to every image command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "fileio/crypto.h"
#include "keys/keymax_pkg.h"
#include "keys/rsa_key.h"

namespace krv {

namespace key_package {
inline constexpr size_t kSize = 6976;
inline constexpr size_t kRsaKeyOffset = 0;
inline constexpr size_t kRsaKeySize = rsa_key_file::kSize;
inline constexpr size_t kKeymaxOffset = kRsaKeyOffset + kRsaKeySize;
inline constexpr size_t kKeymaxSize = keymax_pkg::kSize;
inline constexpr size_t kAesKeyOffset = kKeymaxOffset + kKeymaxSize;
inline constexpr size_t kAesKeySize = crypto::kAesKeySize;
static_assert(kAesKeyOffset + kAesKeySize == kSize);
static_assert(rsa_key_file::kKeyPackageSize == kSize);
}  // namespace key_package

// The options of "keybnd" and "keybnd3".
namespace key_bnd_args {
inline constexpr const char* kOptionNames[] = {"ukey", "rootkeymax", "aeskey", "output", "level"};
}  // namespace key_bnd_args

// Slots of the "keybnd"/"keybnd3" option vector.
enum KeyBndSlot : size_t {
  kKeyBndUkey = 0,
  kKeyBndRootKeymax,
  kKeyBndAeskey,
  kKeyBndOutput,
  kKeyBndLevel,
  kKeyBndSlots,
};
static_assert(kKeyBndSlots == std::size(key_bnd_args::kOptionNames));

// Codes of "keybnd"/"keybnd3" and of krv_key_blob_check.
inline constexpr int kErrKeyBndInput = 6518;     // nothing at the --ukey or --rootkeymax path
inline constexpr int kErrKeyBnd = 6546;          // any later failure of the command; nothing written
inline constexpr int kErrBlobNoPackage = 10514;  // nothing at the key package's path
inline constexpr int kErrBlobSplit = 10526;      // the package cannot be read or split into its
                                                 // two temporaries
inline constexpr int kErrBlobV2AsV3 = 10566;     // the user key is listed in v2 form, v3 wanted
inline constexpr int kErrBlobV3AsV2 = 10575;     // the user key is listed in v3 form, v2 wanted
inline constexpr int kErrBlobNoForm = 10580;     // the user key is in neither form one of the
                                                 // package's own user keys

enum class AesKeyRead {
  kOk,
  kCannotOpen,
  kBadSize,  // neither a 32-byte key file nor a 6976-byte key package
};

// Reads the key of an AES key file: its last 32 bytes, from a file of exactly 32 bytes or from a
// key package. `key` is written only on success.
AesKeyRead read_aes_key_file(const char* path, uint8_t key[key_package::kAesKeySize]);

}  // namespace krv

// "keybnd" and "keybnd3"
int krv_key_bnd_v3(int argc, char** argv);
// The same command through a second entry that parses the options once more first.
int krv_key_bnd(int argc, char** argv);

// 0 when the package's user key is one of its own keymax's user keys in the wanted digest form
// (want_v3 1: v3, 0: v2); else krv::kErrBlobNoPackage, kErrBlobSplit, kErrBlobV2AsV3,
// kErrBlobV3AsV2 or kErrBlobNoForm. The package is split into two temporary files next to it,
// which are removed on every path.
int krv_key_blob_check(const char* package, int want_v3);
