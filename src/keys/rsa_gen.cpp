#include "keys/rsa_gen.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <ctime>
#include <tuple>
#include <utility>
#include <vector>

#include "fileio/bytes.h"
#include "fileio/input_file.h"
#include "fileio/options.h"
#include "fileio/output_file.h"
#include "fileio/random.h"
#include "keys/pem.h"
#include "keys/rsa_key.h"

namespace {

namespace kf = krv::rsa_key_file;
namespace ks = krv::key_slot;

enum Opt : size_t { kKeylen, kExp, kNed, kNex, kNxd, kTxt, kAes };
static_assert(kAes + 1 == std::size(rsa_gen_args::kOptionNames));

constexpr int kErrIllegal = 14383;

// Trailer: name, NUL, marker, NUL, filler. A name that leaves no room for its marker is refused.
bool fits_trailer(const std::string& name, const std::string& marker) {
  return name.size() + 1 + marker.size() + 1 <= kf::kTrailerSize;
}

std::string marker_text(const char* base, int bits, unsigned long e, bool with_e) {
  char buf[kf::kTrailerSize];
  if (with_e) std::snprintf(buf, sizeof buf, "@@@@RSA%04d#E%04lX@%s@@@@", bits, e, base);
  else std::snprintf(buf, sizeof buf, "@@@@RSA%04d@%s@@@@", bits, base);
  return buf;
}

// Filler bytes are the low 8 bits of successive values of the C library generator.
void fill_random(uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(std::rand() & 0xff);
}

std::vector<uint8_t> make_trailer(const std::string& name, const std::string& marker) {
  std::vector<uint8_t> t(kf::kTrailerSize);
  fill_random(t.data(), t.size());
  std::memcpy(t.data(), name.c_str(), name.size() + 1);
  std::memcpy(t.data() + name.size() + 1, marker.c_str(), marker.size() + 1);
  return t;
}

// Everything the run holds that needs freeing or wiping, released on every path.
struct GenState {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_rsa_context rsa;
  std::vector<uint8_t> slots = std::vector<uint8_t>(kf::kSlotsSize);
  uint8_t aes[32] = {};
  GenState() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
  }
  ~GenState() {
    mbedtls_rsa_free(&rsa);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    mbedtls_platform_zeroize(slots.data(), slots.size());
    mbedtls_platform_zeroize(aes, sizeof aes);
  }
  GenState(const GenState&) = delete;
  GenState& operator=(const GenState&) = delete;
};

// The eight component slots: the value little-endian, zeros up to the import length, filler
// beyond it, then the word count and a zero word.
int build_slots(const mbedtls_rsa_context& rsa, std::vector<uint8_t>& slots) {
  const mbedtls_mpi* parts[8] = {&rsa.N, &rsa.E, &rsa.D, &rsa.P, &rsa.Q, &rsa.DP, &rsa.DQ, &rsa.QP};
  auto w = static_cast<uint32_t>((mbedtls_mpi_size(&rsa.N) + 3) / 4);
  for (size_t i = 0; i < kf::kSlotCount; ++i) {
    std::span<uint8_t> slot(slots.data() + kf::slot_offset(i), ks::kSize);
    fill_random(slot.data(), slot.size());
    size_t len = kf::import_len(i, w);
    if (len > ks::kValueSize) return MBEDTLS_ERR_MPI_BUFFER_TOO_SMALL;
    int rc = mbedtls_mpi_write_binary_le(parts[i], slot.data() + ks::kValue, len);
    if (rc != 0) return rc;
    krv::store_le32(slot, ks::kWordCount, static_cast<uint32_t>((mbedtls_mpi_size(parts[i]) + 3) / 4));
    krv::store_le32(slot, ks::kZero, 0);
  }
  return 0;
}

