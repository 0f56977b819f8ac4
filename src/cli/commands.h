// The command table: one row per command with its name, its handler, the names of its options
// and its help text. Dispatch matches argv[1] against the names; the help lists the rows that
// carry a text.
#pragma once

#include <span>

#include "android/img_sig.h"
#include "boot/boot_make.h"
#include "boot/boot_sig.h"
#include "cli/cli.h"
#include "cli/utility.h"
#include "efuse/efuse_pattern.h"
#include "efuse/efuse_wrap.h"
#include "image/bl3_sig.h"
#include "image/ctrl_blk.h"
#include "image/stage_enc.h"
#include "image/stage_sig.h"
#include "image/upgrade_sig.h"
#include "keys/key_package.h"
#include "keys/keymax_pkg.h"
#include "keys/pem.h"
#include "keys/rsa_gen.h"
#include "verify/sig_check.h"

namespace krv::cli {

using Handler = int (*)(int, char**);

// A command's help: its place in the listing of all helps (0 first, -1: the command has no
// help), the usage line and the option lines.
struct Help {
  int place = -1;
  const char* usage = nullptr;
  const char* lines = nullptr;
};

struct Command {
  const char* name;
  Handler handler;
  std::span<const char* const> options;  // empty: the handler reads no options
  Help help;
};

// The order is part of the interface: an abbreviation selects the first command that begins
// with it. The last row has no name and catches everything that is not recognised.
inline constexpr Command kCommands[] = {
    {"sigchk", krv_sig_check, sig_check_args::kOptionNames, {}},
    {"rsacheck", krv_rsa_check, rsa_check_args::kOptionNames, {}},
    {"rsagen", krv_rsa_gen, rsa_gen_args::kOptionNames,
     {0, "--rsagen --keylen len --exp exp --ned rkey --nex puk --nxd prk --txt tkey --aes akey",
      "\t\tkeylen        : RSA key length:1024,2048,4096\n"
      "\t\texp           : Exponent of RSA:3,0x10001,0x1374B\n"
      "\t\tned           : RSA key file name\n"
      "\t\tnex           : RSA PUK file name\n"
      "\t\tnxd           : RSA PRVK file name\n"
      "\t\ttxt           : RSA key file with text format\n"
      "\t\taes           : AES key file without IV,PQ series used only\n"}},
    {"keysig", krv_key_sig, key_sig_args::kOptionNames,
     {1,
      "--keysig --rkey1 rsakey [--rkey2 ..][--rkey3 ..][--rkey4 ..] --ukey1 rsakey --skey rsakey "
      "--output sig-rsa-key",
      "\t\trkey1[2,3,4]  : root RSA public key for create keymax\n"
      "\t\tukey1         : user RSA public key for create keymax\n"
      "\t\tskey          : root RSA private key for signature keymax\n"
      "\t\toutput        : signatured keymax\n"}},
    {"keybnd", krv_key_bnd_v3, key_bnd_args::kOptionNames,
     {2, "--keybnd --ukey file --rootkeymax file [--aeskey file] --output file",
      "\t\tukey       : user RSA key to be used for secure boot\n"
      "\t\trootkeymax : signatured keymax for secure boot\n"
      "\t\taeskey     : AES key to be used for secure boot\n"
      "\t\toutput     : keys package for secure boot\n"}},
    {"keysig3", krv_key_sig_v3, key_sig_args::kOptionNames, {}},
    {"keybnd3", krv_key_bnd_v3, key_bnd_args::kOptionNames, {}},
    {"binsig", krv_bin_sig, bin_sig_args::kOptionNames,
     {5, "--binsig --input file --krvuserkey file --output file",
      "\t\tinput\t   : binary file to be processed for secure boot\n"
      "\t\tkrvuserkey : korvane key package for secure boot\n"
      "\t\toutput\t   : signatured and encrypted binary file\n"}},
    {"bootsig", krv_boot_sig, boot_sig_args::kOptionNames,
     {3, "--bootsig --input file --krvuserkey file --output file ",
      "\t\tinput       : uboot image to be processed for normal or secure boot\n"
      "\t\tkrvuserkey  : korvane key package for secure boot\n"
      "\t\toutput      : signatured and encrypted uboot image\n"}},
    {"bootsig3", krv_boot_sig_v3, boot_sig_args::kOptionNames, {}},
    {"imgsig", krv_img_sig, img_sig_args::kOptionNames,
     {4, "--imgsig --input file --krvuserkey file --output file",
      "\t\tinput      : image to be processed for secure boot\n"
      "\t\tkrvuserkey : korvane key package for secure boot\n"
      "\t\toutput     : signatured and encrypted kernel image\n"}},
    {"mksd", krv_mk_sd, mk_sd_args::kOptionNames, {}},
    {"sha", krv_sha, {}, {}},  // reads the boot image's path from the word after the command
    {"upgsig", krv_upgrade_sig, upg_sig_args::kOptionNames, {}},
    {"mkpsd", krv_mk_password, mk_password_args::kOptionNames, {}},
    {"mkcusid", krv_mk_customer_id, mk_customer_id_args::kOptionNames, {}},
    {"bl2sig", krv_bl2_sig, stage_sig_args::kOptionNames, {}},
    {"bl2enc", krv_bl2_enc, stage_enc_args::kOptionNames, {}},
    {"bl2sig3", krv_bl2_sig_v3, stage_sig_args::kOptionNames, {}},
    {"bl2enc3", krv_bl2_enc, stage_enc_args::kOptionNames, {}},
    {"bl3enc", krv_bl3_enc, bl3_enc_args::kOptionNames, {}},
    {"bl3sig", krv_bl3_sig, bl3_sig_args::kOptionNames, {}},
    {"bl3sig3", krv_bl3_sig_v3, bl3_sig_args::kOptionNamesV3, {}},
    {"bootmk", krv_boot_make, boot_make_opt::kOptionNames, {}},
    {"bootmk3", krv_boot_make_v3, boot_make_opt::kOptionNames, {}},
    {"efsgen", krv_efuse_gen, efuse_gen_args::kOptionNames, {}},
    {"efsgen3", krv_efuse_gen_v3, efuse_gen_args::kOptionNames, {}},
    {"bin2hex", krv_bin2hex, bin2hex_args::kOptionNames, {}},
    {"efsproc", krv_efuse_process, efuse_process_args::kOptionNames, {}},
    {"bl30sig", krv_bl30_sig, stage_sig_args::kOptionNames, {}},
    {"bl30enc", krv_bl30_enc, stage_enc_args::kOptionNames, {}},
    {"bl40sig", krv_bl40_sig, stage_sig_args::kOptionNames, {}},
    {"bl40enc", krv_bl40_enc, stage_enc_args::kOptionNames, {}},
    {"pxpproc", krv_pxp_proc, pxp_proc_args::kOptionNames, {}},
    {"help", krv_show_help, {}, {}},
    {nullptr, krv_show_help, {}, {}},
};

}  // namespace krv::cli
