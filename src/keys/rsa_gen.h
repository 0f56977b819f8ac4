// RSA key generation ("rsagen"): one key pair written as the NED, NEX and NXD key files, the text
// key file, a PEM key file and, from the same run, a 32-byte AES key file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <span>
#include <string>

// The options of "rsagen"; an ambiguous abbreviation selects the first match.
namespace rsa_gen_args {
inline constexpr const char* kOptionNames[] = {"keylen", "exp", "ned", "nex", "nxd", "txt", "aes"};
}  // namespace rsa_gen_args

namespace krv {
// "rsagen" refused before generating: an illegal key length or exponent, or an output that cannot
// be created, is taken already (a generated name) or is named twice. Nothing is created.
inline constexpr int kErrRsaGenRefused = 14383;
}  // namespace krv

// "rsagen": 0, krv::kErrRsaGenRefused, the library's code when generation fails, or
// krv::kErrKeyFileWrite when a file cannot be written in full.
int krv_rsa_gen(int argc, char** argv);

// Writes the body of a text key file (the value lines, the notice, the C arrays and the notice
// again) from the eight component slots of a key file (8 x 552 bytes). 0, or -1 when the slots
// or the file are missing, a word count does not fit its slot, or a write fails.
int krv_rsa_gen_txt(std::span<const uint8_t> slots, FILE* f);

// len bytes of a slot as text: "%02X" pairs from the last byte to the first when msb_first, else
// "0x%02X," items in stored order. The text in *out, or nullptr when slot, out or len is missing.
const char* get_char_stream(const uint8_t* slot, int len, std::string* out, bool msb_first);

// len bytes as C array text: a line break, then "0x%02X," per byte (last byte first when
// msb_first), every 16th item followed by a line break. nullptr as for get_char_stream.
const char* get_char(const uint8_t* slot, int len, std::string* out, bool msb_first);
