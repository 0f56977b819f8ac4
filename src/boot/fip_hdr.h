// The boot-loader image and its firmware-image-package (FIP) header: the image layout, the
// table-of-contents records and stage UUIDs shared by both header forms, the v3 header with its
// per-stage records and DDR firmware table, the locator of an embedded USB BL2, and the pieces
// that every image builder shares: stage placement, header sealing, USB BL2 embedding and the
// derived USB and SD-card files.
//
// Image: BL2 (64 KiB) | FIP header (16 KiB) | DDR firmware blobs | BL30 BL31 BL32 BL33 payloads |
// unsigned: [Lz4cHdr + LZ4 block of the USB BL2] | signed: UpgSigBlk.
// Offsets stored in the header (ToC and DDR entries) count from the header's first byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fileio/file_aes.h"
#include "fileio/file_handle.h"
#include "fileio/options.h"
#include "fileio/output_file.h"
#include "image/upgrade_sig.h"
#include "keys/rsa_key.h"

// UbootImage: where the parts of a boot-loader image lie.
namespace uboot_image {
inline constexpr size_t kBl2 = 0x00000;
inline constexpr size_t kBl2Size = 0x10000;
inline constexpr size_t kFipHdr = 0x10000;
// Every blob and stage lies at least this far into the header's coordinates (behind the header).
inline constexpr size_t kFirstItem = 0x4000;
// An SD-card image ("%s.sd.bin", "mksd") is this many filler bytes, then the whole image.
inline constexpr size_t kSdFiller = 512;
}  // namespace uboot_image

// FipTocHdr (16 bytes).
namespace fip_toc_hdr {
inline constexpr size_t kSize = 16;
inline constexpr size_t kName = 0x00;    // u32
inline constexpr size_t kSerial = 0x04;  // u32
inline constexpr size_t kFlags = 0x08;   // u64
inline constexpr uint32_t kNameValue = 0xAA640001;
inline constexpr uint32_t kSerialValue = 0x12345678;
}  // namespace fip_toc_hdr

// FipTocEntry (40 bytes): also the form of the v3 header's info entries.
namespace fip_toc_entry {
inline constexpr size_t kSize = 40;
inline constexpr size_t kUuid = 0x00;    // 16 bytes, GUID byte layout
inline constexpr size_t kOffset = 0x10;  // u64, from the FIP header start
inline constexpr size_t kLength = 0x18;  // u64
inline constexpr size_t kFlags = 0x20;   // u64
}  // namespace fip_toc_entry

// A UUID as it is stored: the first group as a little-endian u32, the second and third as
// little-endian u16, the last eight bytes in their written order. Readers tell entries apart by
// the first u32 alone.
using FipUuid = std::array<uint8_t, 16>;

constexpr FipUuid make_fip_uuid(uint32_t a, uint16_t b, uint16_t c, std::array<uint8_t, 8> d) {
  return {static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a >> 16),
          static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(b), static_cast<uint8_t>(b >> 8),
          static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), d[0], d[1], d[2], d[3], d[4],
          d[5], d[6], d[7]};
}

namespace fip_uuid {
inline constexpr FipUuid kBl2 = make_fip_uuid(0x0becf95f, 0x224d, 0x4d3e, {0xa5, 0x44, 0xc3, 0x9d, 0x81, 0xc7, 0x3f, 0x0a});
inline constexpr FipUuid kBl30 = make_fip_uuid(0x3dfd6697, 0xbe89, 0x49e8, {0xae, 0x5d, 0x78, 0xa1, 0x40, 0x60, 0x82, 0x13});
inline constexpr FipUuid kBl301 = make_fip_uuid(0xaabbccdd, 0xabcd, 0xefef, {0xab, 0xcd, 0x12, 0x34, 0x56, 0x78, 0xab, 0xcd});
inline constexpr FipUuid kBl31 = make_fip_uuid(0x6d08d447, 0xfe4c, 0x4698, {0x9b, 0x95, 0x29, 0x50, 0xcb, 0xbd, 0x5a, 0x00});
inline constexpr FipUuid kBl32 = make_fip_uuid(0x89e1d005, 0xdc53, 0x4713, {0x8d, 0x2b, 0x50, 0x0a, 0x4b, 0x7a, 0x3e, 0x38});
inline constexpr FipUuid kBl33 = make_fip_uuid(0xa7eed0d6, 0xeafc, 0x4bd5, {0x97, 0x82, 0x99, 0x34, 0xf2, 0x34, 0xb6, 0xe4});
}  // namespace fip_uuid

