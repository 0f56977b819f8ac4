// RSA key files (binary RsaKeyFile of KeySlot records, text RsaKeyTxt), the loader that picks the
// form by file size, the key-format flag and the private-key operation it governs, and the key
// checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <mbedtls/bignum.h>
#include <mbedtls/rsa.h>

// 1 while the key loaded last in this process came from a binary key file (whose CRT slots may be
// absent or filler): rsa_private then computes T^D mod N. 0 after rsa_init, at the start of every
// load and after a text load: rsa_private uses the CRT parameters.
extern int g_nMX_RSA_keyFormat;

namespace krv {

// One key component of a binary key file: a little-endian number, zero bytes up to the slot's
// import length, filler beyond it; then its word count (significant bytes / 4, rounded up).
namespace key_slot {
inline constexpr size_t kSize = 552;
inline constexpr size_t kValue = 0;
inline constexpr size_t kValueSize = 544;
inline constexpr size_t kWordCount = 544;  // u32
inline constexpr size_t kZero = 548;       // u32 0
inline constexpr uint32_t kMaxWords = 136;  // kValueSize / 4
}  // namespace key_slot

// Binary key file: eight slots and a 264-byte trailer (file name, NUL, marker, NUL, filler).
namespace rsa_key_file {
inline constexpr size_t kSize = 4680;
enum Slot : size_t { kN = 0, kE, kD, kP, kQ, kDP, kDQ, kQP, kSlotCount };
constexpr size_t slot_offset(size_t slot) { return slot * key_slot::kSize; }
inline constexpr size_t kSlotsSize = kSlotCount * key_slot::kSize;  // 4416
inline constexpr size_t kTrailer = kSlotsSize;
inline constexpr size_t kTrailerSize = 264;

// Read-only three-slot forms (N, E, D): three slots and a trailer, or three slots and 40 bytes.
inline constexpr size_t kThreeSlotSize = 1920;
inline constexpr size_t kThreeSlotShortSize = 1696;
inline constexpr size_t kThreeSlotRead = 3 * key_slot::kSize;  // 1656
inline constexpr size_t kThreeSlotEBytes = 3;                  // E is imported from 3 bytes there

// A key package begins with a whole key file; the loader takes its first eight slots.
inline constexpr size_t kKeyPackageSize = 6976;

// Bytes imported from a slot, W being slot 0's word count: N and D 4W, E 4, the CRT parts
// 4 x floor(W / 2). Everything from there to the end of the 544-byte value is filler.
constexpr size_t import_len(size_t slot, uint32_t w) {
  if (slot == kN || slot == kD) return 4u * w;
  if (slot == kE) return 4;
  return 4u * (w / 2);
}

// The three variants written for one key pair: base names and trailer marker formats
// (key size in bits, for NED and NEX the public exponent, then the base name).
inline constexpr const char* kBaseNED = "krv_rsa_key_all_NED";  // N, E, D, P, Q, DP, DQ, QP
inline constexpr const char* kBaseNEX = "krv_rsa_key_pub_NEX";  // N, E, six filler slots
inline constexpr const char* kBaseNXD = "krv_rsa_key_prv_NXD";  // N, filler slot, D ... QP
inline constexpr const char* kMarkerWithE = "@@@@RSA%04d#E%04X@%s@@@@";
inline constexpr const char* kMarkerNoE = "@@@@RSA%04d@%s@@@@";
}  // namespace rsa_key_file

// Text key file. Only the first eight lines ("%s = %s\n", upper-case hex of the first
// 4 x count bytes of each slot, most significant first) are ever read back.
namespace rsa_key_txt {
inline constexpr const char* kLabels[8] = {"N", "E", "D", "P", "Q", "DP", "DQ", "QP"};
inline constexpr const char* kLine = "%s = %s\n";
inline constexpr size_t kRuleLen = 128;  // a rule of '#' characters
inline constexpr const char* kNotice =
    "\n#\n#\tIMPORTANT: Please DO NOT try to modify any bit of key in this file! Otherwise some "
    "uncorrectable error will come!\n#\n";
inline constexpr const char* kArray = "\nunsigned char key_%s[] = {%s};\n";
inline constexpr const char* kArrayItem = "0x%02X,";      // 16th, 32nd, ... item ends in "\n"
inline constexpr const char* kFileLine = "FILE : %s\n";
inline constexpr const char* kTitle = "\nKorvane RSA%04d[E=0x%X] key file\n";
inline constexpr const char* kCreated = "\ncreated on %04d/%02d/%02d %02d:%02d:%02d\n";
// The loader's line buffer: a line of kLineMax characters or more, line end included, is refused.
inline constexpr size_t kLineBuffer = 1250;
inline constexpr size_t kLineMax = kLineBuffer - 2;
}  // namespace rsa_key_txt

// Bignums for the temporaries of one computation, initialised and freed with their scope.
template <size_t N>
struct ScopedMpis {
  mbedtls_mpi v[N];
  ScopedMpis() {
    for (auto& x : v) mbedtls_mpi_init(&x);
  }
  ~ScopedMpis() {
    for (auto& x : v) mbedtls_mpi_free(&x);
  }
  ScopedMpis(const ScopedMpis&) = delete;
  ScopedMpis& operator=(const ScopedMpis&) = delete;
};

// The RSA context of one operation: set up with rsa_init (PKCS#1 v1.5, hash id 0, which also
// clears the key-format flag) and freed when the operation ends.
struct RsaCtx {
  mbedtls_rsa_context ctx;
  RsaCtx();
  ~RsaCtx();
  RsaCtx(const RsaCtx&) = delete;
  RsaCtx& operator=(const RsaCtx&) = delete;
};

// A key file loaded once for many operations: its context, the key-format flag its load set, and
// its path for messages. Every later load or rsa_init in the process changes the flag, so use()
// puts this key's flag back before each operation.
struct LoadedKey {
  RsaCtx rsa;
  int key_format = 0;
  std::string path;
  // krv_pq_load_rsa_key_file's result for key_path.
  int load(const char* key_path);
  mbedtls_rsa_context* use();
};

// Loader result for a binary key file whose word counts do not describe a key (slot 0 count 0 or
// above 136, or a three-slot slot 2 count above 136), or that cannot be read in full.
inline constexpr int kErrKeyFileWords = 1031;

// Codes of the round-trip self-test krv_rsa_key_verify.
inline constexpr int kErrVerifyModulus = 1054;    // no key, or N's limbs do not fill the key length
inline constexpr int kErrVerifyExponent = 1061;   // E takes more than one limb
inline constexpr int kErrVerifyPrivate = 1065;    // D's limbs do not fill the key length
inline constexpr int kErrVerifyRoundTrip = 1087;  // the key length does not tile 512 bytes, or the
                                                  // private then public operation differs
// Codes of the size checks krv_rsa_key_check (limbs compared with the key length in bytes).
inline constexpr int kErrCheckKey = 1101;          // no key; modes 1 and 2: N does not fill the length
inline constexpr int kErrCheckModulus = 1118;      // mode 0: N does not fill the key length
inline constexpr int kErrCheckExponent = 1122;     // mode 0: E takes more than one limb
inline constexpr int kErrCheckPrivate = 1126;      // mode 0: D does not fill the key length
inline constexpr int kErrCheckP = 1138;            // mode 0, text key: P is not half the length
inline constexpr int kErrCheckQ = 1142;            // mode 0, text key: Q is not half the length
inline constexpr int kErrCheckDP = 1146;           // mode 0, text key: DP is not half the length
inline constexpr int kErrCheckDQ = 1150;           // mode 0, text key: DQ is not half the length
inline constexpr int kErrCheckQP = 1154;           // mode 0, text key: QP is not half the length
inline constexpr int kErrCheckPublicExp = 1165;    // mode 1: E takes more than one limb
inline constexpr int kErrCheckPrivateExp = 1177;   // mode 2: D does not fill the key length

// The context's number for slot `slot` (rsa_key_file::Slot) of a key: N, E, D, P, Q, DP, DQ, QP,
// the order of the binary key file, the text key file and the PEM key file alike.
mbedtls_mpi* rsa_component(mbedtls_rsa_context* ctx, size_t slot);
const mbedtls_mpi* rsa_component(const mbedtls_rsa_context* ctx, size_t slot);

}  // namespace krv

