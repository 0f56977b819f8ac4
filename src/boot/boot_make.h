// The commands that assemble a boot-loader image from its pieces ("bootmk3", "bootmk") and the
// SD-card image of any file ("mksd"). The image format and the builder pieces are in fip_hdr.h.
#pragma once

#include <cstddef>
#include <iterator>

// Option vector of "bootmk3" and "bootmk"; slots 0 to 4, 6, 7 and 10 mean what they mean in
// BootMakeArgsV3.
namespace boot_make_opt {
inline constexpr const char* kOptionNames[] = {
    "bl2",    "bl30",   "bl31",   "bl32",   "bl33",   "bl3x",   "output", "userkey", "input",  "level",
    "bl2usb", "ddrfw0", "ddrfw1", "ddrfw2", "ddrfw3", "ddrfw4", "ddrfw5", "ddrfw6",  "ddrfw7", "ddrfw8",
    "ddrfw9"};
enum Slot : size_t {
  kBl2 = 0,
  kBl30 = 1,
  kBl31 = 2,
  kBl32 = 3,
  kBl33 = 4,
  kBl3x = 5,    // accepted, not used
  kOutput = 6,
  kUserKey = 7,
  kInput = 8,   // accepted, not used
  kLevel = 9,   // accepted, not used
  kBl2Usb = 10,
  kDdrFw0 = 11,  // "ddrfw0" to "ddrfw9"
  kDdrFwCount = 10,
  kSlotCount = 21,
};
static_assert(kSlotCount == std::size(kOptionNames));
static_assert(kDdrFw0 + kDdrFwCount == kSlotCount);
}  // namespace boot_make_opt

// The option vector of "mksd".
namespace mk_sd_args {
inline constexpr const char* kOptionNames[] = {"input", "output"};
enum Slot : size_t { kInput = 0, kOutput, kSlotCount };
static_assert(kSlotCount == std::size(kOptionNames));
}  // namespace mk_sd_args

// Codes of "bootmk3" and "bootmk" beside the builder pieces' boot_code.
namespace boot_make_code {
inline constexpr int kNoBl2 = 19648;         // "bl2" absent or its file missing
inline constexpr int kOutputCreate = 19687;  // the output cannot be created
inline constexpr int kDdrOpen = 19744;       // a DDR firmware file exists but cannot be opened
inline constexpr int kDdrChecksum = 19825;   // a DDR firmware file's digest does not match
inline constexpr int kDdrMagic = 19832;      // a DDR firmware file lacks "@DFM" at 0x20
inline constexpr int kDdrOverlap = 19982;    // a DDR blob would start before the end of the one before
}  // namespace boot_make_code

// "mksd": 512 filler bytes, then the whole input. 0 or -1.
int krv_mk_sd(int argc, char** argv);
// "bootmk": parses its options once for the parser's complaints, then runs "bootmk3".
int krv_boot_make(int argc, char** argv);
// "bootmk3"
int krv_boot_make_v3(int argc, char** argv);
