#include "verify/min_rsa.h"

#include "fileio/bytes.h"
#include "fileio/crypto.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KRV_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KRV_VECTOR_CLONES
#endif

namespace {

namespace pub = rsa_pub_key;
constexpr size_t kMaxWords = pub::kWords;
using krv::crypto::kSha256Size;

// The key's fields as native words; n and rr hold `len` significant words.
struct WordKey {
  uint32_t n[kMaxWords];
  uint32_t rr[kMaxWords];
  uint32_t e;
  uint32_t n0inv;
  size_t len;
};

// A zero separator and the DER DigestInfo prefix of SHA-256 that stand between the 0xFF run
// and the digest of a PKCS#1 v1.5 signature block.
constexpr uint8_t sha256_tail[20] = {0x00, 0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48,
                                     0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

uint32_t load_be32(std::span<const uint8_t> b, size_t off) {
  return (static_cast<uint32_t>(b[off]) << 24) | (static_cast<uint32_t>(b[off + 1]) << 16) |
         (static_cast<uint32_t>(b[off + 2]) << 8) | static_cast<uint32_t>(b[off + 3]);
}

void store_be32(std::span<uint8_t> b, size_t off, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

constexpr bool supported_len(uint32_t len) { return len == 32 || len == 64 || len == 128; }

// Reads the key's word count and, for a supported one, its words; false for any other count.
bool load_key(std::span<const uint8_t> key, WordKey& k) {
  if (key.size() < pub::kSize) return false;
  uint32_t len = krv::load_le32(key, pub::kLen);
  if (!supported_len(len)) return false;
  k.len = len;
  for (size_t i = 0; i < len; ++i) {
    k.n[i] = krv::load_le32(key, pub::kN + 4 * i);
    k.rr[i] = krv::load_le32(key, pub::kRR + 4 * i);
  }
  k.e = krv::load_le32(key, pub::kE);
  k.n0inv = krv::load_le32(key, pub::kN0inv);
  return true;
}

// a := a - n over the key's words. The final borrow is dropped: where it occurs it cancels a
// carry that did not fit the words.
template <size_t L>
void sub_mod(const WordKey& key, uint32_t* a) {
  uint64_t borrow = 0;
  for (size_t i = 0; i < L; ++i) {
    uint64_t diff = static_cast<uint64_t>(a[i]) - key.n[i] - borrow;
    a[i] = static_cast<uint32_t>(diff);
    borrow = (diff >> 32) & 1;
  }
}

// 1 when a >= n.
template <size_t L>
int ge_mod(const WordKey& key, const uint32_t* a) {
  for (size_t i = L; i-- > 0;) {
    if (a[i] < key.n[i]) return 0;
    if (a[i] > key.n[i]) return 1;
  }
  return 1;
}

// The Montgomery product is accumulated in 64-bit columns with the carries left pending:
// lo[k] sums the low halves of the word products that fall in column k, hi[k] the high halves
// that fall in column k + 1. No step then waits for the carry of the one before, so the
// compiler can run the L word products of a step side by side in vector registers. A column
// collects at most 2 x L halves below 2^32, far from overflowing 64 bits.
template <size_t L>
struct Columns {
  uint64_t lo[2 * L];
  uint64_t hi[2 * L];
};

// One Montgomery step with the word a: adds a x b and d x n at column j, d chosen so that
// column j becomes a multiple of 2^32, then retires column j. `carry` holds what column j
// receives from below (the settled carry of column j - 1 and hi[j - 1]); on return, what
// column j + 1 receives.
template <size_t L>
[[gnu::always_inline]] inline void mont_mul_add(const WordKey& key, Columns<L>& col, size_t j,
                                                uint32_t a, const uint32_t* __restrict b,
                                                uint64_t& carry) {
  const uint32_t* __restrict n = key.n;
  uint64_t* __restrict lo = col.lo + j;
  uint64_t* __restrict hi = col.hi + j;
  uint64_t low0 = lo[0] + carry + static_cast<uint32_t>(static_cast<uint64_t>(a) * b[0]);
  uint32_t d = static_cast<uint32_t>(low0) * key.n0inv;
  for (size_t i = 0; i < L; ++i) {
    uint64_t p = static_cast<uint64_t>(a) * b[i];
    uint64_t q = static_cast<uint64_t>(d) * n[i];
    lo[i] += static_cast<uint64_t>(static_cast<uint32_t>(p)) + static_cast<uint32_t>(q);
    hi[i] += (p >> 32) + (q >> 32);
  }
  carry = ((lo[0] + carry) >> 32) + hi[0];
}

// c := a x b / R modulo n. The quotient is below R + n, so one subtraction brings it below R;
// the result need not be below n. Where the processor has
// 256-bit integer vectors a second copy of this function uses them.
template <size_t L>
KRV_VECTOR_CLONES void mont_mul(const WordKey& key, uint32_t* c, const uint32_t* a,
                                const uint32_t* b) {
  Columns<L> col;
  for (size_t i = 0; i < 2 * L; ++i) col.lo[i] = col.hi[i] = 0;
  uint64_t carry = 0;
  for (size_t j = 0; j < L; ++j) mont_mul_add<L>(key, col, j, a[j], b, carry);
  uint64_t t = carry;
  for (size_t i = 0; i < L; ++i) {
    t += col.lo[L + i];
    c[i] = static_cast<uint32_t>(t);
    t = (t >> 32) + col.hi[L + i];
  }
  // Whatever the key's n0inv holds, the columns add up to no more than (a x b + D x n) / R
  // with D < R, so the final borrow cancels the carry.
  if (t != 0) sub_mod<L>(key, c);
}

// 0 when the `count` bytes in front of the digest read 00 01 FF..FF followed by the SHA-256
// tail, else 1. Every byte is looked at, so the time taken says nothing about where it differs.
int check_padding(const uint8_t* block, size_t count) {
  uint32_t diff = block[0] ^ 0x00u;
  diff |= block[1] ^ 0x01u;
  for (size_t i = 2; i < count - 20; ++i) diff |= block[i] ^ 0xFFu;
  for (size_t i = 0; i < 20; ++i) diff |= block[count - 20 + i] ^ sha256_tail[i];
  return diff != 0;
}

// x := x^e mod n on the big-endian bytes of x, with three numbers of work area: two that the
// accumulator and its square alternate between, and the base x R mod n.
template <size_t L>
void mod_pow(const WordKey& key, std::span<uint8_t> x, uint32_t* work) {
  uint32_t* const buf[2] = {work, work + L};
  uint32_t* const base = work + 2 * L;
  auto other = [&](const uint32_t* p) { return p == buf[0] ? buf[1] : buf[0]; };

  for (size_t i = 0; i < L; ++i) buf[0][i] = load_be32(x, 4 * (L - 1 - i));
  // x^0 is 1: start from 1, to which no bit of the empty exponent is applied.
  if (key.e == 0) {
    for (size_t i = 0; i < L; ++i) buf[0][i] = 0;
    buf[0][0] = 1;
  }
  int k = 0;
  for (uint32_t e = key.e; e != 0; e >>= 1) ++k;

  mont_mul<L>(key, base, buf[0], key.rr);
  const uint32_t* acc = base;
  for (int bit = k - 2; bit >= 0; --bit) {
    uint32_t* sq = other(acc);
    mont_mul<L>(key, sq, acc, acc);
    acc = sq;
    if ((key.e >> bit) & 1) {
      uint32_t* prod = other(acc);
      mont_mul<L>(key, prod, acc, base);
      acc = prod;
    }
  }

  // An exponent of at most one bit leaves the accumulator in the base's buffer, which is about
  // to hold the number 1.
  if (acc == base) {
    for (size_t i = 0; i < L; ++i) buf[0][i] = base[i];
    acc = buf[0];
  }
  for (size_t i = 0; i < L; ++i) base[i] = 0;
  base[0] = 1;
  uint32_t* result = other(acc);
  mont_mul<L>(key, result, acc, base);

  // A Montgomery product with 1 is at most n, whatever the accumulator, rr and n0inv hold, so
  // one subtraction always reduces it fully; a loop would never end for a zero modulus.
  if (ge_mod<L>(key, result)) sub_mod<L>(key, result);

  for (size_t i = 0; i < L; ++i) store_be32(x, 4 * (L - 1 - i), result[i]);
}

void mod_pow_words(const WordKey& key, std::span<uint8_t> x, uint32_t* work) {
  switch (key.len) {
    case 32: mod_pow<32>(key, x, work); break;
    case 64: mod_pow<64>(key, x, work); break;
    case 128: mod_pow<128>(key, x, work); break;
  }
}

}  // namespace

void mod_pow_F4(std::span<const uint8_t> key, std::span<uint8_t> x, std::span<uint32_t> work) {
  WordKey k;
  if (!load_key(key, k)) return;
  if (x.size() < 4 * k.len || work.size() < 3 * k.len) return;
  mod_pow_words(k, x, work.data());
}

int rsa_verify(std::span<const uint8_t> key, std::span<const uint8_t> signature,
               std::span<const uint8_t> digest, std::span<uint32_t> work) {
  WordKey k;
  if (!load_key(key, k)) return 0;
  const size_t bytes = 4 * k.len;
  if (signature.size() < bytes || digest.size() < kSha256Size || work.size() < 3 * k.len) return 0;

  uint8_t block[4 * kMaxWords];
  for (size_t i = 0; i < bytes; ++i) block[i] = signature[i];
  mod_pow_words(k, std::span<uint8_t>(block, bytes), work.data());

  if (check_padding(block, bytes - kSha256Size) != 0) return 0;
  uint32_t diff = 0;
  for (size_t i = 0; i < kSha256Size; ++i) diff |= block[bytes - kSha256Size + i] ^ digest[i];
  return diff == 0 ? 1 : 0;
}