// Stage UUIDs of the v3 header, by stage index: 0 BL2, 1 BL30, 2 BL31, 3 BL32, 4 BL33.
inline constexpr std::array<FipUuid, 5> uuid_list = {fip_uuid::kBl2, fip_uuid::kBl30, fip_uuid::kBl31,
                                                     fip_uuid::kBl32, fip_uuid::kBl33};
// Stage UUIDs of the v2 header: 0 BL2, 1 BL30, 2 BL301, 3 BL31, 4 BL32, 5 BL33.
inline constexpr std::array<FipUuid, 6> uuid_list_v2 = {fip_uuid::kBl2,  fip_uuid::kBl30, fip_uuid::kBl301,
                                                        fip_uuid::kBl31, fip_uuid::kBl32, fip_uuid::kBl33};
// UUIDs of the v3 header's five info entries.
inline constexpr std::array<FipUuid, 5> info_uuid_list = {
    make_fip_uuid(0x86141df4, 0x95cb, 0x11e6, {0x84, 0x88, 0x84, 0x2b, 0x2b, 0x01, 0xca, 0x38}),
    make_fip_uuid(0xc2cc5648, 0x85cc, 0x11e6, {0xa5, 0x36, 0x3c, 0x97, 0x0e, 0x97, 0xa0, 0xee}),
    make_fip_uuid(0x33b0afca, 0x85ce, 0x11e6, {0x8c, 0x32, 0x00, 0x22, 0x19, 0xc7, 0x77, 0x2f}),
    make_fip_uuid(0xb848a134, 0x90bc, 0x11e6, {0x8f, 0xef, 0xa4, 0xba, 0xdb, 0x19, 0xde, 0x03}),
    make_fip_uuid(0x5dd6598e, 0x8b5e, 0x11e6, {0xbc, 0xb5, 0xf0, 0xde, 0xf1, 0x83, 0x72, 0x96}),
};

// FipImageRec (0x468 bytes): what the boot loader needs of one stage.
namespace fip_image_rec {
inline constexpr size_t kSize = 0x468;
inline constexpr size_t kLoadRec = 0x008;   // LoadRec, 32 bytes
inline constexpr size_t kAesFlag = 0x028;   // u32 0x100 in a signed image
inline constexpr size_t kAesKey = 0x02C;    // 32 bytes, signed image
inline constexpr size_t kIv = 0x04C;        // 16 bytes, zero
inline constexpr size_t kPubKey = 0x05C;    // RsaPubKey, 1036 bytes, from the stage's key area
inline constexpr uint32_t kAesFlagSigned = 0x100;
}  // namespace fip_image_rec

// DdrFwTable (0x290 bytes) inside the v3 header.
namespace ddr_fw_table {
inline constexpr size_t kSize = 0x290;
inline constexpr size_t kMagic = 0x00;    // u32 "@DFM"
inline constexpr size_t kCount = 0x04;    // u16, 0 to 10
inline constexpr size_t kEntries = 0x10;  // DdrFwEntry[10]
inline constexpr size_t kCapacity = 10;
inline constexpr uint32_t kMagicValue = 0x4D464440;  // "@DFM"
}  // namespace ddr_fw_table

// DdrFwEntry (64 bytes): the header of a DDR firmware file with the blob's place and digest.
namespace ddr_fw_entry {
inline constexpr size_t kSize = 64;
inline constexpr size_t kMagic = 0x00;   // u32 "@DFM"
inline constexpr size_t kOffset = 0x08;  // u32, from the FIP header start
inline constexpr size_t kLength = 0x0C;  // u32 blob length
inline constexpr size_t kKind = 0x14;    // "KRV0", "eaea" or any other value
inline constexpr size_t kDigest = 0x20;  // SHA-256 of the blob
}  // namespace ddr_fw_entry

// DdrFwFile: a DDR firmware file as the vendor delivers it.
namespace ddr_fw_file {
inline constexpr size_t kDigest = 0x00;    // SHA-256 of bytes 0x20 to the end
inline constexpr size_t kEntry = 0x20;     // the 64 bytes that become the DdrFwEntry
inline constexpr size_t kMagic = 0x20;     // u32 "@DFM"
inline constexpr size_t kKind = 0x34;
inline constexpr size_t kPayload = 0x60;
inline constexpr size_t kKrv0Align = 4096;  // "KRV0": the payload rounded up to this
inline constexpr size_t kEaeaBlob = 0x2800;
inline constexpr size_t kOtherBlob = 0x9000;
// Blobs lie on 4 KiB boundaries in the header's coordinates.
inline constexpr size_t kBlobAlign = 4096;
}  // namespace ddr_fw_file

