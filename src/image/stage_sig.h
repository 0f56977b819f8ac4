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