// Library context set-up (PKCS#1 v1.5 padding and hash id 0 at every call site); clears the flag.
void rsa_init(mbedtls_rsa_context* ctx, int padding, int hash_id);

// Fills ctx from a key file chosen by size: 1920/1696 three-slot (N, E, D), 4680 key file or 6976
// key package (eight slots), anything else text. 0 on success; -1 for a null path or a file that
// cannot be opened; krv::kErrKeyFileWords; for text the first line reader's library code. The
// context must be fresh from rsa_init.
int krv_pq_load_rsa_key_file(mbedtls_rsa_context* ctx, const char* path);

// Imports len bytes as an unsigned little-endian number into X, sized to ceil(len / 8) limbs.
int mpi_read_binary_x(mbedtls_mpi* X, const unsigned char* buf, size_t len);

// Raw private operation on ctx->len big-endian bytes. Flag 1: T^D mod N (through the CRT when
// the key's CRT values check out and the result's E-th power gives T back); flag 0: the CRT
// sequence. -0x4080 for input >= N, -0x4300 + bignum code when a step fails.
int rsa_private(mbedtls_rsa_context* ctx, const unsigned char* input, unsigned char* output);

// Raw public operation T^E mod N on ctx->len big-endian bytes. -0x4080 for input >= N,
// -0x4280 + bignum code when a step fails.
int rsa_public(mbedtls_rsa_context* ctx, const unsigned char* input, unsigned char* output);

