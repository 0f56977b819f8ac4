#include "fileio/options.h"

#include <getopt.h>

#include <cstdio>
#include <string>

namespace krv {

OptionVector parse_options(int argc, char** argv, std::initializer_list<const char*> names,
                           Ambiguous ambiguous) {
  OptionVector slots(names.size(), nullptr);
  if (argc < 2 || !argv) return slots;

  // glibc resolves a prefix shared by entries that are alike (same has_arg, flag and val) to the
  // first of them; distinct values make such a prefix ambiguous.
  std::vector<option> table;
  table.reserve(names.size() + 1);
  int i = 0;
  for (const char* n : names) {
    int val = ambiguous == Ambiguous::kReject ? 0x100 + i : 0;
    table.push_back(option{n, required_argument, nullptr, val});
    ++i;
  }
  table.push_back(option{nullptr, 0, nullptr, 0});

  // The scan starts at the second argument. A private argument vector (program path, then the
  // words after the command) lets the parser be fully reset, so a handler can be run more than
  // once in a process; the parser permutes only that copy.
  std::vector<char*> args;
  args.reserve(static_cast<size_t>(argc));
  args.push_back(argv[0]);
  for (int a = 2; a < argc; ++a) args.push_back(argv[a]);
  args.push_back(nullptr);
  int n = static_cast<int>(args.size()) - 1;

  // "-" hands every word that is no option back in place (code 1) instead of permuting, so the
  // scan goes on past words whatever POSIXLY_CORRECT says; "--" still ends it.
  optind = 0;
  for (;;) {
    int index = -1;
    int rc = getopt_long(n, args.data(), "-", table.data(), &index);
    if (rc == -1) break;
    if (rc == 1 || rc == '?' || rc == ':') continue;
    if (index >= 0 && index < static_cast<int>(slots.size())) slots[static_cast<size_t>(index)] = optarg;
  }
  return slots;
}

}  // namespace krv

void krv_u8_printf(const uint8_t* buf, int len) {
  if (!buf) return;
  for (int i = 0; i < len; ++i) std::printf("0x%02X,%c", buf[i], (i + 1) % 16 == 0 ? '\n' : ' ');
}
