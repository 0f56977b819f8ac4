// The signed-image checker "sigchk": a signed boot-loader image against the wrapped eFuse file
// made for its device. The eFuse file is unwrapped, the image's BL2 is decrypted with the
// pattern's AES key when the pattern carries one, the keymax package at the head of the BL2 must
// have the pattern's root-key hash, the chain of signed blocks of the BL2 must lead from a root
// key to the BL2's signer, the FIP header must carry that signer's signature, and every stage the
// header locates must carry the signature of the key the header records for it.
//
// Two header forms: v2 (`FIPHdr`, a control-block file whose block is RSA-wrapped) and v3
// (`FIPHdrV3`, optionally AES-encrypted, signed in its last key-length bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "fileio/options.h"

// Option vector of "sigchk".
namespace sig_check_args {
enum Slot : size_t { kEfuse = 0, kUboot, kKernel, kLevel, kSlotCount };
}

// Codes of the checks whose failures carry no code of their own in the formats.
namespace sig_check_code {
// The unwrapped copy of the eFuse file ("%s.raw") cannot be created: its name does not fit, or
// something stands under it already (never written over).
inline constexpr int kRawFile = 21010;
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
}  // namespace sig_check_code

// Set by the image checks for the duration of one check and read by the header and stage
// checks they call; cleared again before the image check returns.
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
