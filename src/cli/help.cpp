#include <getopt.h>

#include <array>
#include <cstddef>
#include <cstdio>

#include "cli/cli.h"
#include "cli/commands.h"

namespace {

const char* const __g_Info__ = "KORVANE-VN3-VS6-SIG-module : Ver-0.13";

using krv::cli::Command;
using krv::cli::Help;
using krv::cli::kCommands;

// A row carries a help when it has a place in the listing.
constexpr int count_helps() {
  int n = 0;
  for (const Command& c : kCommands) n += c.help.place >= 0 ? 1 : 0;
  return n;
}
constexpr int kHelpCount = count_helps();

// Each place from 0 to kHelpCount - 1 is taken by exactly one row.
constexpr bool every_place_taken() {
  bool taken[kHelpCount] = {};
  for (const Command& c : kCommands) {
    if (c.help.place < 0) continue;
    if (c.help.place >= kHelpCount || taken[c.help.place]) return false;
    taken[c.help.place] = true;
  }
  return true;
}
static_assert(every_place_taken());

// The rows that carry a help, in their listing order; the help's option lookup takes them in this
// order too, so an abbreviation selects the first of them that begins with it.
constexpr std::array<const Command*, kHelpCount> listing() {
  std::array<const Command*, kHelpCount> rows{};
  for (const Command& c : kCommands) {
    if (c.help.place >= 0) rows[static_cast<size_t>(c.help.place)] = &c;
  }
  return rows;
}
constexpr std::array<const Command*, kHelpCount> kHelp = listing();

}  // namespace

int krv_show_help(int argc, char** argv) {
  const char* prog = argv && argv[0] ? argv[0] : "krv_encrypt_pqt";
  int selected = -1;
  if (argc > 2 && argv) {
    // One lookup, continuing from where the command match left the parser.
    option table[kHelpCount + 1];
    for (int i = 0; i < kHelpCount; ++i) table[i] = option{kHelp[i]->name, no_argument, nullptr, 0};
    table[kHelpCount] = option{nullptr, 0, nullptr, 0};
    // Words that are no option come back as code 1 and are passed over; the first option decides.
    int index = -1;
    int rc;
    do rc = getopt_long(argc, argv, "-", table, &index);
    while (rc == 1);
    if (rc != -1 && rc != '?' && index >= 0 && index < kHelpCount) selected = index;
  }

  std::printf("\n\t%s Built on %s %s\n", __g_Info__, __DATE__, __TIME__);
  if (selected >= 0) {
    const Help& h = kHelp[selected]->help;
    std::printf("\n\t%s %s\n%s\n", prog, h.usage, h.lines);
  } else {
    for (const Command* c : kHelp) std::printf("\n\t%s %s\n%s", prog, c->help.usage, c->help.lines);
  }
  return 0;
}
