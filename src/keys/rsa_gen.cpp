#include "keys/rsa_gen.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "fileio/bytes.h"
#include "fileio/crypto.h"
#include "fileio/input_file.h"
#include "fileio/options.h"
#include "fileio/output_file.h"
#include "fileio/random.h"
#include "keys/pem.h"
#include "keys/rsa_key.h"

namespace {

namespace kf = krv::rsa_key_file;
namespace ks = krv::key_slot;
namespace kt = krv::rsa_key_txt;
using krv::kErrRsaGenRefused;

enum Opt : size_t { kKeylen, kExp, kNed, kNex, kNxd, kTxt, kAes };
static_assert(kAes + 1 == std::size(rsa_gen_args::kOptionNames));

// The six files of a run, in the order they are named, opened and committed. The first five are
// the options from --ned on; the PEM file is named after the NED file.
enum Output : size_t { kOutNed, kOutNex, kOutNxd, kOutTxt, kOutAes, kOutPem, kOutputs };
static_assert(size_t{kNed} + kOutPem == size_t{kAes} + 1);
constexpr krv::Secrecy kSecrecy[kOutputs] = {krv::Secrecy::kSecret, krv::Secrecy::kPublic,
                                             krv::Secrecy::kSecret, krv::Secrecy::kSecret,
                                             krv::Secrecy::kSecret, krv::Secrecy::kSecret};

// The three binary key files written for one key pair: their base name, whether their trailer's
// marker carries E, and the slots taken from the key (the filler slot stands in elsewhere).
struct KeyVariant {
  const char* base;
  bool marker_with_e;
  bool filled[kf::kSlotCount];
};
// NED: every component; NEX: N and E; NXD: all but E.
constexpr KeyVariant kVariants[] = {
    {kf::kBaseNED, true, {true, true, true, true, true, true, true, true}},
    {kf::kBaseNEX, true, {true, true, false, false, false, false, false, false}},
    {kf::kBaseNXD, false, {true, false, true, true, true, true, true, true}},
};
static_assert(std::size(kVariants) == kOutTxt);

// The key asked for; the generator runs only with these.
struct KeyShape {
  int bits;
  unsigned long e;
};

// Everything about the run's files: names, whether each name was generated, the key files'
// markers and trailers, and the staged outputs (removed unless committed).
struct RunFiles {
  std::string name[kOutputs];
  bool generated[kOutputs] = {};
  std::string marker[std::size(kVariants)];
  std::vector<uint8_t> trailer[std::size(kVariants)];
  krv::OutputFile out[kOutputs];
};

// Trailer: name, NUL, marker, NUL, filler. A name that leaves no room for its marker is refused.
bool fits_trailer(const std::string& name, const std::string& marker) {
  return name.size() + 1 + marker.size() + 1 <= kf::kTrailerSize;
}

std::string marker_text(const KeyVariant& v, const KeyShape& shape) {
  char buf[kf::kTrailerSize];
  if (v.marker_with_e)
    std::snprintf(buf, sizeof buf, kf::kMarkerWithE, shape.bits, static_cast<unsigned>(shape.e),
                  v.base);
  else
    std::snprintf(buf, sizeof buf, kf::kMarkerNoE, shape.bits, v.base);
  return buf;
}

// Filler bytes are the low 8 bits of successive values of the C library generator.
std::vector<uint8_t> make_trailer(const std::string& name, const std::string& marker) {
  std::vector<uint8_t> t(kf::kTrailerSize);
  krv::fill_filler(t);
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
  uint8_t aes[krv::crypto::kAesKeySize] = {};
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
  auto w = static_cast<uint32_t>((mbedtls_mpi_size(&rsa.N) + 3) / 4);
  for (size_t i = 0; i < kf::kSlotCount; ++i) {
    const mbedtls_mpi* part = krv::rsa_component(&rsa, i);
    std::span<uint8_t> slot(slots.data() + kf::slot_offset(i), ks::kSize);
    krv::fill_filler(slot);
    size_t len = kf::import_len(i, w);
    if (len > ks::kValueSize) return MBEDTLS_ERR_MPI_BUFFER_TOO_SMALL;
    int rc = mbedtls_mpi_write_binary_le(part, slot.data() + ks::kValue, len);
    if (rc != 0) return rc;
    krv::store_le32(slot, ks::kWordCount, static_cast<uint32_t>((mbedtls_mpi_size(part) + 3) / 4));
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

// The key length (default 2048) and exponent (default 0x10001) asked for; false, with the line
// that says why, for any other.
bool key_shape(const krv::OptionVector& opt, KeyShape& shape) {
  unsigned long bits = opt[kKeylen] ? std::strtoul(opt[kKeylen], nullptr, 10) : 2048;
  unsigned long e = opt[kExp] ? std::strtoul(opt[kExp], nullptr, 16) : 0x10001;
  if (bits != 1024 && bits != 2048 && bits != 4096) {
    // A value too large to convert is shown as given, not as the converter's saturated result.
    const std::string length_text =
        bits > 4096 && opt[kKeylen] ? opt[kKeylen] : std::to_string(static_cast<long>(bits));
    std::printf(
        "krv log : Illegal RSA key size [%s]!\n\tRecommend key length :  1024, 2048 or 4096!\n",
        length_text.c_str());
    return false;
  }
  // Checked before generation: the library's generator never returns for an even exponent.
  if (e != 3 && e != 0x10001 && e != 0x1374B) {
    std::printf("krv log : Illegal exponent for RSA key [0x%lX]!\n", e);
    std::printf("\t\t  Recommend RSA Exponet : [3] [0x10001]  [0x1374B]\n");
    return false;
  }
  shape = {static_cast<int>(bits), e};
  return true;
}

// Names the six files: given names as they stand, the others from the start time. Refuses,
// before anything is created, a key file name that leaves its trailer no room for the marker, a
// PEM name that does not fit, and a generated name that is taken already: generated names change
// once a second, and a second run in the same second would replace the first run's keys with
// another key pair. All three are reported as files that cannot be created.
int name_outputs(const krv::OptionVector& opt, const KeyShape& shape, const std::tm& start,
                 RunFiles& run) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", start.tm_year + 1900,
                start.tm_mon + 1, start.tm_mday, start.tm_hour, start.tm_min, start.tm_sec);
  const std::string s = stamp;
  const std::string k = ".k" + std::to_string(shape.bits / 1024);
  const std::string generated_name[kOutPem] = {
      s + "." + kf::kBaseNED + k + "a", s + "." + kf::kBaseNEX + k + "e",
      s + "." + kf::kBaseNXD + k + "d", s + ".krv_rsa_key_all_TXT.txt", s + ".krv_aes_key.aes"};
  for (size_t i = 0; i < kOutPem; ++i) {
    const char* given = opt[kNed + i];
    run.generated[i] = !given;
    run.name[i] = given ? given : generated_name[i];
  }

  for (size_t v = 0; v < std::size(kVariants); ++v) {
    run.marker[v] = marker_text(kVariants[v], shape);
    if (!fits_trailer(run.name[v], run.marker[v])) {
      std::printf("File open error: %s\n", run.name[v].c_str());
      return kErrRsaGenRefused;
    }
  }

  const std::optional<std::string> pem = krv::pem_key_file_name(run.name[kOutNed].c_str());
  if (!pem) {
    std::printf("File open error: %s.pem\n", run.name[kOutNed].c_str());
    return kErrRsaGenRefused;
  }
  run.name[kOutPem] = *pem;
  run.generated[kOutPem] = run.generated[kOutNed];

  for (size_t i = 0; i < kOutputs; ++i) {
    if (run.generated[i] && krv::input_present(run.name[i].c_str())) {
      std::printf("File open error: %s\n", run.name[i].c_str());
      return kErrRsaGenRefused;
    }
  }
  return 0;
}

// All six files of the run are staged before the key is generated, and replace what stands at
// their paths only when every one of them is written in full. A name that cannot be made (too
// long, in a missing folder, a directory, FIFO or device) or that lands on another file of the
// run (the same path, another spelling or a link, which would keep only the later one) fails
// the run before anything is written.
int open_outputs(RunFiles& run) {
  for (size_t i = 0; i < kOutputs; ++i) {
    const char* name = run.name[i].c_str();
    for (size_t j = 0; j < i; ++j) {
      if (krv::same_path(name, run.name[j].c_str())) {
        std::printf("krv log : error! [%s] is named twice: it is a file of this run already\n",
                    name);
        return kErrRsaGenRefused;
      }
    }
    if (run.out[i].open(name, kSecrecy[i]) != krv::OutputStatus::kOk) {
      std::printf("File open error: %s\n", name);
      return kErrRsaGenRefused;
    }
  }
  for (size_t v = 0; v < std::size(kVariants); ++v)
    run.trailer[v] = make_trailer(run.name[v], run.marker[v]);
  return 0;
}

int generate_key(GenState& st, const KeyShape& shape) {
  static const unsigned char kPers[] = "rsa_genkey";
  int rc = mbedtls_ctr_drbg_seed(&st.drbg, mbedtls_entropy_func, &st.entropy, kPers, 10);
  if (rc != 0) {
    std::printf(" failed\n\t! ctr_drbg_init returned %d\n", rc);
    return rc;
  }
  rc = mbedtls_rsa_gen_key(&st.rsa, mbedtls_ctr_drbg_random, &st.drbg,
                           static_cast<unsigned>(shape.bits), static_cast<int>(shape.e));
  if (rc != 0) std::printf(" failed\n\t! rsa_gen_key returned %d\n\n", rc);
  return rc;
}

// Writes the generated key into the staged files: the three key files, the text key file, the
// AES key (drawn now) and the PEM key file, which carries the AES key when --aes names its file.
int write_outputs(RunFiles& run, GenState& st, const KeyShape& shape, const std::tm& start,
                  bool aes_given) {
  uint8_t filler[ks::kSize];
  krv::fill_filler(filler);
  if (int rc = build_slots(st.rsa, st.slots); rc != 0) return rc;
  for (size_t v = 0; v < std::size(kVariants); ++v)
    write_key_file(run.out[v].get(), st.slots, filler, kVariants[v].filled, run.trailer[v]);

  FILE* txt = run.out[kOutTxt].get();
  krv_rsa_gen_txt(st.slots, txt);
  std::fprintf(txt, kt::kFileLine, run.name[kOutTxt].c_str());
  std::fprintf(txt, kt::kTitle, shape.bits, static_cast<unsigned>(shape.e));
  std::fprintf(txt, kt::kCreated, start.tm_year + 1900, start.tm_mon + 1, start.tm_mday,
               start.tm_hour, start.tm_min, start.tm_sec);

  if (!krv::os_random(st.aes, sizeof st.aes)) {
    std::printf("File write error: %s\n", run.name[kOutAes].c_str());
    return krv::kErrKeyFileWrite;
  }
  run.out[kOutAes].write(st.aes, sizeof st.aes);
  return krv::pem_key_file_fill(run.out[kOutPem], &st.rsa, shape.bits, shape.e, st.aes, aes_given,
                                start);
}

// Every write is checked before any file replaces its path; then the six files replace their
// paths as one set: a run beside this one onto the same names never leaves a key file of one run
// next to the text or PEM file of the other.
int commit_outputs(RunFiles& run) {
  for (size_t i = 0; i < kOutputs; ++i) {
    if (!run.out[i].close_staging()) {
      std::printf("File write error: %s\n", run.name[i].c_str());
      return krv::kErrKeyFileWrite;
    }
  }
  krv::OutputFile* staged[kOutputs];
  for (size_t i = 0; i < kOutputs; ++i) staged[i] = &run.out[i];
  if (!krv::commit_together(staged)) {
    std::printf("File write error: %s\n", run.name[kOutNed].c_str());
    return krv::kErrKeyFileWrite;
  }
  return 0;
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
  int lens[kf::kSlotCount];
  for (size_t i = 0; i < kf::kSlotCount; ++i) {
    uint32_t count = krv::load_le32(slots, kf::slot_offset(i) + ks::kWordCount);
    if (count == 0 || count > ks::kMaxWords) return -1;
    lens[i] = static_cast<int>(4 * count);
  }
  std::string text;
  for (size_t i = 0; i < kf::kSlotCount; ++i) {
    get_char_stream(slots.data() + kf::slot_offset(i), lens[i], &text, true);
    std::fprintf(f, kt::kLine, kt::kLabels[i], text.c_str());
  }
  const std::string rule(kt::kRuleLen, '#');
  auto notice = [&] { std::fprintf(f, "\n\n%s%s%s\n\n", rule.c_str(), kt::kNotice, rule.c_str()); };
  notice();
  for (size_t i = 0; i < kf::kSlotCount; ++i) {
    get_char(slots.data() + kf::slot_offset(i), lens[i], &text, true);
    std::fprintf(f, kt::kArray, kt::kLabels[i], text.c_str());
  }
  notice();
  mbedtls_platform_zeroize(text.data(), text.size());
  return std::ferror(f) ? -1 : 0;
}

int krv_rsa_gen(int argc, char** argv) {
  krv::OptionVector opt =
      krv::parse_options(argc, argv, rsa_gen_args::kOptionNames, krv::Ambiguous::kFirst);
  KeyShape shape{};
  if (!key_shape(opt, shape)) return kErrRsaGenRefused;

  std::time_t now = std::time(nullptr);
  std::tm start{};
  localtime_r(&now, &start);
  RunFiles run;
  if (int rc = name_outputs(opt, shape, start, run); rc != 0) return rc;
  if (int rc = open_outputs(run); rc != 0) return rc;

  GenState st;
  if (int rc = generate_key(st, shape); rc != 0) return rc;
  if (int rc = write_outputs(run, st, shape, start, opt[kAes] != nullptr); rc != 0) return rc;
  return commit_outputs(run);
}
