// The option-vector convention shared by every command handler.
#include "fileio/options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Feeds argument lists to the option parser and compares the four resulting slots with a table of
// expected values, then checks how the hex dump breaks its lines. The parse helper builds a
// C-style argv in static storage, so the pointers in a returned vector hold only until the next
// parse call. The table is walked twice, once in the environment as found and once with
// POSIXLY_CORRECT set, and both walks must give the same slots.
krv::OptionVector parse(std::vector<std::string> words, krv::Ambiguous amb = krv::Ambiguous::kReject) {
  static std::vector<std::string> keep;  // values point into argv
  keep = std::move(words);
  keep.insert(keep.begin(), {"prog", "--cmd"});
  static std::vector<char*> argv;
  argv.clear();
  // Pointers are taken after the insert above, because growing or shifting the vector moves the
  // strings and would leave earlier pointers stale.
  for (auto& w : keep) argv.push_back(w.data());
  // The terminator is not part of the count passed as argc, just as in main; with no words, argc
  // is 2.
  argv.push_back(nullptr);
  return krv::parse_options(static_cast<int>(keep.size()), argv.data(),
                            {"input", "output", "outdir", "key"}, amb);
}

// Keeps an option that was not given apart from one given an empty value: "--input=" yields "", a
// null slot yields the marker.
std::string slot(const krv::OptionVector& v, size_t i) { return v[i] ? v[i] : "<absent>"; }

struct Case {
  const char* name;
  std::vector<std::string> words;
  krv::Ambiguous amb;
  std::vector<std::string> expect;  // input, output, outdir, key
};

const std::vector<Case>& convention_cases() {
  using A = krv::Ambiguous;
  // "--out" is a prefix of both output and outdir: kReject fills neither slot, while kFirst picks
  // output, which comes first in the name list.
  static const std::vector<Case> cases = {
      {"nothing", {}, A::kReject, {"<absent>", "<absent>", "<absent>", "<absent>"}},
      {"last wins", {"--input", "a", "--input", "b"}, A::kReject, {"b", "<absent>", "<absent>", "<absent>"}},
      {"bogus ignored", {"--input", "a", "--bogus", "x"}, A::kReject, {"a", "<absent>", "<absent>", "<absent>"}},
      {"missing value at end", {"--input", "a", "--input"}, A::kReject, {"a", "<absent>", "<absent>", "<absent>"}},
      {"attached and empty", {"--input=", "--key=k"}, A::kReject, {"", "<absent>", "<absent>", "k"}},
      {"value with dash", {"--input", "--output"}, A::kReject, {"--output", "<absent>", "<absent>", "<absent>"}},
      {"abbreviation", {"--in", "a", "--k", "z"}, A::kReject, {"a", "<absent>", "<absent>", "z"}},
      {"exact beats longer", {"--output", "o"}, A::kReject, {"<absent>", "o", "<absent>", "<absent>"}},
      {"ambiguous rejected", {"--out", "o"}, A::kReject, {"<absent>", "<absent>", "<absent>", "<absent>"}},
      {"ambiguous first", {"--out", "o"}, A::kFirst, {"<absent>", "o", "<absent>", "<absent>"}},
      {"words skipped", {"w1", "--input", "a", "w2", "--key", "k"}, A::kReject, {"a", "<absent>", "<absent>", "k"}},
      {"double dash ends", {"--input", "a", "--", "--key", "k"}, A::kReject, {"a", "<absent>", "<absent>", "<absent>"}},
      {"single dash ignored", {"-i", "--key", "k"}, A::kReject, {"<absent>", "<absent>", "<absent>", "k"}},
      {"lone dash skipped", {"-", "--input", "a"}, A::kReject, {"a", "<absent>", "<absent>", "<absent>"}},
  };
  return cases;
}

void check_convention() {
  for (const auto& c : convention_cases()) {
    SCOPED_TRACE(c.name);
    auto v = parse(c.words, c.amb);
    // Stops this walk before the loop below can index past a shorter vector.
    ASSERT_EQ(v.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(slot(v, i), c.expect[i]) << i;
  }
}

TEST(OptionVector, Convention) { check_convention(); }

// A user's POSIXLY_CORRECT must not make the parser stop at the first word: the options after
// it would be dropped silently and their defaults used instead.
TEST(OptionVector, ConventionIgnoresPosixlyCorrect) {
  const char* old = getenv("POSIXLY_CORRECT");
  // The text is copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("POSIXLY_CORRECT", "1", 1);
  check_convention();
  // The old pointer serves here just as a flag; a fatal assertion in the walk returns from
  // check_convention alone, so this restore still runs.
  if (old) setenv("POSIXLY_CORRECT", saved.c_str(), 1);
  else unsetenv("POSIXLY_CORRECT");
}

TEST(HexDump, LineBreaks) {
  std::vector<uint8_t> b(17);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
  testing::internal::CaptureStdout();
  krv_u8_printf(b.data(), 17);
  std::string out = testing::internal::GetCapturedStdout();
  std::string first;
  for (int i = 0; i < 16; ++i) {
    char item[8];
    snprintf(item, sizeof item, "0x%02X,", 0xA0 + i);
    first += item;
    // The sixteenth item ends with a line break in place of its space.
    first += i == 15 ? "\n" : " ";
  }
  // Byte 17 (0xA0 + 16 = 0xB0) starts a second line, which keeps its trailing space and gets no
  // line break.
  EXPECT_EQ(out, first + "0xB0, ");

  testing::internal::CaptureStdout();
  krv_u8_printf(b.data(), 16);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), first);
  testing::internal::CaptureStdout();
  krv_u8_printf(b.data(), 0);
  // Zero and negative counts share one capture, so output from either call would show.
  krv_u8_printf(b.data(), -3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
