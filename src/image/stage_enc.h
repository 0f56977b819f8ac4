// AES encryption of the BL2, BL30 and BL40 stages under the key of an AES key file, the
// "pxpproc" command and the PXP encryption operation.
#pragma once

#include <iterator>

#include "fileio/file_util.h"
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

// Codes of the stage encryption workers and "pxpproc".
namespace stage_enc_code {
// The codes of one worker, in the order of its checks.
struct WorkerCodes {
  int no_input;  // the input is absent, missing or not a regular file
  int no_key;    // the key file is absent, missing or not a regular file
  int key_open;  // the key file cannot be opened
  int key_size;  // the key file is neither 32 nor 6976 bytes (a key package)
  int output;    // the derived output name does not fit, or the output is the input, the key file
                 // or no regular file
};
inline constexpr WorkerCodes kBl2Enc{7223, 7228, 7237, 7248, 7250};
inline constexpr WorkerCodes kBl2Dec{7314, 7319, 7327, 7338, 7340};
inline constexpr WorkerCodes kBl3x{7391, 7396, 7405, 7416, 7418};  // BL30 and BL40
// Codes of the copy step, the same as the file copy's: a stage it cannot take reads as missing.
// the stage is larger than 2 GiB
inline constexpr int kTooLarge = krv::file_code::kDuplicateMissing;
// the output's copy cannot be created or reopened
inline constexpr int kCopyOpen = krv::file_code::kDuplicateCannotOpen;
inline constexpr int kPxpProc = 16543;  // "pxpproc", always
}  // namespace stage_enc_code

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
// "pxpproc": accepts --input and always fails with stage_enc_code::kPxpProc.
int krv_pxp_proc(int argc, char** argv);

// PXP encryption: argv[2] input, argv[3] key file (absent: a fresh key written to "%s.key"
// and "%s.key.pxp", both 0600), argv[4] output (absent: "%s.aes"). No command calls it.
int krv_do_aes_enc(int argc, char** argv);
