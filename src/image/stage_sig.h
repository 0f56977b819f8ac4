// Signed BL2, BL30 and BL40 files: a head (the keymax package of the key package when signed,
// 16 filler bytes when not), then one "@KRV" signed block whose payload is the stage code. In
// every form the code starts at file offset 4096, so a file of this kind can be signed again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "fileio/options.h"
#include "keys/keymax_pkg.h"
#include "keys/rsa_key.h"
#include "keys/signed_blk.h"

// The path vector of the three signers, indexed like the option table of their commands;
// handlers pass their option vector. Slots past the end of a short vector are absent.
using StageSigArgs = krv::OptionVector;
namespace stage_sig_args {
inline constexpr const char* kOptionNames[] = {"input",  "krvuserkey", "userkey",    "keymax", "aeskey",
                                               "output", "efuse",      "skipsector", "level"};
}  // namespace stage_sig_args
enum StageSigSlot : size_t {
  kSigInput = 0,
  kSigKrvUserKey,  // key package: signing key and keymax package
  kSigUserKey,     // signing key file, used only together with kSigKeymax
  kSigKeymax,      // keymax package file (2264 bytes)
  kSigAesKey,      // accepted, no effect
  kSigOutput,
  kSigEfuse,       // accepted, no effect
  kSigSkipSector,  // hexadecimal sector count of the unsigned form's second span, capped at 4
  kSigLevel,       // accepted, no effect
  kSigSpare,       // never set or read
  kSigSlots,
};
static_assert(kSigSpare == std::size(stage_sig_args::kOptionNames));
static_assert(kSigSlots == 10);

namespace krv::signed_blk_file {
inline constexpr size_t kFillerSize = 16;
inline constexpr size_t kSignedHeadSize = keymax_pkg::kSize;  // the keymax package, its first 16 bytes filler
inline constexpr size_t kUnsignedHeadSize = kFillerSize;
inline constexpr size_t kCodeOffset = 0x1000;    // the stage code in every form
inline constexpr size_t kBl2Payload = 0xf000;    // a BL2 file is always 64 KiB
inline constexpr size_t kBl2FileSize = kCodeOffset + kBl2Payload;
inline constexpr size_t kStagePayloadMax = 0x10000;  // BL30 and BL40 payloads
inline constexpr size_t kStageAlign = 512;
inline constexpr size_t kSectorSize = 512;
inline constexpr unsigned long kMaxSectors = 4;
// Byte of the keymax package (the low byte of its signer's RsaPubKey word count) that must say
// 32, 64 or 128 words.
inline constexpr size_t kKeymaxSignerWords = keymax_pkg::kSignerWords;
// Where the BL2 signer's RsaPubKey lies in a signed BL2 file.
inline constexpr size_t kSignerPubKey = 0xb70;
}  // namespace krv::signed_blk_file

