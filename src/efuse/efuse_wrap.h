// Wrapping of eFuse files with the installation's eFuse wrapping key, and "efsproc".
//
// A wrapped file (`EfuseWrapFile`) is a control-block file whose 512-byte block went through the
// RSA private-key operation of the wrapping key, chunk by chunk; unwrapping applies the public
// half, checks the block and decrypts the payload with the AES key and IV found in it.
#pragma once

#include "keys/rsa_key.h"

#include "fileio/file_util.h"
#include "fileio/output_file.h"
#include "fileio/secret.h"

#include <iterator>

// Where the wrapping key is read from: the environment variable, else the path fixed when the
// tool was built. The key file is a text key file (eight lines N..QP, big-endian hex).
namespace efuse_key {
inline constexpr const char* kEnvVar = "KRV_EFUSE_KEY";
inline constexpr int kBits = 2048;
inline constexpr unsigned kExponent = 0x1374B;
}  // namespace efuse_key

// The path of the wrapping-key file in effect.
const char* krv_efuse_key_path();

// Codes of the wrapping, the unwrapping and "efsproc" (beside the codes of the workers they run);
// the functions below name the ones they return.
namespace efuse_wrap_code {
inline constexpr int kNoContext = 6877;       // key load: no RSA context
inline constexpr int kBadWrapKey = 6981;      // the wrapping key is missing or not the 2048-bit key with exponent 0x1374B
inline constexpr int kNoPath = 8223;          // wrap: no path, or its temporary's name does not fit
inline constexpr int kNotRegular = 8225;      // wrap: the file or one the run writes is no regular file
inline constexpr int kWrapWrite = 8271;       // wrap: the wrapped copy cannot be read back or committed
inline constexpr int kNoUnwrapPath = 8320;    // unwrap: no path, or the output's name does not fit
inline constexpr int kUnwrapRead = 8360;      // unwrap: the file cannot be read, or the output is no regular file
inline constexpr int kDigestMismatch = 8366;  // unwrap: the ciphertext's digest differs from the block's
inline constexpr int kPartialBlock = 2071;    // unwrap: the file is not a whole number of blocks
inline constexpr int kEncryptedLen = 1390;    // unwrap: the block's encrypted length does not fit the payload
// an output or a temporary cannot be created (as in the file copy)
inline constexpr int kCannotCreate = krv::file_code::kDuplicateCannotOpen;
inline constexpr int kNoInput = 20345;        // "efsproc": --input absent or missing
inline constexpr int kNotPattern = 20351;     // "efsproc": the input is neither a 512-byte pattern nor a wrapped file
inline constexpr int kNameTooLong = 20357;    // "efsproc": a derived output name does not fit 256 bytes
inline constexpr int kOutputIsInput = 20359;  // an output names an input file or the wrapping-key file
inline constexpr int kNotWrapped = 20361;     // wrap: the result is not one block before the payload
}  // namespace efuse_wrap_code

// An output of the eFuse commands names one of their input files or the wrapping-key file,
// which writing it would destroy.
inline constexpr int kEfuseOutputIsInput = efuse_wrap_code::kOutputIsInput;

// path names the wrapping-key file in effect (the same file, whatever the spelling).
bool krv_efuse_is_wrap_key(const char* path);

// Fills ctx (fresh from rsa_init) from key_path, or from the eFuse wrapping key when key_path is
// null. kNoContext: no context; kBadWrapKey: the wrapping key is missing, unreadable or not a
// 2048-bit key with exponent 0x1374B (after a log line naming its path); else the key loader's
// result.
int krv_pq_load_key_internal(const char* key_path, mbedtls_rsa_context* ctx);

// Rewrites the file at path as a wrapped eFuse file; on failure the file is left as it was.
// aes_key_path may be null (a fresh AES key and IV). kNoPath: no path; kNotRegular: path is not
// a regular file; kWrapWrite: the wrapped copy cannot be read back or replace the file; else the
// codes of the file copy, the control-block encryption, the key load and the block check.
int krv_efuse_encrypt(const char* path, const char* aes_key_path);

// Wraps what the open output holds so far, with a fresh AES key, through the temporary
// "<output>.chk"; the caller commits the output. The codes of krv_efuse_encrypt.
int krv_efuse_wrap_output(krv::OutputFile& out);

// Unwraps the wrapped file at path in memory into `pattern` (its payload, still padded; empty for
// an empty file), writing no file. kNoUnwrapPath: no path; kUnwrapRead: the file cannot be read;
// kDigestMismatch: the ciphertext's digest differs from the block's; kPartialBlock: the file is
// not a whole number of blocks; kEncryptedLen: the block's encrypted length does not fit; else
// the key load's and block check's codes.
int krv_efuse_unwrap(const char* path, krv::SecretBuffer& pattern);

// Writes the unwrapped payload of the wrapped file at path to out (null: path + ".dec").
// kNoUnwrapPath: no path; kUnwrapRead: the output cannot be opened for update; else the codes of
// krv_efuse_unwrap.
int krv_efuse_decrypt(const char* path, const char* out);

// The options of "efsproc"; an ambiguous abbreviation selects the first match.
namespace efuse_process_args {
inline constexpr const char* kOptionNames[] = {"input", "output", "option"};
}  // namespace efuse_process_args

// "efsproc"
int krv_efuse_process(int argc, char** argv);
