// AES encryption of the BL2, BL30 and BL40 stages under the key of an AES key file, the
// "pxpproc" command and the PXP encryption operation.
#pragma once

#include <iterator>

#include "image/ctrl_blk.h"

// The options of "bl2enc", "bl2enc3", "bl30enc" and "bl40enc", one per slot but the compression
// slot ("level" fills the unused one).
namespace stage_enc_args {
inline constexpr const char* kOptionNames[] = {"input", "aeskey", "output", "level"};
static_assert(kEncCompress == std::size(kOptionNames));
}  // namespace stage_enc_args

// The option of "pxpproc".
namespace pxp_proc_args {
inline constexpr const char* kOptionNames[] = {"input"};
}  // namespace pxp_proc_args

// BL2: one AES-256-CBC chain from a zero IV over the first 64 KiB of a copy of the input.
int krv_bl2_enc_file(const StageEncArgs& args);
// The decrypting twin of krv_bl2_enc_file (default suffix ".dec").
int krv_bl2_dec_file(const StageEncArgs& args);
// BL30 (type 0x30) and BL40 (type 0x40): the whole copy in independent 2 KiB CBC chunks; BL40
// first replaces the key by the SHA-256 of its first 16 bytes.
int krv_bl30_bl40_enc_file(const StageEncArgs& args, int type);

// "bl2enc" and "bl2enc3"
int krv_bl2_enc(int argc, char** argv);
// "bl30enc"
int krv_bl30_enc(int argc, char** argv);
// "bl40enc"
int krv_bl40_enc(int argc, char** argv);
// BL2 decryption with the options of "bl2enc"; no command reaches it.
int krv_bl2_dec(int argc, char** argv);
// "pxpproc": accepts --input and always fails with 16543.
int krv_pxp_proc(int argc, char** argv);

// PXP encryption: argv[2] input, argv[3] key file (absent: a fresh key written to "%s.key"
// and "%s.key.pxp", both 0600), argv[4] output (absent: "%s.aes"). No command calls it.
int krv_do_aes_enc(int argc, char** argv);
