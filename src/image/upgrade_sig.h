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

// Codes of the upgrade signature and "upgsig".
namespace upg_sig_code {
inline constexpr int kNoFile = 7910;            // the file is absent, missing, not regular, or of unknown size
inline constexpr int kFileIsKeyPackage = 7912;  // the file is the key package itself (signing would ruin it)
inline constexpr int kKeyLoad = 7953;           // the key package's RSA key does not load
inline constexpr int kNoKeyPackage = 7959;      // the key package is missing
inline constexpr int kKeyPackageSize = 7964;    // the key package is not 6976 bytes
inline constexpr int kKeyPackageRead = 7970;    // the key package's keymax package or AES key cannot be read
inline constexpr int kFileAccess = 8063;        // the file cannot be opened for update, read, digested or appended to
inline constexpr int kRsa = 8083;               // the key length tiles no block, or an RSA operation fails
inline constexpr int kBadBlock = 8107;          // check: the block's zero field differs, or the file is too short
inline constexpr int kBadDigest = 8119;         // check: the digest of the bytes before the block differs
inline constexpr int kBadRootKey = 8126;        // check: the root-key hash differs
inline constexpr int kBadAesKey = 8133;         // check: the AES key differs
inline constexpr int kBadArgs = 8178;           // "upgsig": a named file missing or of a size not a multiple
                                                // of 16, or a mode other than "chk" and "sig"
}  // namespace upg_sig_code

// Codes of "binsig".
namespace bin_sig_code {
inline constexpr int kFailed = 13425;  // any step; a line names the option or the failing step
}  // namespace bin_sig_code

// Sign mode appends one wrapped block to the file in a single write (a failure leaves the file
// as it was); check mode compares the block at the end of the file with what the key package and
// the bytes before the block give, and changes nothing. 0 or the failing step's code.
int krv_upgrade_sig_file(const UpgSigArgs& args);

// "upgsig"
int krv_upgrade_sig(int argc, char** argv);
// "binsig"
int krv_bin_sig(int argc, char** argv);