// FIPHdrV3 (16 KiB at image offset 0x10000).
namespace fip_hdr_v3 {
inline constexpr size_t kSize = 0x4000;
inline constexpr size_t kLead = 0x0000;        // 16 bytes: zero, or as in the template
inline constexpr size_t kTocHdr = 0x0010;
inline constexpr size_t kTocEntries = 0x0020;  // four stage entries, no terminator
inline constexpr size_t kStageCount = 4;       // BL30, BL31, BL32, BL33
inline constexpr size_t kInfoEntries = 0x00C0;
inline constexpr size_t kInfoCount = 5;
inline constexpr size_t kImageRecs = 0x0188;
inline constexpr size_t kDdrTable = 0x1790;
inline constexpr size_t kDigest = 0x3FE0;      // unsigned header: SHA-256 of 0x10..0x3FDF
inline constexpr size_t kHashedFrom = 0x0010;  // signed: SHA-256 of 0x10..0x4000-L-1, signature at 0x4000-L
constexpr size_t toc_entry(size_t i) { return kTocEntries + fip_toc_entry::kSize * i; }
constexpr size_t info_entry(size_t j) { return kInfoEntries + fip_toc_entry::kSize * j; }
constexpr size_t image_rec(size_t j) { return kImageRecs + fip_image_rec::kSize * j; }
constexpr size_t ddr_entry(size_t n) { return kDdrTable + ddr_fw_table::kEntries + ddr_fw_entry::kSize * n; }
static_assert(image_rec(kInfoCount) == kDdrTable);
static_assert(ddr_entry(ddr_fw_table::kCapacity) == kDdrTable + ddr_fw_table::kSize);
}  // namespace fip_hdr_v3

// Bl2uRec (16 bytes over the first 16 filler bytes of an unsigned image): locates the
// LZ4-compressed USB BL2 appended behind the stages.
namespace bl2u_rec {
inline constexpr size_t kSize = 16;
inline constexpr size_t kMagic = 0x00;      // "BL2U"
inline constexpr size_t kOffset = 0x04;     // u32 image offset of the Lz4cHdr
inline constexpr size_t kLength = 0x08;     // u32 0x80 + compressed length rounded up to 16
inline constexpr size_t kMagicCopy = 0x0C;  // "BL2U"
// A USB BL2 larger than the BL2 area is not embedded.
inline constexpr size_t kMaxUsbBl2 = 0x10000;
}  // namespace bl2u_rec

// BootMakeArgsV3: the path vector of krv_boot_make_file_v3 (slots 5, 9, 12 to 14 unread).
using BootMakeArgsV3 = krv::OptionVector;
namespace boot_make_args_v3 {
enum Slot : size_t {
  kBl2 = 0,      // required; its first 64 KiB
  kBl30 = 1,
  kBl31 = 2,
  kBl32 = 3,
  kBl33 = 4,
  kOutput = 6,   // default: slot 0 + ".encrypt" (signed) or ".pkg"
  kKeyPkg = 7,   // signed when this file exists and its RSA key loads
  kInput = 8,    // template header at 0x10000 and the DDR firmware span
  kUsbBl2 = 10,  // unsigned: embedded; signed: the prepared USB BL2 for "%s.usb.bl2"
  kAes = 11,     // exactly "enable": encrypt header and DDR firmware of a signed image
  kSlotCount = 15,
};
}  // namespace boot_make_args_v3

// The five load values of a LoadRec (image/bl3_sig.h) in field order.
struct LoadRecValues {
  uint64_t first, second, third;
  uint32_t fourth, fifth;
};
using LoadRecDefaults = std::array<LoadRecValues, fip_hdr_v3::kStageCount>;

// krv_boot_make_file_v3, by stage BL30, BL31, BL32, BL33.
inline constexpr LoadRecDefaults kLoadRecDefaultsV3 = {{
    {0x1100000, 0, 0, 0, 0},
    {0x10100000, 0x10000000, 0x10100000, 0x200000, 0x100000},
    {0x5300000, 0x32000000, 0x32320000, 0x3200, 0x100},
    {0x1000000, 0, 0, 0, 0},
}};
// "bootmk3" and "bootmk", by stage BL30, BL31, BL32, BL33.
inline constexpr LoadRecDefaults kLoadRecDefaultsMk3 = {{
    {0x1100000, 0, 0, 0, 0},
    {0x10100000, 0x5000000, 0x5100000, 0x300000, 0x200000},
    {0x5300000, 0x5300000, 0x5300000, 0x2000000, 0x1400000},
    {0x1000000, 0, 0, 0, 0},
}};