// Writes one binary key file: each slot (a component slot, or the filler slot where the variant
// has none), flushed after each, then the trailer.
void write_key_file(FILE* f, const std::vector<uint8_t>& slots, const uint8_t* filler,
                    const bool (&filled)[kf::kSlotCount], const std::vector<uint8_t>& trailer) {
  for (size_t i = 0; i < kf::kSlotCount; ++i) {
    const uint8_t* p = filled[i] ? slots.data() + kf::slot_offset(i) : filler;
    std::fwrite(p, 1, ks::kSize, f);
    std::fflush(f);
  }
  std::fwrite(trailer.data(), 1, trailer.size(), f);
}

}  // namespace

const char* get_char_stream(const uint8_t* slot, int len, std::string* out, bool msb_first) {
  if (!slot || !out || len <= 0) return nullptr;
  out->clear();
  char item[8];
  for (int i = 0; i < len; ++i) {
    if (msb_first) std::snprintf(item, sizeof item, "%02X", slot[len - 1 - i]);
    else std::snprintf(item, sizeof item, "0x%02X,", slot[i]);
    out->append(item);
  }
  return out->c_str();
}

const char* get_char(const uint8_t* slot, int len, std::string* out, bool msb_first) {
  if (!slot || !out || len <= 0) return nullptr;
  out->clear();
  out->push_back('\n');
  char item[8];
  for (int i = 0; i < len; ++i) {
    uint8_t b = msb_first ? slot[len - 1 - i] : slot[i];
    std::snprintf(item, sizeof item, (i + 1) % 16 == 0 ? "0x%02X,\n" : "0x%02X,", b);
    out->append(item);
  }
  return out->c_str();
}

int krv_rsa_gen_txt(std::span<const uint8_t> slots, FILE* f) {
  if (!f || slots.size() < kf::kSlotsSize) return -1;
  namespace kt = krv::rsa_key_txt;
  int lens[kf::kSlotCount];
  for (size_t i = 0; i < kf::kSlotCount; ++i) {
    uint32_t count = krv::load_le32(slots, kf::slot_offset(i) + ks::kWordCount);
    if (count == 0 || count > ks::kMaxWords) return -1;
    lens[i] = static_cast<int>(4 * count);
  }
  std::string text;
  for (size_t i = 0; i < kf::kSlotCount; ++i) {
    get_char_stream(slots.data() + kf::slot_offset(i), lens[i], &text, true);
    std::fprintf(f, "%s = %s\n", kt::kLabels[i], text.c_str());
  }
  const std::string rule(kt::kRuleLen, '#');
  auto notice = [&] { std::fprintf(f, "\n\n%s%s%s\n\n", rule.c_str(), kt::kNotice, rule.c_str()); };
  notice();
  for (size_t i = 0; i < kf::kSlotCount; ++i) {
    get_char(slots.data() + kf::slot_offset(i), lens[i], &text, true);
    std::fprintf(f, "\nunsigned char key_%s[] = {%s};\n", kt::kLabels[i], text.c_str());
  }
  notice();
  mbedtls_platform_zeroize(text.data(), text.size());
  return std::ferror(f) ? -1 : 0;
}

