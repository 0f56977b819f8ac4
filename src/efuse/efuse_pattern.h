// eFuse pattern files: the key pattern ("efsgen", "efsgen3"), the debug-port password pattern
// ("mkpsd") and the customer-id pattern ("mkcusid").
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

#include "fileio/file_util.h"

// 512 bytes, 32 rows of 16; a row mask (bit n: row n holds data) marks the value rows.
namespace efuse_pattern {
inline constexpr size_t kSize = 512;
// Key layout.
inline constexpr size_t kAesKey = 0x020;        // 32 bytes, rows 2 and 3
inline constexpr size_t kSecondAesKey = 0x050;  // first 16 bytes of the second package's key
inline constexpr size_t kSecondAesKeySize = 16;
inline constexpr size_t kEnable = 0x0A0;        // u8 enable bits
inline constexpr size_t kEnable2 = 0x0A5;       // u8, always 0x07
inline constexpr size_t kKeyRowMask = 0x0B0;    // u32
inline constexpr size_t kRootKeyHash = 0x140;   // 32 bytes, rows 20 and 21
inline constexpr size_t kSecondRootKeyHash = 0x160;  // 32 bytes, rows 22 and 23
// Password layout.
inline constexpr size_t kPwdModeA = 0x006;      // u8: 0x10 jtag/jtagusb, 0x08 scan
inline constexpr size_t kPwdModeB = 0x008;      // u8: 0x02 usb/jtagusb
inline constexpr size_t kRowMask = 0x00C;       // u32 (password and customer-id layouts)
inline constexpr size_t kPwdDigestPort = 0x080; // jtag, usb, jtagusb
inline constexpr size_t kPwdDigestScan = 0x0A0; // scan
// Customer-id layout.
inline constexpr size_t kCustomerId = 0x108;    // 8 bytes
}  // namespace efuse_pattern

// `PwdDigest`: 28-byte iterated, salted SHA-224 digest of a 16-character password followed by
// the 32-bit salt (little-endian).
namespace pwd_digest {
inline constexpr size_t kSize = 32;
inline constexpr size_t kPasswordLen = 16;
inline constexpr int kRounds = 32;
}  // namespace pwd_digest

// Computes the `PwdDigest` of a 16-character password under `salt` into out (32 bytes).
void krv_pwd_digest(std::span<const uint8_t, pwd_digest::kPasswordLen> password, uint32_t salt,
                    std::span<uint8_t, pwd_digest::kSize> out);

// The options of "efsgen" and "efsgen3".
namespace efuse_gen_args {
inline constexpr const char* kOptionNames[] = {"krvuserkey", "rootkeymax", "aeskey",      "output",
                                               "debug",      "level",      "u7krvuserkey"};
}  // namespace efuse_gen_args
// The options of "mkpsd".
namespace mk_password_args {
inline constexpr const char* kOptionNames[] = {"password", "output", "option"};
}  // namespace mk_password_args
// The options of "mkcusid".
namespace mk_customer_id_args {
inline constexpr const char* kOptionNames[] = {"customerid", "output"};
}  // namespace mk_customer_id_args

// Codes of "efsgen" and "efsgen3" (beside kEfuseOutputIsInput and the key checks' own codes).
namespace efuse_gen_code {
inline constexpr int kNoRootKeyMax = 15803;     // no key package, no keymax: --rootkeymax absent or missing
inline constexpr int kKeyMaxSize = 15784;       // the keymax alone is not 2264 bytes
inline constexpr int kKeyMaxRead = 15788;       // the keymax alone cannot be read
inline constexpr int kPairKeyMaxSize = 15812;   // keymax and AES key: the keymax is not 2264 bytes
inline constexpr int kPairAesKeySize = 15816;   // keymax and AES key: the AES key is not 32 bytes
inline constexpr int kPairKeyMaxRead = 15821;   // keymax and AES key: the keymax cannot be read
inline constexpr int kPairAesKeyRead = 15831;   // keymax and AES key: the AES key cannot be read
inline constexpr int kPackageRead = 15848;      // the key package cannot be read or ends early
inline constexpr int kSecondPackage = 15880;    // the second key package is no regular file, cannot be read or ends early
inline constexpr int kOutput = 15917;           // an output name does not fit, is no regular file or cannot be written
// the debug copy cannot be written
inline constexpr int kDebugCopy = krv::file_code::kDuplicateCannotOpen;
}  // namespace efuse_gen_code

// Codes of "mkpsd".
namespace mk_password_code {
inline constexpr int kNoPassword = 8442;   // --password absent
inline constexpr int kPasswordLen = 8447;  // the password is not 16 characters
inline constexpr int kNoOption = 8462;     // --option absent
inline constexpr int kBadOption = 8466;    // --option is none of jtag, usb, scan, jtagusb
inline constexpr int kNoRandom = 8471;     // no random source for the salt
inline constexpr int kNoOutput = 8533;     // --output absent
inline constexpr int kWrite = 8539;        // the pattern cannot be written
}  // namespace mk_password_code

// Codes of "mkcusid".
namespace mk_customer_id_code {
inline constexpr int kNoCustomerId = 8630;  // --customerid absent
inline constexpr int kBadCustomerId = 8635; // neither a hex number nor 5 to 8 characters
inline constexpr int kNoOutput = 8653;      // --output absent
inline constexpr int kWrite = 8659;         // the pattern cannot be written
}  // namespace mk_customer_id_code

// "efsgen"
int krv_efuse_gen(int argc, char** argv);
// "efsgen3": the same command.
int krv_efuse_gen_v3(int argc, char** argv);
// "mkpsd"
int krv_mk_password(int argc, char** argv);
// "mkcusid"
int krv_mk_customer_id(int argc, char** argv);
