#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include "cli/cli.h"
#include "cli/commands.h"
#include "fileio/crypto.h"

namespace {

using krv::cli::kCommands;

// Every row but the last has a name.
constexpr int kNamed = static_cast<int>(std::size(kCommands)) - 1;
static_assert(kCommands[kNamed].name == nullptr);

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
