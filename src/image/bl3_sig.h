// Signed BL3x stage files: the stage key area with the signer's public key, the v3 image header
// with the payload digest, the stage UUID and the signature, the BL3X header that keeps a stage's
// load values, and the two signers with the "bl3sig" and "bl3sig3" commands.
//
// v3 file: [Bl3xHdr] KeyArea ImgHdrV3 payload, the payload optionally an LZ4C container and,
// with the AES switch, everything from the image header on encrypted.
// v2 file: [ExtHdr head] KeyArea control-block file whose block is RSA-wrapped with the key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <span>

#include "fileio/file_util.h"
#include "fileio/options.h"
#include "fileio/secret.h"
#include "keys/key_record.h"
#include "keys/rsa_key.h"

// The path vector of both signers; handlers pass their option vector, grown to nine slots.
using Bl3SigArgs = krv::OptionVector;
namespace bl3_sig_args {
// The options of "bl3sig"; "bl3sig3" takes all but the last.
inline constexpr const char* kOptionNames[] = {"input",      "krvuserkey", "userkey", "output",
                                               "skipsector", "level",      "type",    "compress"};
inline constexpr const char* kOptionNamesV3[] = {"input",      "krvuserkey", "userkey", "output",
                                                 "skipsector", "level",      "type"};
enum Slot : size_t {
  kInput = 0,       // the stage file (v3) or control-block file (v2)
  kKrvUserKey = 1,  // key package
  kUserKey = 2,     // RSA key file or key package; wins over slot 1
  kOutput = 3,
  kSkipSector = 4,  // accepted, no effect
  kLevel = 5,       // accepted, no effect
  kType = 6,        // "bl30", "bl301", "bl31", "bl32", "bl33"
  kCompress = 7,    // begins with "lz4": compress; exactly "lz4-fix": fixed container
  kOptionCount = 8,
  kAes = 8,         // no option, set by "bootsig": exactly "enable" encrypts from the image header on
  kSlotCount = 9,
};
static_assert(kOptionCount == std::size(kOptionNames));
static_assert(kCompress == std::size(kOptionNamesV3));
static_assert(kSlotCount == kOptionCount + 1);
}  // namespace bl3_sig_args

// The stage key area (1168 bytes): KeyHdr, the five item headers of the v3 key blob, PubKeyRec.
namespace stage_key_area {
inline constexpr size_t kSize = 0x490;
inline constexpr size_t kKeyHdr = key_area::kKeyHdr;
inline constexpr size_t kBlob = key_area::kBlob;  // blob offset recorded in the KeyHdr
inline constexpr size_t kPubKeyRec = key_area::kData;
inline constexpr size_t kKeyDigest = 0x470;  // PubKeyRec's key digest
}  // namespace stage_key_area

// PubKeyRec (1080 bytes): the RsaPubKey, 12 zero bytes, the key digest.
namespace pub_key_rec {
inline constexpr size_t kSize = 0x438;
inline constexpr size_t kPubKey = 0x000;
inline constexpr size_t kDigest = 0x418;
// The digest covers n (all 128 words) and e.
inline constexpr size_t kHashed = 0x204;
}  // namespace pub_key_rec

// ImgHdrV3 (656 bytes).
namespace img_hdr_v3 {
inline constexpr size_t kSize = 0x290;
inline constexpr size_t kMagic = 0x010;        // "@KRV"
inline constexpr size_t kOne = 0x014;          // u32 1
inline constexpr size_t kPayloadSize = 0x020;  // u64 P
inline constexpr size_t kHdrSize = 0x028;      // u64 0x290
inline constexpr size_t kPayloadDigest = 0x030;
inline constexpr size_t kUuid = 0x050;
inline constexpr size_t kKeyField = 0x060;     // 32 key bytes, 16 zero bytes
inline constexpr size_t kSigArea = 0x090;      // 512 bytes, the signature in its last K
inline constexpr size_t kHashedFrom = 0x010;
inline constexpr size_t kUnsignedDigest = 0x270;
}  // namespace img_hdr_v3

// LoadRec (32 bytes): five load values carried unread from header to header.
namespace load_rec {
inline constexpr size_t kSize = 32;
inline constexpr size_t kFirst = 0;   // u64
inline constexpr size_t kSecond = 8;  // u64
inline constexpr size_t kThird = 16;  // u64
inline constexpr size_t kFourth = 24; // u32
inline constexpr size_t kFifth = 28;  // u32
}  // namespace load_rec

// Bl3xHdr (256 bytes) in front of a v3 stage that came with an ExtHdr.
namespace bl3x_hdr {
inline constexpr size_t kSize = 0x100;
inline constexpr size_t kMagic = 0x00;     // "BL3X-HDR"
inline constexpr size_t kHdrSize = 0x0c;   // u32 0x100
inline constexpr size_t kLoadRec = 0x10;
inline constexpr size_t kExtHead = 0x30;   // the ExtHdr's first 80 bytes
}  // namespace bl3x_hdr