int krv_rsa_gen(int argc, char** argv) {
  krv::OptionVector opt =
      krv::parse_options(argc, argv, rsa_gen_args::kOptionNames, krv::Ambiguous::kFirst);

  unsigned long bits = opt[kKeylen] ? std::strtoul(opt[kKeylen], nullptr, 10) : 2048;
  unsigned long e = opt[kExp] ? std::strtoul(opt[kExp], nullptr, 16) : 0x10001;
  if (bits != 1024 && bits != 2048 && bits != 4096) {
    // A value too large to convert is shown as given, not as the converter's saturated result.
    const std::string shown = bits > 4096 && opt[kKeylen] ? opt[kKeylen] : std::to_string(static_cast<long>(bits));
    std::printf(
        "krv log : Illegal RSA key size [%s]!\n\tRecommend key length :  1024, 2048 or 4096!\n",
        shown.c_str());
    return kErrIllegal;
  }
  // Checked before generation: the library's generator never returns for an even exponent.
  if (e != 3 && e != 0x10001 && e != 0x1374B) {
    std::printf("krv log : Illegal exponent for RSA key [0x%lX]!\n", e);
    std::printf("\t\t  Recommend RSA Exponet : [3] [0x10001]  [0x1374B]\n");
    return kErrIllegal;
  }
  const int key_bits = static_cast<int>(bits);
  const int digit = key_bits / 1024;

  std::time_t now = std::time(nullptr);
  std::tm start{};
  localtime_r(&now, &start);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", start.tm_year + 1900,
                start.tm_mon + 1, start.tm_mday, start.tm_hour, start.tm_min, start.tm_sec);
  auto generated = [&](const char* base, const std::string& suffix) {
    return std::string(stamp) + "." + base + "." + suffix;
  };
  std::string d = std::to_string(digit);
  const std::string ned = opt[kNed] ? opt[kNed] : generated(kf::kBaseNED, "k" + d + "a");
  const std::string nex = opt[kNex] ? opt[kNex] : generated(kf::kBaseNEX, "k" + d + "e");
  const std::string nxd = opt[kNxd] ? opt[kNxd] : generated(kf::kBaseNXD, "k" + d + "d");
  const std::string txt = opt[kTxt] ? opt[kTxt] : generated("krv_rsa_key_all_TXT", "txt");
  const std::string aes = opt[kAes] ? opt[kAes] : std::string(stamp) + ".krv_aes_key.aes";

  const std::string ned_marker = marker_text(kf::kBaseNED, key_bits, e, true);
  const std::string nex_marker = marker_text(kf::kBaseNEX, key_bits, e, true);
  const std::string nxd_marker = marker_text(kf::kBaseNXD, key_bits, e, false);
  // A binary key file's name must fit its trailer beside the marker; a longer one is refused
  // as a file that cannot be created, before anything is created.
  const std::pair<const std::string&, const std::string&> checks[] = {
      {ned, ned_marker}, {nex, nex_marker}, {nxd, nxd_marker}};
  for (const auto& [name, marker] : checks) {
    if (!fits_trailer(name, marker)) {
      std::printf("File open error: %s\n", name.c_str());
      return kErrIllegal;
    }
  }

  const std::optional<std::string> pem_name = krv::pem_key_file_name(ned.c_str());
  if (!pem_name) {
    std::printf("File open error: %s.pem\n", ned.c_str());
    return kErrIllegal;
  }
  const std::string& pem = *pem_name;

  // Generated names change once a second: a second run in the same second would replace the
  // first run's keys with another key pair. A generated name that is taken already is refused
  // as a file that cannot be created, before anything is created.
  const std::pair<bool, const std::string&> names[] = {
      {!opt[kNed], ned}, {!opt[kNex], nex}, {!opt[kNxd], nxd},
      {!opt[kTxt], txt}, {!opt[kAes], aes}, {!opt[kNed], pem}};
  for (const auto& [is_generated, name] : names) {
    if (is_generated && krv::file_exists(name.c_str())) {
      std::printf("File open error: %s\n", name.c_str());
      return kErrIllegal;
    }
  }

  // All six files of the run are staged before the key is generated, and replace what stands at
  // their paths only when every one of them is written in full. A name that cannot be made (too
  // long, in a missing folder, a directory, FIFO or device) or that lands on another file of the
  // run (the same path, another spelling or a link, which would keep only the later one) fails
  // the run before anything is written.
  krv::OutputFile f_ned, f_nex, f_nxd, f_txt, f_aes, f_pem;
  const std::tuple<krv::OutputFile&, const std::string&, krv::Secrecy> outputs[] = {
      {f_ned, ned, krv::Secrecy::kSecret}, {f_nex, nex, krv::Secrecy::kPublic},
      {f_nxd, nxd, krv::Secrecy::kSecret}, {f_txt, txt, krv::Secrecy::kSecret},
      {f_aes, aes, krv::Secrecy::kSecret}, {f_pem, pem, krv::Secrecy::kSecret}};
  for (size_t i = 0; i < std::size(outputs); ++i) {
    const auto& [out, name, secrecy] = outputs[i];
    for (size_t j = 0; j < i; ++j) {
      if (krv::same_path(name.c_str(), std::get<1>(outputs[j]).c_str())) {
        std::printf("krv log : error! [%s] is named twice: it is a file of this run already\n",
                    name.c_str());
        return kErrIllegal;
      }
    }
    if (out.open(name.c_str(), secrecy) != krv::OutputStatus::kOk) {
      std::printf("File open error: %s\n", name.c_str());
      return kErrIllegal;
    }
  }

  const std::vector<uint8_t> t_ned = make_trailer(ned, ned_marker);
  const std::vector<uint8_t> t_nex = make_trailer(nex, nex_marker);
  const std::vector<uint8_t> t_nxd = make_trailer(nxd, nxd_marker);

  GenState st;
  static const unsigned char kPers[] = "rsa_genkey";
  int rc = mbedtls_ctr_drbg_seed(&st.drbg, mbedtls_entropy_func, &st.entropy, kPers, 10);
  if (rc != 0) {
    std::printf(" failed\n\t! ctr_drbg_init returned %d\n", rc);
    return rc;
  }
  rc = mbedtls_rsa_gen_key(&st.rsa, mbedtls_ctr_drbg_random, &st.drbg,
                           static_cast<unsigned>(key_bits), static_cast<int>(e));
  if (rc != 0) {
    std::printf(" failed\n\t! rsa_gen_key returned %d\n\n", rc);
    return rc;
  }

  uint8_t filler[ks::kSize];
  fill_random(filler, sizeof filler);
  rc = build_slots(st.rsa, st.slots);
  if (rc != 0) return rc;

  // NED: every component; NEX: N and E; NXD: all but E. The filler slot stands in elsewhere.
  const bool all[8] = {true, true, true, true, true, true, true, true};
  const bool pub[8] = {true, true, false, false, false, false, false, false};
  const bool prv[8] = {true, false, true, true, true, true, true, true};
  write_key_file(f_ned.get(), st.slots, filler, all, t_ned);
  write_key_file(f_nex.get(), st.slots, filler, pub, t_nex);
  write_key_file(f_nxd.get(), st.slots, filler, prv, t_nxd);

  krv_rsa_gen_txt(st.slots, f_txt.get());
  std::fprintf(f_txt.get(), "FILE : %s\n", txt.c_str());
  std::fprintf(f_txt.get(), "\nKorvane RSA%04d[E=0x%lX] key file\n", key_bits, e);
  std::fprintf(f_txt.get(), "\ncreated on %04d/%02d/%02d %02d:%02d:%02d\n", start.tm_year + 1900,
               start.tm_mon + 1, start.tm_mday, start.tm_hour, start.tm_min, start.tm_sec);

  if (!krv::os_random(st.aes, sizeof st.aes)) {
    std::printf("File write error: %s\n", aes.c_str());
    return krv::kErrKeyFileWrite;
  }
  f_aes.write(st.aes, sizeof st.aes);
  rc = krv::pem_key_file_fill(f_pem, &st.rsa, key_bits, e, st.aes, opt[kAes] != nullptr, start);
  if (rc != 0) return rc;

  // Every write is checked before any file replaces its path.
  for (const auto& [out, name, secrecy] : outputs) {
    if (!out.close_staging()) {
      std::printf("File write error: %s\n", name.c_str());
      return krv::kErrKeyFileWrite;
    }
  }
  // The six files replace their paths as one set: a run beside this one onto the same names
  // never leaves a key file of one run next to the text or PEM file of the other.
  krv::OutputFile* staged[std::size(outputs)];
  for (size_t i = 0; i < std::size(outputs); ++i) staged[i] = &std::get<0>(outputs[i]);
  if (!krv::commit_together(staged)) {
    std::printf("File write error: %s\n", ned.c_str());
    return krv::kErrKeyFileWrite;
  }
  return 0;
}
