// The older firmware-image-package header FIPHdr and its image builder. The header carries up to
// ten table-of-contents entries, the stages' ExtHdr heads and, in a signed image, each stage's
// public-key record with its digest; it is stored at image offset 0x10000 as a control-block
// file of payload length 0x3E00 whose block is RSA-wrapped with the signing key (in the clear in
// an unsigned image). The image has no DDR firmware: BL2 | header | stages, each stage padded
// with filler to a 16 KiB boundary.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fileio/options.h"

// FIPHdr, 16 KiB in its plain form.
namespace fip_hdr_v2 {
inline constexpr size_t kSize = 0x4000;
inline constexpr size_t kTocHdr = 0x0000;      // FipTocHdr
inline constexpr size_t kTocEntries = 0x0010;  // FipTocEntry[10], one per placed stage
inline constexpr size_t kTocCount = 10;
inline constexpr size_t kExtMarker = 0x0400;   // u32 0x87654321 when a stage has an ExtHdr head
inline constexpr size_t kExtFlag = 0x0404;     // u32 1 with that marker
inline constexpr size_t kExtHeads = 0x0430;    // 80-byte ExtHdr head of entry i at + 80 x i
inline constexpr size_t kFill = 0x0C00;        // 128 bytes 0xFF
inline constexpr size_t kFillSize = 128;
inline constexpr size_t kKeyDigests = 0x0C80;  // signed: 32-byte PubKeyRec digest of entry i
inline constexpr size_t kPubKeyRecs = 0x0DC0;  // signed: PubKeyRec of entry i at + 0x438 x i
inline constexpr uint32_t kExtMarkerValue = 0x87654321;
// Stored form: a control-block file over plain bytes 0 to 0x3DFF; bytes 0x3E00 on are not kept.
inline constexpr size_t kStoredPayload = 0x3E00;
// Each stage starts on a boundary of this many bytes in the header's coordinates.
inline constexpr size_t kStageAlign = 0x4000;
}  // namespace fip_hdr_v2

// BootMakeArgs: the path vector of krv_boot_make_file (slots 6, 9 and 12 to 14 are not read).
using BootMakeArgs = krv::OptionVector;
namespace boot_make_args {
enum Slot : size_t {
  kBl2 = 0,       // its first 64 KiB
  kBl30 = 1,
  kBl301 = 2,
  kBl31 = 3,
  kBl32 = 4,
  kBl33 = 5,
  kOutput = 7,    // default: slot 0 + ".encrypt" (signed) or ".pkg"
  kKeyPkg = 8,    // signed when this file exists and its RSA key loads
  kTemplate = 10, // a plain 16 KiB FIPHdr to start from
  kUsbBl2 = 11,   // handed on to the derived files
  kSlotCount = 15,
};
}  // namespace boot_make_args

// Codes of the v2 builder's checks that have none of their own in the formats.
namespace boot_make_v2_code {
inline constexpr int kNoBl2 = 9661;        // slot 0 empty or its file missing
inline constexpr int kStageShort = 9662;   // a signed stage file holds nothing behind its key area
inline constexpr int kStageRead = 9664;    // a stage file or the BL2 exists but cannot be read
inline constexpr int kOutputWrite = 9665;  // writing the image failed (disk full, I/O error)
inline constexpr int kRandom = 9666;       // no key and IV from the random source
inline constexpr int kOutputCreate = 9587;  // the output cannot be created or named, or the template
                                            // header exists but cannot be opened
inline constexpr int kTemplateShort = 9610; // the template header is shorter than 16 KiB
inline constexpr int kNotCtrlBlk = 9741;    // unsigned image: a stage file does not begin with a CtrlBlk
}  // namespace boot_make_v2_code

// Writes a v2 image from BL2, the stage files and an optional template header; signed (stage
// key records in the header, its control block wrapped) when slot 8 holds a loadable key; an
// upgrade signature only when the package's keymax gives a root-key hash (the v3 form). On
// failure the output and its derived files are as they were. 0, a boot_make_v2_code, the
// boot_code of an output that is one of the inputs or whose derived names do not fit, the code
// of a file service or of the wrapping, or krv_uboot_finish's (its write failure as
// kOutputWrite).
int krv_boot_make_file(const BootMakeArgs& args);
