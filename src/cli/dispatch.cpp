#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include "cli/cli.h"
#include "android/img_sig.h"
#include "boot/boot_make.h"
#include "boot/boot_sig.h"
#include "cli/utility.h"
#include "efuse/efuse_pattern.h"
#include "efuse/efuse_wrap.h"
#include "fileio/crypto.h"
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

namespace {

using Handler = int (*)(int, char**);

struct Command {
  const char* name;
  Handler handler;
};

// The order is part of the interface: an abbreviation selects the first command that begins
// with it. The last slot has no name and catches everything that is not recognised.
constexpr Command kCommands[] = {
    {"sigchk", krv_sig_check},       {"rsacheck", krv_rsa_check},
    {"rsagen", krv_rsa_gen},         {"keysig", krv_key_sig},
    {"keybnd", krv_key_bnd_v3},      {"keysig3", krv_key_sig_v3},
    {"keybnd3", krv_key_bnd_v3},     {"binsig", krv_bin_sig},
    {"bootsig", krv_boot_sig},       {"bootsig3", krv_boot_sig_v3},
    {"imgsig", krv_img_sig},         {"mksd", krv_mk_sd},
    {"sha", krv_sha},                {"upgsig", krv_upgrade_sig},
    {"mkpsd", krv_mk_password},      {"mkcusid", krv_mk_customer_id},
    {"bl2sig", krv_bl2_sig},         {"bl2enc", krv_bl2_enc},
    {"bl2sig3", krv_bl2_sig_v3},     {"bl2enc3", krv_bl2_enc},
    {"bl3enc", krv_bl3_enc},         {"bl3sig", krv_bl3_sig},
    {"bl3sig3", krv_bl3_sig_v3},     {"bootmk", krv_boot_make},
    {"bootmk3", krv_boot_make_v3},   {"efsgen", krv_efuse_gen},
    {"efsgen3", krv_efuse_gen_v3},   {"bin2hex", krv_bin2hex},
    {"efsproc", krv_efuse_process},  {"bl30sig", krv_bl30_sig},
    {"bl30enc", krv_bl30_enc},       {"bl40sig", krv_bl40_sig},
    {"bl40enc", krv_bl40_enc},       {"pxpproc", krv_pxp_proc},
    {"help", krv_show_help},         {nullptr, krv_show_help},
};
// Every slot but the last has a name.
constexpr int kNamed = static_cast<int>(std::size(kCommands)) - 1;

}  // namespace

int krv_main(int argc, char** argv) {
  srandom(static_cast<unsigned>(static_cast<uint32_t>(time(nullptr))));
  if (argc <= 1 || !argv) return krv_show_help(argc, argv);

  // All entries alike: a prefix shared by several names selects the first in table order.
  option table[kNamed + 1];
  for (int i = 0; i < kNamed; ++i) table[i] = option{kCommands[i].name, no_argument, nullptr, 0};
  table[kNamed] = option{nullptr, 0, nullptr, 0};

  // Full reset of the parser, so that a process may dispatch more than once. "-" reports a word
  // that is no option as code 1, whatever POSIXLY_CORRECT says, and fixes that order for the
  // help's lookup, which continues this scan.
  optind = 0;
  int slot = -1;
  int rc = getopt_long(2, argv, "-", table, &slot);
  if (rc == -1 || rc == 1) return krv_show_help(argc, argv);
  if (slot < 0 || slot >= kNamed) slot = kNamed;

  int result = krv::crypto::kUnavailable;
  if (kCommands[slot].handler == krv_show_help || krv::crypto::available())
    result = kCommands[slot].handler(argc, argv);
  else
    std::printf("krv log : the OpenSSL library offers no SHA-256, SHA-224 or AES-CBC (see OPENSSL_CONF)\n");
  if (result != 0 && slot < kNamed) {
    std::printf("%s %s fail[%d]!\n", argv[0] ? argv[0] : "krv_encrypt_pqt", kCommands[slot].name,
                result);
  }
  return result;
}
