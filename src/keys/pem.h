// PEM key files (PemKeyFile), the base64 coder pair, and the "rsacheck" command.
//
// A PEM key file carries the private key as base64 of a PKCS#1 RSAPrivateKey DER structure in
// which every INTEGER keeps a fixed length (leading zero bytes kept), optionally the AES key of
// the same "rsagen" run, and a short help section. General PEM readers read its RSA section;
// those that insist on the shortest INTEGER encoding refuse a key with a short component.
#pragma once

#include <mbedtls/rsa.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <optional>
#include <span>
#include <string>

#include "fileio/output_file.h"

// The 64 base64 characters in value order, and the inverse over all 256 byte values (64 for
// every byte outside the alphabet, "=" included).
extern const char base64_map[];  // 64 characters and a terminator
extern const std::array<uint8_t, 256> B64_offset;

// Base64 of len bytes into out, "=" padded, no line breaks, zero-terminated; out needs
// 4 * ceil(len / 3) + 1 bytes. Returns the number of characters written.
int Encrypt(const uint8_t* data, int len, char* out);

// Decodes len characters in whole groups of four into out through B64_offset; a "=" second to
// last drops the last two bytes, else a "=" last drops the last one (the dropped bytes are
// zeroed). Characters outside the alphabet are not reported. A zero byte follows the output;
// out needs 3 * len / 4 + 1 bytes. Returns the number of bytes decoded.
int Decrypt(const char* text, int len, uint8_t* out);

namespace krv {
// A key file, text file, AES file or PEM file was created but could not be written in full.
inline constexpr int kErrKeyFileWrite = 14390;
// A key component whose fixed length in the PEM key file is not 64, 128, 256 or 512 bytes (E:
// longer than 3 bytes).
inline constexpr int kErrPemComponent = 14703;
// "rsacheck" given neither --rsakey nor --pemkey.
inline constexpr int kErrRsaCheckNoKey = 13538;
}  // namespace krv

namespace pem_key_file {
inline constexpr const char* kBeginRsa = "-----BEGIN RSA PRIVATE KEY-----";
inline constexpr const char* kEndRsa = "-----END RSA PRIVATE KEY-----";
inline constexpr const char* kBeginAes = "-----BEGIN AES KEY-----";
inline constexpr const char* kEndAes = "-----END AES KEY-----";
inline constexpr const char* kBeginHelp = "-----BEGIN KORVANE HELP INFO-----";
inline constexpr const char* kEndHelp = "-----END KORVANE HELP INFO-----";
inline constexpr size_t kLineChars = 64;
inline constexpr size_t kAesSection = 96;  // the 32-byte AES key and 64 zero bytes
inline constexpr size_t kSectionMax = 16 * 1024;  // longest RSA section text the reader takes
}  // namespace pem_key_file

// Writes "<ned_name>.pem" (0600) for the generated key: RSA section, the AES section when
// with_aes, the help section with key_bits, exponent, the file's name and the start time.
// 0 also when the file cannot be created (nothing is written then); krv::kErrPemComponent for a
// component of another length; a write error gives krv::kErrKeyFileWrite. On a failure the path
// is left as it was.
int krv_pem_key_file_write(const mbedtls_rsa_context* rsa, int key_bits, unsigned long exponent,
                           const char* ned_name, const uint8_t* aes_key, bool with_aes,
                           const std::tm& start);

namespace krv {
// "<ned_name>.pem", or nullopt when it does not fit.
std::optional<std::string> pem_key_file_name(const char* ned_name);
// The PEM key file's text written into an output the caller opened (on pem_key_file_name) and
// commits: for a run that commits the PEM file together with its other files. 0 or
// kErrPemComponent.
int pem_key_file_fill(OutputFile& out, const mbedtls_rsa_context* rsa, int key_bits,
                      unsigned long exponent, const uint8_t* aes_key, bool with_aes,
                      const std::tm& start);
}  // namespace krv

// Fills ctx (initialised by the caller; it is freed and set up afresh with rsa_init) from the RSA
// section of a PEM key file. 0, or -1 for no path or context, a file that does not open, no
// BEGIN line, a section text over 16 KiB, or a DER walk that fails.
int krv_d9_load_pem_key(mbedtls_rsa_context* ctx, const char* path);

// Imports N, E and D from the key record of a signed block (KeyHdr at the block's key-area
// offset) and stores the SHA-256 of the record's item data in digest (32 bytes). 0 for a 128-,
// 256- or 512-byte N; -1 for any other N, an item type other than 1, 2 or 3, or a record that
// does not lie inside the block.
int krv_load_rsa_puk(mbedtls_rsa_context* ctx, std::span<const uint8_t> blk, uint8_t* digest);

// The option vector of "rsacheck".
namespace rsa_check_args {
inline constexpr const char* kOptionNames[] = {"rsakey", "pemkey"};
enum Slot : size_t { kRsaKey = 0, kPemKey, kSlotCount };
static_assert(kSlotCount == std::size(kOptionNames));
}  // namespace rsa_check_args

// "rsacheck": loads and self-tests the --rsakey file, then the --pemkey file. 0 only when every
// key given passes; otherwise the code of the first check that failed (both lines are printed).
int krv_rsa_check(int argc, char** argv);
