// The option parser: the option vector every command handler reads its options into, and the
// small tests the handlers make on its slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace krv {

// One slot per option of a handler's table, indexed by the option's position in that table.
// nullptr means the option was not given; "--input=" gives an empty text, which is present.
using OptionVector = std::vector<const char*>;

enum class Ambiguous { kReject, kFirst };

// Slot i of a path vector; a slot past the end of a short vector is absent.
inline const char* slot(const OptionVector& args, size_t i) { return i < args.size() ? args[i] : nullptr; }

// An option value that names something: present and not empty ("--input=" names nothing).
inline bool given(const char* value) { return value && *value; }

// An option value as a message prints it: an absent one shows as "(null)".
inline const char* shown(const char* value) { return value ? value : "(null)"; }

// Parses argv[2..] with getopt_long semantics against `names` (every option takes a value):
// the last occurrence wins, words that are not options are skipped, "--" ends the scan,
// abbreviations select an option, and an ambiguous prefix is rejected (kReject) or selects the
// first match in table order (kFirst). Rejected options are reported on stderr by the parser
// and otherwise ignored. Values point into argv.
OptionVector parse_options(int argc, char** argv, std::span<const char* const> names,
                           Ambiguous ambiguous = Ambiguous::kReject);
OptionVector parse_options(int argc, char** argv, std::initializer_list<const char*> names,
                           Ambiguous ambiguous = Ambiguous::kReject);

// The argument count that a handler's "at most N arguments" check compares: argc, plus one for
// every option that the scan of parse_options (same table) reads in the form "--name=value", so
// that a command counts the same whichever way its options are written. The scan is silent:
// parse_options reports the rejected options when the handler parses.
int argument_count(int argc, char** argv, std::span<const char* const> names,
                   Ambiguous ambiguous = Ambiguous::kReject);

}  // namespace krv