// Offsets within a SignedStageFile.
namespace signed_stage_file {
// v3, from h = 0 or bl3x_hdr::kSize.
inline constexpr size_t kImgHdr = stage_key_area::kSize;                   // 0x490
inline constexpr size_t kPayload = stage_key_area::kSize + img_hdr_v3::kSize;  // 0x720
// v2, from g = 0 or the 80-byte ExtHdr head.
inline constexpr size_t kCtrlBlk = stage_key_area::kSize;
}  // namespace signed_stage_file

// Codes of the two signers and their commands; first those of the steps that have none of their
// own in the formats.
namespace bl3_sig_code {
inline constexpr int kNameTooLong = 18601;   // a derived name does not fit 256 bytes
inline constexpr int kSameFile = 18602;      // the output is the input or the signing key file
inline constexpr int kInputRead = 18603;     // the input cannot be opened or read
inline constexpr int kTempWrite = 18604;     // the temporary file cannot be created or written
inline constexpr int kCompress = 18605;      // container buffers, block or file
inline constexpr int kOutputWrite = 18606;   // the output cannot be created or written
inline constexpr int kAesKeyRead = 18607;    // no key file to read the AES key from
inline constexpr int kNoKeyBlob = 18608;     // the key loads but gives no v3 key blob
inline constexpr int kTooLarge = 18609;      // the payload would not fit the 32-bit sizes
inline constexpr int kNoOutput = 18610;      // empty output slot
// Codes of the checks the formats name.
inline constexpr int kNoStage = 18570;       // v3: the stage is absent, missing or not a regular file
inline constexpr int kNoCtrlBlkFile = 18330; // v2: the control-block file is absent, missing or not regular
inline constexpr int kNoType = 18817;        // signing without a stage type
inline constexpr int kBadType = 18843;       // a stage type other than "bl30", "bl301", "bl31", "bl32", "bl33"
// the payload digest cannot be finished (the file digest's code)
inline constexpr int kDigest = krv::file_code::kShaPqtFailed;
inline constexpr int kFewArgs = 18484;       // "bl3sig": an argument count of 3 or less
inline constexpr int kMissingInput = 18512;  // "bl3sig": the input is absent or missing
inline constexpr int kFewArgsV3 = 18981;     // "bl3sig3": an argument count of 3 or less
inline constexpr int kMissingInputV3 = 19008;  // "bl3sig3": the input is absent or missing
}  // namespace bl3_sig_code

// The signers keep room behind the output name for a work file name beside it ("%s.%09d.tp"),
// refusing a longer name with kNameTooLong: a caller that chooses the output name knows from this
// how much longer that name gets.
inline constexpr size_t kBl3SigTempExtra = 14;

// A signing key loaded and checked once for any number of stages: the RSA key, the stage key
// area built from the same file, and the file's last 32 bytes (the image header's key field and
// the AES key of "enable"; empty when they cannot be read).
struct Bl3SigKey {
  int status = -1;  // the result of its load: a worker handed a key that did not load returns it
  krv::LoadedKey key;
  std::array<uint8_t, stage_key_area::kSize> area{};
  krv::SecretBuffer tail;
};

// Loads the key file at `path` into `key`: the key loader's code, or kNoKeyBlob for a key that
// loads but gives no v3 key blob; the result is also kept in key.status.
int krv_bl3_sig_key_load(const char* path, Bl3SigKey& key);

// Writes a v3 SignedStageFile (slots 0, 1, 2, 3, 6, 7, 8). Signs when the key file of slot 2,
// else slot 1, exists; otherwise writes the unsigned form. The stage is read once: its payload is
// digested while it is copied into the staged output, and the image header is written into its
// place once the digest is known. On failure the output path is left as it was.
int krv_bl3_sig_file_v3(const Bl3SigArgs& args);
// The same with the signing key already loaded (null: the unsigned form; a key whose load failed:
// that load's result, after the input check); slots 1 and 2 then only name files that the output
// may not be.
int krv_bl3_sig_file_v3(const Bl3SigArgs& args, Bl3SigKey* key);

// A stage that lies inside another open file: `length` bytes from `offset`, behind the ExtHdr
// that the caller made for it (empty, or a whole 512-byte ExtHdr).
struct Bl3StageSpan {
  FILE* file;
  long long offset;
  long long length;
  std::span<const uint8_t> ext;
};
// krv_bl3_sig_file_v3 with a loaded key of the stage in `stage`, read straight from the file
// that holds it; slot 0 names that file (for the checks of the input and the output).
int krv_bl3_sig_span_v3(const Bl3SigArgs& args, const Bl3StageSpan& stage, Bl3SigKey* key);

// Writes a v2 SignedStageFile (slots 0, 1, 2, 3) from a control-block file whose block is plain,
// reading the input once.
int krv_bl3_sig_file(const Bl3SigArgs& args);
// The same with the signing key already loaded (a key whose load failed: that load's result).
int krv_bl3_sig_file(const Bl3SigArgs& args, Bl3SigKey& key);

// "bl3sig"
int krv_bl3_sig(int argc, char** argv);
// "bl3sig3"
int krv_bl3_sig_v3(int argc, char** argv);