// Codes of the image builders' checks that have none of their own in the formats. Each comes
// with one "krv log : " line naming the file.
namespace boot_code {
inline constexpr int kNameTooLong = 10161;   // the output or a derived name does not fit 256 bytes
inline constexpr int kSameFile = 10162;      // the output or a derived file is one of the inputs
inline constexpr int kBl2Short = 10163;      // the BL2 is shorter than 64 KiB or cannot be read
inline constexpr int kStageRead = 10164;     // a stage file exists but cannot be opened or read
inline constexpr int kStageShort = 10165;    // a stage file is shorter than its payload offset
inline constexpr int kTemplateRead = 10166;  // the template image cannot be opened, read, or is short
inline constexpr int kTemplateDdr = 10167;   // the template's DDR table is invalid
inline constexpr int kTooLarge = 10168;      // an item does not fit the image's 32-bit offsets
inline constexpr int kOutputWrite = 10169;   // writing the image failed (disk full, I/O error)
inline constexpr int kDdrRead = 10170;       // a DDR firmware file opens but cannot be read
inline constexpr int kKeyRead = 10171;       // the AES key (last 32 bytes) cannot be read from the key file
inline constexpr int kDerivedFile = 10172;   // a derived file cannot be made (a directory, FIFO or device at
                                             // its name, not creatable, a write error or a size limit)
inline constexpr int kImageRead = 9427;      // the finished image cannot be named, staged or read back
// the image's length is not a multiple of 16 (the upgrade signature's code for it, given before one
// is tried)
inline constexpr int kUnaligned = upg_sig_code::kFileAccess;
// a DDR blob cannot be encrypted in place (the file AES code for a span it cannot take)
inline constexpr int kDdrAes = krv::file_aes_code::kMisfit;
}  // namespace boot_code

// Codes of krv_boot_make_file_v3, the builder of "bootsig3".
namespace boot_make_v3_code {
inline constexpr int kNoBl2 = 9951;         // slot 0 empty or its file missing
inline constexpr int kOutputCreate = 9990;  // the output cannot be created
inline constexpr int kNoMemory = 10147;     // the zero bytes behind the DDR span cannot be allocated
}  // namespace boot_make_v3_code

// One image build in progress: the 16 KiB header buffer, the output (positioned at its end), the
// running offset R (the output's length - 0x10000), and what signing needs.
struct FipBuild {
  std::vector<uint8_t> hdr = std::vector<uint8_t>(fip_hdr_v3::kSize, 0);
  FILE* out = nullptr;
  uint64_t r = uboot_image::kFirstItem;
  bool is_signed = false;
  const uint8_t* aes_key = nullptr;  // 32 bytes, signed image
  // Set when a placed stage keeps an image header that holds an AES key in the clear (a stage
  // signed without "enable"): the image and its derived files are then secret.
  bool clear_aes_key = false;
};

// Appends n filler bytes (fileio's rand() filler) to out; false when writing fails.
bool krv_boot_write_filler(krv::OutputFile& out, size_t n);

// Writes the header fields that every v3 header gets: the ToC header words and the five info
// entries pointing at their FipImageRecs.
void fip_v3_init_header(std::span<uint8_t> hdr);

// Places stage k (1 BL30 .. 4 BL33) from path into the header and appends its payload to b.out;
// R grows by the payload. Null or missing: an absent stage, listed with offset 0 and size 0.
// 0, or a boot_code, or the copy's code.
int krv_fip_place_stage(FipBuild& b, size_t k, const char* path, const LoadRecDefaults& defaults);

// Seals the header buffer: unsigned (ctx null) the digest at 0x3FE0; signed the signature at
// 0x4000 - L, then with encrypt_ddr every "@DFM" blob of the table encrypted in place in b.out,
// then with encrypt_hdr the whole buffer AES-256-CBC encrypted. The library's or file AES code.
int krv_fip_seal_v3(FipBuild& b, mbedtls_rsa_context* ctx, bool encrypt_ddr, bool encrypt_hdr);

// Unsigned images: compresses the USB BL2 at path (at most 64 KiB) behind the end of out and
// writes the Bl2uRec at offset 0. *embedded tells whether anything was appended; a file that
// cannot be read or compressed is skipped. 0, or kOutputWrite when writing fails.
int krv_fip_embed_usb_bl2(FILE* out, const char* path, bool* embedded);

// The derived files of a finished image, named after path: "%s.usb.bl2", "%s.usb.tpl",
// "%s.sd.bin". 0 when all three fit 256 bytes and none is one of inputs; else a boot_code with
// its line printed. Builders call it before they create anything.
int krv_boot_check_outputs(const char* path, std::span<const char* const> inputs);

