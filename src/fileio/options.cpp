#include "fileio/options.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace krv {

namespace {

// "--name=value": an option word that carries its value (an empty name is no option name).
bool value_attached(const char* word) {
  return word[0] == '-' && word[1] == '-' && word[2] != '\0' && word[2] != '=' &&
         std::strchr(word + 2, '=') != nullptr;
}

// One getopt_long scan of argv[2..] against `names` (every option takes a value): `found` gets
// the table index and value of each accepted option. Returns the number of option words, accepted
// or rejected, that carried their value after "=". `quiet` keeps the parser's complaints back.
template <class Found>
int scan_options(int argc, char** argv, std::span<const char* const> names, Ambiguous ambiguous,
                 bool quiet, Found found) {
  if (argc < 2 || !argv) return 0;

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

  const int saved_opterr = opterr;
  if (quiet) opterr = 0;
  int attached = 0;
  // "-" hands every word that is no option back in place (code 1) instead of permuting, so the
  // scan goes on past words whatever POSIXLY_CORRECT says; "--" still ends it. Words are so read
  // in order: the one at `at` is what the call read, and a value taken from the next word moves
  // optind by two.
  optind = 0;
  for (;;) {
    int at = optind < 1 ? 1 : optind;
    int index = -1;
    int rc = getopt_long(n, args.data(), "-", table.data(), &index);
    if (rc == -1) break;
    if (rc == 1) continue;
    if (optind == at + 1 && at < n && value_attached(args[static_cast<size_t>(at)])) ++attached;
    if (rc == '?' || rc == ':') continue;
    if (index >= 0 && static_cast<size_t>(index) < names.size())
      found(static_cast<size_t>(index), optarg);
  }
  opterr = saved_opterr;
  return attached;
}

}  // namespace

OptionVector parse_options(int argc, char** argv, std::span<const char* const> names,
                           Ambiguous ambiguous) {
  OptionVector slots(names.size(), nullptr);
  scan_options(argc, argv, names, ambiguous, false,
               [&](size_t index, const char* value) { slots[index] = value; });
  return slots;
}

OptionVector parse_options(int argc, char** argv, std::initializer_list<const char*> names,
                           Ambiguous ambiguous) {
  return parse_options(argc, argv, std::span<const char* const>(names.begin(), names.size()),
                       ambiguous);
}

int argument_count(int argc, char** argv, std::span<const char* const> names,
                   Ambiguous ambiguous) {
  return argc + scan_options(argc, argv, names, ambiguous, true, [](size_t, const char*) {});
}

}  // namespace krv
