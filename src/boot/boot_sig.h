// Signing a whole boot-loader image: the unsigned image of "bootmk3" is split into its BL2, its
// FIP header template, its stages and its embedded USB BL2; each piece is signed (and with
// "enable" encrypted) by the stage workers with the package's key, loaded once for the run: the
// BL3x stages of a v3 image straight from the input, the other pieces through temporary files
// next to it. The image builder assembles the signed image from them.
#pragma once

#include <cstddef>
#include <iterator>

#include "fileio/file_util.h"
#include "fileio/options.h"

// The option vector of "bootsig" and "bootsig3", also the road's path vector (ten slots: one per
// option, and a spare one that nothing sets or reads).
using BootSigArgs = krv::OptionVector;
namespace boot_sig_args {
inline constexpr const char* kOptionNames[] = {"input",  "krvuserkey", "userkey",    "rootkeymax", "aeskey",
                                               "output", "efuse",      "skipsector", "level"};
enum Slot : size_t {
  kInput = 0,       // the unsigned boot-loader image
  kKrvUserKey = 1,  // the key package that signs everything
  kUserKey = 2,     // the builder's key path when slot 1 is empty
  kRootKeymax = 3,  // must exist when given; no other effect
  kAesKey = 4,      // exactly "enable" switches encryption on
  kOutput = 5,      // default: the input path + ".encrypt"
  kEfuse = 6,       // accepted, no effect
  kSkipSector = 7,  // accepted, no effect
  kLevel = 8,       // accepted, no effect
  kOptionCount = 9,
  kSpare = 9,       // never set or read
  kSlotCount = 10,
};
static_assert(kOptionCount == std::size(kOptionNames));
static_assert(kSlotCount == kOptionCount + 1);
}  // namespace boot_sig_args

// Codes of the road's checks that have none of their own in the formats.
namespace boot_sig_code {
inline constexpr int kNameTooLong = 11126;  // the input path's longest temporary does not fit 256 bytes
inline constexpr int kSameFile = 11127;     // the output is the input, the key package or a key file
inline constexpr int kStageShort = 11128;   // a stage entry is shorter than the head it drops
inline constexpr int kStageRange = 11129;   // a stage entry's end does not fit 32 bits
inline constexpr int kHeaderRead = 11130;   // the header copy cannot be read back
inline constexpr int kTempWrite = 11131;    // a temporary cannot be written (disk full, I/O error)
inline constexpr int kStageTwice = 11132;   // the input's table lists a stage a second time
inline constexpr int kStageCreate = 11125;  // a stage ".bin" temporary cannot be opened (both roads)
inline constexpr int kUsbShortHdr = 11378;  // fewer than 128 bytes at the USB BL2's offset
inline constexpr int kUsbBadBlock = 11399;  // the USB BL2's LZ4 block is cut short or does not decode
                                            // to its stated length
// The file copy's own codes, given before a stage body is copied (both roads).
// a stage entry holds nothing behind the head it drops
inline constexpr int kBodyEmpty = krv::file_code::kCopyNoFile;
// a stage entry runs past the end of the input
inline constexpr int kInputCut = krv::file_code::kCopyShort;
}  // namespace boot_sig_code

// The same checks of the v2 road, which takes images whose header is a control-block file.
namespace boot_sig_v2_code {
inline constexpr int kNameTooLong = 10891;
inline constexpr int kSameFile = 10892;
inline constexpr int kStageRange = 10893;
inline constexpr int kHeaderRead = 10894;
inline constexpr int kTempWrite = 10895;
inline constexpr int kTempTaken = 10896;  // a temporary's fixed name is taken by another file
inline constexpr int kStageTwice = 10897;
inline constexpr int kUsbShortHdr = 10863;
inline constexpr int kUsbBadBlock = 10884;
}  // namespace boot_sig_v2_code

// Codes of the handlers' own checks.
namespace boot_sig_cmd_code {
inline constexpr int kSig3FewArgs = 11958;    // "bootsig3": argument count 3 or less
inline constexpr int kSig3BadOption = 11978;  // "bootsig3": "krvuserkey" with an argument count of 5 or
                                              // less, or a named input or key file missing
inline constexpr int kSig3NoInput = 12006;    // "bootsig3": no input
inline constexpr int kSigFewArgs = 12064;     // "bootsig": argument count 3 or less
inline constexpr int kSigBadOption = 12084;   // "bootsig": the cases of kSig3BadOption and kSig3NoInput
}  // namespace boot_sig_cmd_code

// "bootsig"
int krv_boot_sig(int argc, char** argv);
// "bootsig3"
int krv_boot_sig_v3(int argc, char** argv);

// Signs the unsigned v3 image of slot 0 with the key package of slot 1 into slot 5 (or the input
// + ".encrypt"). Every temporary is removed on every path; a failing run leaves the output path
// as it was. 0 or the code of the first failing step.
int krv_boot_sig_file_v3(const BootSigArgs& items);

// The same road for unsigned images with a v2 header, built by krv_boot_make_file.
int krv_boot_sig_file(const BootSigArgs& items);