// The last step of every image build. `image` is the finished image, staged and not yet
// committed; `name` its output path. Makes the three derived files in staging ("%s.usb.bl2" is a
// copy of usb when that is given and present), then, when key is a key package (6976 bytes),
// appends the upgrade signature to the staged image (a plain key file gets none), and commits the
// image and its derived files together. On any failure nothing is committed and every earlier
// file stays as it was: kDerivedFile or kOutputWrite with a line naming the file, kUnaligned with
// its line when the image's length is not a multiple of 16, or the upgrade signature's code;
// kImageRead when the staged image cannot be read back. The derived files get `secrecy`.
int krv_uboot_finish(krv::OutputFile& image, const std::string& name, const char* key, const char* usb,
                     krv::Secrecy secrecy);

// Writes the SD-card image of the open file `in` to out: kSdFiller filler bytes, then the whole
// file from its start. False when reading or writing fails.
bool krv_write_sd_image(FILE* in, krv::OutputFile& out);

// paths: 0 a finished image on disk, 1 a key package or null, 2 a USB BL2 or null: the same as
// krv_uboot_finish on a staged copy of the image, which replaces it with its upgrade signature.
// kImageRead when the image is not named or cannot be read.
int krv_uboot_process(const krv::OptionVector& paths, krv::Secrecy secrecy = krv::Secrecy::kPublic);

// The DDR firmware span of a template header whose image holds `behind` bytes from the header's
// start: at most ten entries, each blob behind the header, behind the end of the blob before it
// and inside the file. 0 with *span_end the end of the last blob (0x4000 without one); else
// kTemplateDdr or kTooLarge with a line naming image and entry.
int krv_fip_ddr_span(std::span<const uint8_t> hdr, uint64_t behind, const char* image, uint64_t* span_end);

// The last n bytes of the file at path (the AES key of a key file, whatever its length).
bool read_last_bytes(const char* path, std::span<uint8_t> out);

// The signing key of an image build: the image is signed when key_path names an existing file
// whose RSA key loads into key, and the AES key is then that file's last 32 bytes. 0, or
// kKeyRead with its line when those bytes cannot be read.
int fip_load_signing_key(const char* key_path, krv::RsaCtx& key, std::span<uint8_t> aes_key, bool* is_signed);

// The output path of an image build: `output` when given, else the BL2 path followed by
// ".encrypt" (signed) or ".pkg"; nullopt, with its line, when that name does not fit.
std::optional<std::string> fip_output_path(const char* output, const char* bl2, bool is_signed);

// Opens the image output of a builder: 0, kSameFile when it is one of `inputs`, or create_code
// when it cannot be created.
int krv_fip_open_image(krv::OutputFile& out, const std::string& path, krv::Secrecy secrecy,
                       std::span<const char* const> inputs, int create_code);

// Opens the BL2 of a build, whose first 64 KiB go into the image: 0, or kBl2Short with its line
// when it is shorter or cannot be read.
int krv_fip_open_bl2(const char* bl2, krv::FilePtr& in);

// What the last steps of a v3 build are told.
struct FipV3Tail {
  const krv::OptionVector& args;    // the stage paths BL30 to BL33 in slots 1 to 4
  const LoadRecDefaults& defaults;  // the load values of a stage without its own
  mbedtls_rsa_context* ctx;         // the signing key (used when b.is_signed)
  const char* key_path;
  bool encrypt_ddr, encrypt_hdr;    // handed to krv_fip_seal_v3
  const char* usb;                  // unsigned: embedded when it fits
  bool hand_signed_usb;             // signed: the USB BL2 as prepared becomes "%s.usb.bl2"
  bool secret_derived;              // the derived files are secret whatever the stages hold
};

// The last steps of a v3 build whose BL2, header and DDR span are written (R behind them): the
// four stages placed, the header sealed and written back at 0x10000, an unsigned image's USB BL2
// embedded, then krv_uboot_finish. A write failure prints its line naming out_path.
int krv_fip_finish_v3(FipBuild& b, krv::OutputFile& out, const std::string& out_path, const FipV3Tail& t);

// Writes the image of "bootsig"/"bootsig3" from its prepared pieces (see BootMakeArgsV3).
// On success the image, its derived files and (signed) its upgrade signature exist; on failure
// the output and its derived files are as they were. 0, a boot_make_v3_code, a boot_code, the
// library's code, or krv_uboot_finish's.
int krv_boot_make_file_v3(const BootMakeArgsV3& args);
