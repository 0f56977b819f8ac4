// The upgrade signature block that ends every image a device may take as an upgrade, its writer
// and checker, the "upgsig" command that appends or checks it on any file, and "binsig", which
// encrypts and signs a plain binary and appends the block.
#pragma once

#include <cstddef>
#include <iterator>

#include "fileio/options.h"

// UpgSigBlk: the last 512 bytes of the file it protects. The plain block below is RSA-wrapped
// chunk by chunk (raw private operation on every key-length chunk); each chunk starts with a zero
// byte so that it stays below the modulus. The compared fields all lie in the first 128 bytes,
// so the first chunk alone is enough to check the block.
namespace upg_sig_blk {
inline constexpr size_t kSize = 512;
inline constexpr size_t kZero = 0x000;         // 16 zero bytes
inline constexpr size_t kZeroSize = 16;
inline constexpr size_t kDigest = 0x010;       // SHA-256 of every byte before the block
inline constexpr size_t kRootKeyHash = 0x030;  // RootKeyHash of the package's keymax
inline constexpr size_t kAesKey = 0x050;       // the package's AES key
inline constexpr size_t kFieldSize = 32;
inline constexpr size_t kCompared = 0x070;     // bytes 0x000..0x06F are compared
inline constexpr size_t kRandomA = 0x084;      // three nonzero random bytes, one per 128-byte
inline constexpr size_t kRandomB = 0x104;      // quarter after the first, so that no chunk of a
inline constexpr size_t kRandomC = 0x184;      // 1024-bit key wraps an all-zero number
}  // namespace upg_sig_blk

// Path vector of krv_upgrade_sig_file; "upgsig" hands over its option vector.
using UpgSigArgs = krv::OptionVector;
enum UpgSigSlot : size_t {
  kUpgFile = 0,     // the file to sign or check
  kUpgKeyPkg = 1,   // the key package
  kUpgMode = 2,     // exactly "chk" checks; anything else, or absent, signs
  kUpgSlotCount = 3,
};
// The options of "upgsig", one per slot.
namespace upg_sig_args {
inline constexpr const char* kOptionNames[] = {"input", "krvuserkey", "option"};
static_assert(kUpgSlotCount == std::size(kOptionNames));
}  // namespace upg_sig_args

// The option vector of "binsig".
namespace bin_sig_args {
inline constexpr const char* kOptionNames[] = {"input", "krvuserkey", "output", "type"};
enum Slot : size_t {
  kInput = 0,
  kKrvUserKey = 1,
  kOutput = 2,
  kType = 3,  // accepted, no effect
  kSlotCount = 4,
};
static_assert(kSlotCount == std::size(kOptionNames));
}  // namespace bin_sig_args

// The file to sign or check is the key package itself (signing would ruin the package).
inline constexpr int kUpgFileIsKeyPackage = 7912;

// Sign mode appends one wrapped block to the file in a single write (a failure leaves the file
// as it was); check mode compares the block at the end of the file with what the key package and
// the bytes before the block give, and changes nothing. 0 or the failing step's code.
int krv_upgrade_sig_file(const UpgSigArgs& args);

// "upgsig"
int krv_upgrade_sig(int argc, char** argv);
// "binsig"
int krv_bin_sig(int argc, char** argv);
