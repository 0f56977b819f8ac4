// The signed-image checker "sigchk": a signed boot-loader image against the wrapped eFuse file
// made for its device. The eFuse file is unwrapped in memory, the image's BL2 is decrypted with
// the pattern's AES key when the pattern carries one, and from there on every key and key matrix
// used is one the checks reached from the pattern's root-key hash through verified data:
//  - the root key matrix at the payload offset of the BL2's first signed block (the keymax
//    package) must have the pattern's root-key hash, and that block must be signed by a key of
//    that same matrix, the matrices lying inside its signed span;
//  - the BL2's second block must be signed by a key of that package's user matrix; this signer
//    is the BL2's key, and the key at the BL2's offset 0xb70 must be it;
//  - the FIP header must carry that key's signature, and every stage the header locates the
//    signature of the key the header records for it; BL30, which carries its own keymax package,
//    must carry the BL2's root-key hash and user matrix and be signed by the BL2's key;
//  - v3: every DDR firmware blob must have the digest the header's DDR table records for it.
//
// Two header forms: v2 (`FIPHdr`, a control-block file whose block is RSA-wrapped) and v3
// (`FIPHdrV3`, optionally AES-encrypted, signed in its last key-length bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

#include "fileio/options.h"

// Option vector of "sigchk".
namespace sig_check_args {
inline constexpr const char* kOptionNames[] = {"efuse", "uboot", "kernel", "level"};
enum Slot : size_t { kEfuse = 0, kUboot, kKernel, kLevel, kSlotCount };
static_assert(kSlotCount == std::size(kOptionNames));
}

// Codes of "sigchk" and of its image checks, v2 / v3.
namespace sig_check_code {
// "efuse" or "uboot" is not given or names no existing file.
inline constexpr int kIllegalFile = 21001;
// The eFuse file or the image no longer exists.
inline constexpr int kMissingV2 = 20501;
inline constexpr int kMissingV3 = 20751;
// The eFuse file or the image is no regular file, or the unwrapped pattern or the image cannot
// be read.
inline constexpr int kUnreadableV2 = 20520;
inline constexpr int kUnreadableV3 = 20772;
// The root-key hash of the image's (v3: or BL30's) root key matrix cannot be computed or differs
// from the eFuse's.
inline constexpr int kRootHashV2 = 20580;
inline constexpr int kRootHashV3 = 20836;

// The codes below are the checks' own: the formats give their failures no code.
// (21010, once the unwrapped copy's file, is no longer used: the pattern is unwrapped in memory.)
// The image cannot hold its 64 KiB BL2 and its 16 KiB FIP header.
inline constexpr int kImageShort = 21011;
// The FIP header is encrypted but the eFuse pattern carries no AES key to read it with.
inline constexpr int kHeaderNoAesKey = 21012;
// The first block of the BL2's (or BL30's) chain carries only a digest: no root key signed it.
inline constexpr int kChainUnsigned = 21013;
// A field of a signed block (total, hashed span, key area, key data, payload, next block) points
// outside the block or the region that holds it.
inline constexpr int kBlockBounds = 21014;
// A table-of-contents entry's offset and size do not lie inside the image behind the header.
inline constexpr int kTocBounds = 21015;
// A v3 stage is too short for its image header or keymax package, or its payload size runs
// past the stage.
inline constexpr int kStageBounds = 21016;
// A v2 stage's key digest matches none of the header's key records.
inline constexpr int kNoStageKey = 21017;
// A v2 control block's lengths point outside the data it heads.
inline constexpr int kCtrlBlkBounds = 21018;
// The key matrices at a first block's payload offset do not lie inside the span its signature
// covers.
inline constexpr int kUnsignedMatrices = 21019;
// The RsaPubKey at the BL2's offset 0xb70 is not the key that the chain verified as the BL2's
// signer.
inline constexpr int kSignerMismatch = 21020;
// BL30's keymax package carries another user key matrix than the BL2's.
inline constexpr int kBl30UserMatrix = 21021;
// BL30's stage block is signed by another key than the BL2's.
inline constexpr int kBl30Signer = 21022;
// A DDR firmware entry of the v3 header is not one (no "@DFM", or the table counts more than
// ten), or its blob does not lie inside the image behind the header.
inline constexpr int kDdrBounds = 21023;
// A DDR firmware blob's SHA-256 (of the blob as stored, or decrypted with the package's AES key
// when the header is encrypted) differs from its entry's.
inline constexpr int kDdrDigest = 21024;
}  // namespace sig_check_code