// RSASSA-PKCS1-v1_5 signature of a 32-byte SHA-256 digest through rsa_private, ctx->len bytes
// into sig. -0x4080 when the key is too short for the encoding, else rsa_private's result.
int rsa_pkcs1_sign(mbedtls_rsa_context* ctx, const unsigned char* hash, unsigned char* sig);

// The public half of ctx applied to `out` gives `in` back (ctx->len bytes each): the check that
// a result of rsa_private is what the key's owner can verify. A key whose D, N or E does not
// belong with the others (a changed byte, a public-key-only file) computes without an error but
// yields numbers nothing verifies, so every signer checks what it made before storing it.
bool rsa_private_result_ok(mbedtls_rsa_context* ctx, const unsigned char* in,
                           const unsigned char* out);

// rsa_pkcs1_sign, then the signature checked with the public half of the same key:
// krv::kErrBadSignature when it does not verify, else rsa_pkcs1_sign's result.
int rsa_pkcs1_sign_checked(mbedtls_rsa_context* ctx, const unsigned char* hash, unsigned char* sig);

// The line a signer prints when its key fails that check.
void krv_print_bad_signing_key(const char* key_path);

// Round-trip self-test: 0 or one of the krv::kErrVerify codes.
int krv_rsa_key_verify(mbedtls_rsa_context* ctx);

// Size checks: mode 0 full private key (also the self-test), 1 public key, 2 private exponent,
// other modes pass. 0, a krv::kErrCheck code or the self-test's code.
int krv_rsa_key_check(mbedtls_rsa_context* ctx, int mode);

// A loaded key as the other modules see it: they never reach into the library's context.
namespace krv {

// The library's code for a request the key cannot serve (input >= N, wrong sizes).
inline constexpr int kErrRsaBadInput = -0x4080;
// The library's code for a signature that does not verify: a signer whose key yields one.
inline constexpr int kErrBadSignature = -0x4380;

// Bytes of one operation on the key (the length of a signature), 0 for no key.
size_t rsa_len(const mbedtls_rsa_context* ctx);
// Sets the operation length to the byte length of N.
void rsa_fit_len_to_modulus(mbedtls_rsa_context* ctx);
// Significant bits of N.
size_t rsa_modulus_bits(const mbedtls_rsa_context* ctx);
// Whether the public exponent is e.
bool rsa_exponent_is(const mbedtls_rsa_context* ctx, uint32_t e);
// N or E little-endian into out, zero-filled to out.size(); false when the number does not fit.
bool rsa_modulus_le(const mbedtls_rsa_context* ctx, std::span<uint8_t> out);
bool rsa_exponent_le(const mbedtls_rsa_context* ctx, std::span<uint8_t> out);
// The library's check of a whole private key: N = P x Q, E and D inverse, the CRT values.
bool rsa_private_key_holds(const mbedtls_rsa_context* ctx);

}  // namespace krv