// Codes of the three signers and their commands.
namespace stage_sig_code {
// The codes of one worker. The three workers run the same steps and differ only in these codes
// and in the payload rule.
struct WorkerCodes {
  int no_input;          // no input slot
  int sectors_with_key;  // a sector count given together with a key
  int bad_type;          // BL30/BL40 only: a type other than 0x30 and 0x40
  int no_size;           // BL30/BL40 only: the input's size is unknown
  int too_long;          // BL30/BL40 only: the payload would pass 64 KiB
  int open;              // the output name does not fit; the input, output or payload buffer fails
  int pkg_open;          // the key package cannot be opened or read
  int pkg_size;          // the key package has the wrong size
  int kmx_open;          // the keymax file cannot be opened or read
  int kmx_size;          // the keymax file has the wrong size
  int bad_keymax;        // the keymax package's signer is no 1024-, 2048- or 4096-bit key
  int internal;          // key load, block buffer, assembled length, self-checks
  int sign;              // the signature fails
  int check_line1;       // numbers that the self-check messages carry, not returned
  int check_line2;
  // Failures the file format does not name.
  int same_file;    // the output is one of the files read
  int no_key_area;  // the signing key gives no key area holding it
  int write;        // a write or the commit fails
};
inline constexpr WorkerCodes kBl2V3{
    .no_input = 16580, .sectors_with_key = 16614, .bad_type = 0, .no_size = 0, .too_long = 0,
    .open = 16646, .pkg_open = 16666, .pkg_size = 16676, .kmx_open = 16694, .kmx_size = 16702,
    .bad_keymax = 16756, .internal = 16731, .sign = 16981, .check_line1 = 16938,
    .check_line2 = 16944, .same_file = 16647, .no_key_area = 16732, .write = 16990};
inline constexpr WorkerCodes kBl2{
    .no_input = 17041, .sectors_with_key = 17075, .bad_type = 0, .no_size = 0, .too_long = 0,
    .open = 17107, .pkg_open = 17127, .pkg_size = 17137, .kmx_open = 17155, .kmx_size = 17163,
    .bad_keymax = 17216, .internal = 17192, .sign = 17438, .check_line1 = 17396,
    .check_line2 = 17402, .same_file = 17108, .no_key_area = 17193, .write = 17440};
inline constexpr WorkerCodes kBl30Bl40{
    .no_input = 17501, .sectors_with_key = 17536, .bad_type = 17565, .no_size = 17574,
    .too_long = 17585, .open = 17601, .pkg_open = 17624, .pkg_size = 17634, .kmx_open = 17652,
    .kmx_size = 17660, .bad_keymax = 17710, .internal = 17689, .sign = 17929,
    .check_line1 = 17887, .check_line2 = 17893, .same_file = 17602, .no_key_area = 17690,
    .write = 17930};

// The codes of one command's own checks.
struct CommandCodes {
  int few_args;  // an argument count of 3 or less
  int bad_args;  // a key package with an argument count of 5 or less; "bl2sig3" also: a named
                 // file missing, no input, or a derived output name that does not fit
};
inline constexpr CommandCodes kBl2Sig{18089, 18109};
inline constexpr CommandCodes kBl2Sig3{17991, 18011};
inline constexpr CommandCodes kBl30Sig{18196, 18216};
inline constexpr CommandCodes kBl40Sig{18241, 18261};
}  // namespace stage_sig_code

// A stage signing key loaded once for many stages: the RSA key and the signed block's key area
// built from the same file.
struct StageSigKey {
  krv::LoadedKey key;
  krv::BlkKeyArea area;
};
// Loads the key file at `path`; false when it does not load or gives no key area (the workers
// then fail with their own codes when they load it themselves).
bool krv_stage_sig_key_load(const char* path, StageSigKey& key);

// Signs (or, without a key, digests) the BL2 in slot 0: its first 61440 bytes, zero-filled, into
// a 64 KiB file at slot 5 or the input path + ".encrypt" (signed) / ".pkg" (unsigned).
int krv_bl2_sig_file_v3(const StageSigArgs& args);
// The same operation byte for byte with its own failure codes (the USB BL2 of a boot image).
int krv_bl2_sig_file(const StageSigArgs& args);
// BL30 (type 0x30) or BL40 (type 0x40): the whole input, zero-filled to a multiple of 512 bytes,
// at most 64 KiB; the file is 4096 bytes longer than the payload.
int krv_bl30_bl40_sig_file(const StageSigArgs& args, int type);
// The three workers with the signing key already loaded from the file they would load it from
// (slot 1, else slot 2); null: they load it themselves.
int krv_bl2_sig_file_v3(const StageSigArgs& args, StageSigKey* key);
int krv_bl2_sig_file(const StageSigArgs& args, StageSigKey* key);
int krv_bl30_bl40_sig_file(const StageSigArgs& args, int type, StageSigKey* key);

// "bl2sig"
int krv_bl2_sig(int argc, char** argv);
// "bl2sig3"
int krv_bl2_sig_v3(int argc, char** argv);
// "bl30sig"
int krv_bl30_sig(int argc, char** argv);
// "bl40sig"
int krv_bl40_sig(int argc, char** argv);