// Codes of the chain check of a "@KRV" signed block. A signer outside the expected key matrix,
// an invalid root key matrix and a signer outside it give -1; a digest-only block whose digest
// differs gives the nonzero result of the comparison.
namespace chain_check_code {
inline constexpr int kNoMagic = 13850;      // the block does not start with "@KRV"
inline constexpr int kNotOne1 = 13868;      // byte 0x0a is not 1
inline constexpr int kNotOne2 = 13872;      // byte 0x0b is not 1
inline constexpr int kHdrSize = 13875;      // the header size is not 64
inline constexpr int kSigOffset = 13880;    // the signature offset is not 64
inline constexpr int kSigType = 13886;      // type above 3, or an RSA signature area not 0x80, 0x100 or 0x200
inline constexpr int kSigRejected = 14005;  // the signature does not verify with the block's key
}  // namespace chain_check_code

// Codes of the item checks of the FIP header and its stages. The v2 check also passes on the
// code of `krv_ctrl_blk_check` for the unwrapped block.
namespace item_check_code {
inline constexpr int kNotWrapped = 14156;      // v2: the control block is stored plain, not RSA-wrapped
inline constexpr int kDigestV2 = 14168;        // v2: the payload's SHA-256 differs from the block's
inline constexpr int kNoData = 14216;          // v3: no data to check
inline constexpr int kBadIndex = 14254;        // v3: index outside -1 to 3, or its image record outside the header
inline constexpr int kSigRejectedV3 = 14316;   // v3: the signature does not verify with the key
inline constexpr int kDigestV3 = 14333;        // v3: the stage payload's SHA-256 differs from its header's
}  // namespace item_check_code

// Set by the image checks for the duration of one check and read by the header and stage
// checks they call; cleared again before the image check returns. The header and stage checks
// take the BL2's key from what the image check's chain check verified, which the image check has
// also found at 0xb70; with no image check running they have no BL2 key.
//  g_pBL2:      the whole image in memory (the BL2 signer's RsaPubKey at 0xb70);
//  g_pFIPHdr:   v2, the image from its FIP header to its end;
//  g_pFIPHdrv3: v3, the same;
//  g_pAESKey:   v3, the eFuse AES-256 key followed by a zero IV (48 bytes); empty when the
//               pattern carries no AES key.
extern std::span<uint8_t> g_pBL2;
extern std::span<uint8_t> g_pFIPHdr;
extern std::span<uint8_t> g_pFIPHdrv3;
extern std::span<const uint8_t> g_pAESKey;

// "sigchk"
int krv_sig_check(int argc, char** argv);

// The image checks of "sigchk" (its option vector): v2 and v3 header forms.
int krv_secure_boot(const krv::OptionVector& opt);
int krv_secure_boot_v3(const krv::OptionVector& opt);

// Chain check of the "@KRV" signed block at the start of `block` (the block and whatever follows
// it in the region that holds it). With an expected key matrix (208 bytes) the block's signer
// must be one of its keys; without one the block must carry a root and a user key matrix, be
// signed by a key of the root matrix, and the block behind it is checked against the user
// matrix. `entry`, when given, ends as the offset of the last block's payload from `block`.
int krv_sig_check_buffer_fix_x(std::span<const uint8_t> block, std::span<const uint8_t> key_max,
                               uint32_t* entry);

// 0 when the 16-byte header of the key matrix is valid, else -1.
int krv_pq_verify_key_matrix(std::span<const uint8_t> key_max);

// v2 item check: the FIP header (index -1, `data` its 16 KiB at the image's 0x10000) or the
// stage of ToC entry 0..9 (`data` exactly the entry's bytes). The header is decrypted in place.
int krv_sig_check_buffer(std::span<uint8_t> data, int index);

// v3 item check: the FIP header (index -1) or the stage of ToC entry 0..3 (BL30, BL31, BL32,
// BL33; `data` exactly the entry's bytes). Decrypts what it checks in place.
int krv_sig_check_buffer_v3(std::span<uint8_t> data, int index);
