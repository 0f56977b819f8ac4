// Securing Android boot images ("imgsig"): each segment (kernel, ramdisk, second stage) is
// encrypted into a control-block file and signed as a v2 stage; the processed segments replace
// the plain ones, a "KRVSECU!" header describes them, the header page is signed with the key
// package's RSA key and an upgrade signature block ends the image.
//
// First-page form (header version 0): the secure header lies at 0x400 of the Android header
// page, the signature at 0x600; the processed segments follow from 0x800.
// Second-page form (header versions 1 and 2, whose header fills more of the first page): the
// secure header takes a page of its own at 0x800, the signature at 0xe00; the segments follow
// from 0x1000, and the 2048 bytes they lost to the secure page come last, before the upgrade
// block. The descriptors still give the kernel the offset 0x800 in both forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "fileio/crypto.h"

// SecuImgHdr (0x140 bytes).
namespace secu_img_hdr {
inline constexpr size_t kSize = 0x140;
inline constexpr size_t kMagic = 0x00;      // "KRVSECU!"
inline constexpr const char* kMagicText = "KRVSECU!";
inline constexpr size_t kMagicSize = 8;
inline constexpr size_t kVersion = 0x08;    // u32
inline constexpr uint32_t kVersionValue = 0x905;
inline constexpr size_t kSegCount = 0x0c;   // u32
inline constexpr size_t kTimeId = 0x10;     // TimeId, 16 characters
inline constexpr size_t kDesc = 0x20;       // SecuSegDesc of the kernel, ramdisk, second stage
inline constexpr size_t kSegments = 3;
}  // namespace secu_img_hdr

// SecuSegDesc (96 bytes).
namespace secu_seg_desc {
inline constexpr size_t kSize = 96;
inline constexpr size_t kOffset = 0x00;         // u32, where the processed segment starts
inline constexpr size_t kInputSize = 0x04;      // u32, the Android header's size field
inline constexpr size_t kProcessedSize = 0x08;  // u32, 0 for a segment left out
inline constexpr size_t kPageSize = 0x0c;       // u32, the Android header's page_size
inline constexpr size_t kProcessedSize2 = 0x10; // u32, the processed size again
inline constexpr size_t kKeyDigest = 0x40;      // 32 bytes, the signed segment's key digest
inline constexpr size_t kKeyDigestSize = krv::crypto::kSha256Size;
}  // namespace secu_seg_desc

// Where the two forms put their secure header and signature, and the segment alignment.
namespace secu_img {
inline constexpr size_t kSegmentStart = 0x800;  // the kernel's offset in both forms
inline constexpr size_t kSegmentAlign = 2048;
inline constexpr size_t kCopyAlign = 512;       // a segment copy is zero-filled to this
inline constexpr size_t kFirstPageHdr = 0x400;  // up to 0x540, over the command line's tail
inline constexpr size_t kFirstPageSig = 0x600;  // signature over [0, 0x600)
inline constexpr size_t kFirstPageSize = 0x800;
inline constexpr size_t kSecondPageHdr = 0x800;
inline constexpr size_t kSecondPageSig = 0xe00; // signature over [0, 0xe00)
inline constexpr size_t kSecondPageSize = 0x1000;
inline constexpr size_t kMaxKeyLen = 512;       // the signature area of both forms
inline constexpr size_t kMaxImage = 0x7fff0000; // segments end below this (32-bit sizes, int files)
}  // namespace secu_img

// Codes of the checks that the image format leaves to this tool; both forms use them.
namespace img_sig_code {
inline constexpr int kNameTooLong = 12890;   // the output or a temporary name does not fit 256 bytes
inline constexpr int kSameFile = 12891;      // the output is the input or the key package
inline constexpr int kPageSize = 12892;      // page_size is not 2048
inline constexpr int kHeaderVersion = 12893; // header_version above 2
inline constexpr int kSegmentBounds = 12894; // a segment runs past the end of the input
inline constexpr int kOutputWrite = 12895;   // the output cannot be written or committed
inline constexpr int kTempCreate = 12897;    // the run's work folder or a work file cannot be made
inline constexpr int kUnsecuredPart = 12898; // a DTB or recovery DTBO: the layout has no place
inline constexpr int kNotProcessed = 12899;  // a segment of nonzero size cannot be processed
inline constexpr int kCmdlineInHdr = 12900;  // first-page form: the command line reaches 0x400
inline constexpr int kSigAreaUsed = 13072;   // first-page form: the input's signature area is not free
}  // namespace img_sig_code

// The codes in which the two forms differ, first-page form then second-page form.
namespace img_sig_code::first_page {
inline constexpr int kBadArgs = 12810;     // no key package, key package or input absent or not a file
inline constexpr int kOpenFailed = 12862;  // the input cannot be read or the output cannot be made
inline constexpr int kNoMagic = 12876;     // the input has no "ANDROID!" magic
inline constexpr int kSecured = 12880;     // the input carries a secure header already
inline constexpr int kSignFailed = 13083;  // the package's key does not load or sign
}  // namespace img_sig_code::first_page
namespace img_sig_code::second_page {
inline constexpr int kNoKey = 12281;       // --krvuserkey absent
inline constexpr int kKeyMissing = 12286;  // the key package is missing or not a file
inline constexpr int kInputBad = 12294;    // the input is absent, missing or not a file
inline constexpr int kOpenFailed = 12344;  // the input cannot be read or the output cannot be made
inline constexpr int kNoMagic = 12359;     // the input has no "ANDROID!" magic
inline constexpr int kSecured = 12363;     // the input carries a secure header already
inline constexpr int kSignFailed = 12581;  // the package's key does not load or sign
}  // namespace img_sig_code::second_page

// The options of "imgsig".
namespace img_sig_args {
inline constexpr const char* kOptionNames[] = {"input", "krvuserkey", "output"};
}  // namespace img_sig_args

// "imgsig": checks the header version and runs the second-page form for versions 1 and 2,
// else the first-page form.
int krv_img_sig(int argc, char** argv);

// 1 when the file opens as a regular file and the u32 at 0x28 of its first 608 bytes (missing
// bytes read as zero) is 1 or 2; else 0, also for a null or empty path. The magic is not read.
int is_android_9_img(const char* path);

// The second-page form, with the options of "imgsig".
int krv_img_sig_android9(int argc, char** argv);
