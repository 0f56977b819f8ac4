// The tool's own RSA operations: context set-up with the key-format flag, the raw private and
// public operations and PKCS#1 v1.5 signing over them.
//
// The key lives in an Mbed TLS context (its loaders and checks are part of the key formats); the
// private exponentiations run on OpenSSL's libcrypto, which is several times faster. Numbers
// cross between the two as big-endian bytes in wiped buffers. A key whose CRT values describe
// it goes to libcrypto's RSA private operation with the whole key (which blinds and checks
// itself), and the result is taken when its E-th power gives T back: for such a key that is
// exactly the number this operation defines. Otherwise flag 1 takes the plain power T^D mod N
// on libcrypto, and the CRT sequence of a key whose CRT values are wrong keeps its exact
// Mbed TLS steps, because its result and its failure codes are what the callers pass on.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "fileio/crypto.h"
#include "fileio/secret.h"
#include "keys/rsa_key.h"

int g_nMX_RSA_keyFormat = 0;

namespace {

constexpr int kErrBadInput = krv::kErrRsaBadInput;
constexpr int kErrPublicFailed = -0x4280;
constexpr int kErrPrivateFailed = -0x4300;

// The big-endian bytes of x in a wiped buffer, exactly its significant bytes.
bool be_bytes(const mbedtls_mpi* x, krv::SecretBuffer* out) {
  out->resize(mbedtls_mpi_size(x));
  return mbedtls_mpi_write_binary(x, out->data(), out->size()) == 0;
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// A private number as a libcrypto BIGNUM; the copy in between is wiped.
Bn to_bn(const mbedtls_mpi* x) {
  krv::SecretBuffer b;
  if (!be_bytes(x, &b)) return nullptr;
  Bn bn(BN_secure_new());
  if (!bn || !BN_bin2bn(b.data(), static_cast<int>(b.size()), bn.get())) return nullptr;
  return bn;
}

// The libcrypto form of the key used last, built once and reused while a context holds the
// same numbers (also another context: the signers of one run load the same key package each into
// a context of its own): building it (and its blinding) costs a good part of a 2048-bit
// operation. It is told apart by every component, so a context changed in place is never served
// an older key; it is dropped when the context that used it last is set up again (rsa_init) or
// freed (krv::RsaCtx) and, at the latest, when the thread ends.
class LibKey {
 public:
  ~LibKey() { clear(); }

  void clear() {
    EVP_PKEY_CTX_free(crt_);
    crt_ = nullptr;
    BN_MONT_CTX_free(mont_);
    mont_ = nullptr;
    n_.reset();
    e_.reset();
    d_.reset();
    id_.clear();
    owner_ = nullptr;
    consistent_ = -1;
  }

  void forget(const mbedtls_rsa_context* ctx) {
    if (ctx == owner_) clear();
  }

  // Makes this the key of ctx; false when the numbers cannot be read.
  bool select(const mbedtls_rsa_context* ctx) {
    krv::SecretBuffer id;
    if (!identity(ctx, &id)) return false;
    if (id.size() == id_.size() && std::memcmp(id.data(), id_.data(), id.size()) == 0) {
      owner_ = ctx;
      return true;
    }
    clear();
    id_ = std::move(id);
    owner_ = ctx;
    return true;
  }

  // Whether the CRT values describe the key, worked out once per key.
  bool consistent(const mbedtls_rsa_context* ctx, bool (*check)(const mbedtls_rsa_context*)) {
    if (consistent_ < 0) consistent_ = check(ctx) ? 1 : 0;
    return consistent_ == 1;
  }

  // The decryption context of the whole key, built on first use.
  EVP_PKEY_CTX* crt(const mbedtls_rsa_context* ctx) {
    if (!crt_) crt_ = build_crt(ctx);
    return crt_;
  }

  // T^D mod N with the exponent alone, in constant time in D.
  bool plain(const mbedtls_rsa_context* ctx, const BIGNUM* t, BIGNUM* r, BN_CTX* bn) {
    return modulus(ctx, bn) && BN_mod_exp_mont_consttime(r, t, d_.get(), n_.get(), bn, mont_) == 1;
  }

  // Whether y^E mod N is t.
  bool gives_back(const mbedtls_rsa_context* ctx, const BIGNUM* y, const BIGNUM* t, BN_CTX* bn) {
    Bn v(BN_new());
    return v && modulus(ctx, bn) && BN_mod_exp_mont(v.get(), y, e_.get(), n_.get(), bn, mont_) == 1 &&
           BN_cmp(v.get(), t) == 0;
  }

 private:
  // N, E and D with N's Montgomery form, built on first use.
  bool modulus(const mbedtls_rsa_context* ctx, BN_CTX* bn) {
    if (mont_) return true;
    n_ = to_bn(&ctx->N);
    e_ = to_bn(&ctx->E);
    d_ = to_bn(&ctx->D);
    if (!n_ || !e_ || !d_) return false;
    BN_set_flags(d_.get(), BN_FLG_CONSTTIME);
    mont_ = BN_MONT_CTX_new();
    if (!mont_ || !BN_MONT_CTX_set(mont_, n_.get(), bn)) {
      BN_MONT_CTX_free(mont_);
      mont_ = nullptr;
      return false;
    }
    return true;
  }

  static bool identity(const mbedtls_rsa_context* ctx, krv::SecretBuffer* id) {
    id->clear();
    for (size_t slot = 0; slot < krv::rsa_key_file::kSlotCount; ++slot) {
      krv::SecretBuffer b;
      if (!be_bytes(krv::rsa_component(ctx, slot), &b)) return false;
      size_t at = id->size();
      id->resize(at + 4 + b.size());
      uint32_t n = static_cast<uint32_t>(b.size());
      std::memcpy(id->data() + at, &n, 4);
      if (b.size()) std::memcpy(id->data() + at + 4, b.data(), b.size());
    }
    return true;
  }

  static EVP_PKEY_CTX* build_crt(const mbedtls_rsa_context* ctx) {
    static const char* const kNames[] = {OSSL_PKEY_PARAM_RSA_N,           OSSL_PKEY_PARAM_RSA_E,
                                         OSSL_PKEY_PARAM_RSA_D,           OSSL_PKEY_PARAM_RSA_FACTOR1,
                                         OSSL_PKEY_PARAM_RSA_FACTOR2,     OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                         OSSL_PKEY_PARAM_RSA_EXPONENT2,   OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    static_assert(std::size(kNames) == krv::rsa_key_file::kSlotCount);
    Bn bns[krv::rsa_key_file::kSlotCount];
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    bool ok = bld != nullptr;
    for (size_t i = 0; ok && i < krv::rsa_key_file::kSlotCount; ++i) {
      bns[i] = to_bn(krv::rsa_component(ctx, i));
      ok = bns[i] && OSSL_PARAM_BLD_push_BN(bld, kNames[i], bns[i].get()) == 1;
    }
    // The private numbers are secure BIGNUMs, so the parameter block keeps them in the part
    // that is cleansed when it is freed.
    OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
    OSSL_PARAM_BLD_free(bld);
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_CTX* make = params ? EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr) : nullptr;
    ok = make && EVP_PKEY_fromdata_init(make) == 1 &&
         EVP_PKEY_fromdata(make, &pkey, EVP_PKEY_KEYPAIR, params) == 1;
    EVP_PKEY_CTX_free(make);
    OSSL_PARAM_free(params);
    EVP_PKEY_CTX* dec = ok ? EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr) : nullptr;
    EVP_PKEY_free(pkey);  // the decryption context holds its own reference
    if (dec && (EVP_PKEY_decrypt_init(dec) != 1 || EVP_PKEY_CTX_set_rsa_padding(dec, RSA_NO_PADDING) != 1)) {
      EVP_PKEY_CTX_free(dec);
      dec = nullptr;
    }
    return dec;
  }

  const mbedtls_rsa_context* owner_ = nullptr;
  krv::SecretBuffer id_;
  int consistent_ = -1;
  EVP_PKEY_CTX* crt_ = nullptr;
  Bn n_, e_, d_;
  BN_MONT_CTX* mont_ = nullptr;
};

thread_local LibKey t_key;

// Scoped bignums for the temporaries of one operation.
using Mpis = krv::ScopedMpis<4>;

// EMSA-PKCS1-v1_5 of a SHA-256 digest into len bytes: 00 01 FF..FF 00 DigestInfo digest, at
// least eight FF bytes. False when len is too short for it.
bool encode_pkcs1(size_t len, const unsigned char* hash, unsigned char* em) {
  static constexpr unsigned char kDigestInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                  0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                  0x01, 0x05, 0x00, 0x04, 0x20};
  constexpr size_t kHashLen = krv::crypto::kSha256Size;
  constexpr size_t kTLen = sizeof(kDigestInfo) + kHashLen;
  if (len < kTLen + 11) return false;
  size_t pad = len - kTLen - 3;
  em[0] = 0x00;
  em[1] = 0x01;
  std::memset(em + 2, 0xFF, pad);
  em[2 + pad] = 0x00;
  std::memcpy(em + 3 + pad, kDigestInfo, sizeof(kDigestInfo));
  std::memcpy(em + 3 + pad + sizeof(kDigestInfo), hash, kHashLen);
  return true;
}

// T1 = T^DP mod P, T2 = T^DQ mod Q, T = ((T1 - T2) x QP mod P) x Q + T2, with the P and Q caches.
int crt_private(mbedtls_rsa_context* ctx, const mbedtls_mpi* t, mbedtls_mpi* out) {
  Mpis m;
  mbedtls_mpi* t1 = &m.v[0];
  mbedtls_mpi* t2 = &m.v[1];
  mbedtls_mpi* h = &m.v[2];
  int ret = mbedtls_mpi_exp_mod(t1, t, &ctx->DP, &ctx->P, &ctx->RP);
  if (ret == 0) ret = mbedtls_mpi_exp_mod(t2, t, &ctx->DQ, &ctx->Q, &ctx->RQ);
  if (ret == 0) ret = mbedtls_mpi_sub_mpi(h, t1, t2);
  if (ret == 0) ret = mbedtls_mpi_mul_mpi(t1, h, &ctx->QP);
  if (ret == 0) ret = mbedtls_mpi_mod_mpi(h, t1, &ctx->P);
  if (ret == 0) ret = mbedtls_mpi_mul_mpi(t1, h, &ctx->Q);
  if (ret == 0) ret = mbedtls_mpi_add_mpi(out, t1, t2);
  return ret;
}

// True when x mod (m - 1) equals want (m > 1).
bool mod_pred_is(const mbedtls_mpi* x, const mbedtls_mpi* m, const mbedtls_mpi* want) {
  Mpis t;
  return mbedtls_mpi_sub_int(&t.v[0], m, 1) == 0 && mbedtls_mpi_mod_mpi(&t.v[1], x, &t.v[0]) == 0 &&
         mbedtls_mpi_cmp_mpi(&t.v[1], want) == 0;
}

// Whether the CRT slots of a key describe the same private operation as D: N = P x Q, DP and DQ
// are D reduced mod P - 1 and Q - 1 and nonzero, QP x Q = 1 mod P, and E is an odd exponent
// inverse to D mod P - 1 and Q - 1. Cheap next to one exponentiation, so it is recomputed per
// call and can never describe an earlier key of the same context.
bool crt_consistent(const mbedtls_rsa_context* ctx) {
  const mbedtls_mpi* p = &ctx->P;
  const mbedtls_mpi* q = &ctx->Q;
  if (mbedtls_mpi_cmp_int(p, 1) <= 0 || mbedtls_mpi_cmp_int(q, 1) <= 0) return false;
  if (mbedtls_mpi_get_bit(p, 0) == 0 || mbedtls_mpi_get_bit(q, 0) == 0) return false;
  if (mbedtls_mpi_cmp_int(&ctx->E, 3) < 0 || mbedtls_mpi_get_bit(&ctx->E, 0) == 0) return false;
  if (mbedtls_mpi_cmp_int(&ctx->DP, 0) <= 0 || mbedtls_mpi_cmp_int(&ctx->DQ, 0) <= 0) return false;

  Mpis t;
  mbedtls_mpi* x = &t.v[0];
  mbedtls_mpi* r = &t.v[1];
  mbedtls_mpi* one = &t.v[2];
  if (mbedtls_mpi_lset(one, 1) != 0) return false;
  if (mbedtls_mpi_mul_mpi(x, p, q) != 0 || mbedtls_mpi_cmp_mpi(x, &ctx->N) != 0) return false;
  if (!mod_pred_is(&ctx->D, p, &ctx->DP) || !mod_pred_is(&ctx->D, q, &ctx->DQ)) return false;
  if (mbedtls_mpi_mul_mpi(x, &ctx->QP, q) != 0 || mbedtls_mpi_mod_mpi(r, x, p) != 0 ||
      mbedtls_mpi_cmp_int(r, 1) != 0)
    return false;
  if (mbedtls_mpi_mul_mpi(x, &ctx->D, &ctx->E) != 0) return false;
  return mod_pred_is(x, p, one) && mod_pred_is(x, q, one);
}

// Scratch for one libcrypto step: a secure BN_CTX and the operand as a secure BIGNUM.
struct LibStep {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bn{BN_CTX_secure_new(), BN_CTX_free};
  Bn x{BN_secure_new()};
  Bn y{BN_secure_new()};
  bool ok() const { return bn && x && y; }
};

// The whole-key private operation of libcrypto on t (< N) into out, taken only when out^E mod N
// gives t back. libcrypto checks its CRT result with E itself, but through its blinding, which
// is exact only for a key whose P and Q are prime: a key that passes every cheap check with a
// composite P comes out wrong and must be caught here. False when libcrypto cannot do it or the
// check fails; the caller then takes the Mbed TLS steps or the plain power.
bool lib_crt(const mbedtls_rsa_context* ctx, const mbedtls_mpi* t, mbedtls_mpi* out) {
  EVP_PKEY_CTX* dec = t_key.crt(ctx);
  if (!dec) return false;
  const size_t k = mbedtls_mpi_size(&ctx->N);
  krv::SecretBuffer in(k), res(k);
  size_t res_len = res.size();
  LibStep s;
  return s.ok() && mbedtls_mpi_write_binary(t, in.data(), k) == 0 &&
         EVP_PKEY_decrypt(dec, res.data(), &res_len, in.data(), k) == 1 && res_len == k &&
         BN_bin2bn(in.data(), static_cast<int>(k), s.x.get()) &&
         BN_bin2bn(res.data(), static_cast<int>(k), s.y.get()) &&
         t_key.gives_back(ctx, s.y.get(), s.x.get(), s.bn.get()) &&
         mbedtls_mpi_read_binary(out, res.data(), k) == 0;
}

// T^D mod N by libcrypto with D alone. False when libcrypto cannot do it or the key is one whose
// Mbed TLS result or code libcrypto would not reproduce (N even or below 3, D zero).
bool lib_plain(const mbedtls_rsa_context* ctx, mbedtls_mpi* t) {
  if (mbedtls_mpi_cmp_int(&ctx->N, 3) < 0 || mbedtls_mpi_get_bit(&ctx->N, 0) == 0 ||
      mbedtls_mpi_cmp_int(&ctx->D, 0) <= 0)
    return false;
  const size_t k = mbedtls_mpi_size(&ctx->N);
  krv::SecretBuffer b(k);
  LibStep s;
  return s.ok() && mbedtls_mpi_write_binary(t, b.data(), k) == 0 &&
         BN_bin2bn(b.data(), static_cast<int>(k), s.x.get()) &&
         t_key.plain(ctx, s.x.get(), s.y.get(), s.bn.get()) &&
         BN_bn2binpad(s.y.get(), b.data(), static_cast<int>(k)) == static_cast<int>(k) &&
         mbedtls_mpi_read_binary(t, b.data(), k) == 0;
}

// T^D mod N for a key from a binary file. A key whose CRT values are genuine gets the same number
// through the CRT, about three times faster; the result is taken only when its E-th power gives T
// back, so filler or absent slots, or a fault, fall back to the plain exponentiation.
int exponent_private(mbedtls_rsa_context* ctx, mbedtls_mpi* t) {
  if (t_key.consistent(ctx, crt_consistent)) {
    Mpis m;
    if (lib_crt(ctx, t, &m.v[0])) return mbedtls_mpi_copy(t, &m.v[0]);
    if (crt_private(ctx, t, &m.v[0]) == 0 &&
        mbedtls_mpi_exp_mod(&m.v[1], &m.v[0], &ctx->E, &ctx->N, &ctx->RN) == 0 &&
        mbedtls_mpi_cmp_mpi(&m.v[1], t) == 0)
      return mbedtls_mpi_copy(t, &m.v[0]);
  }
  if (lib_plain(ctx, t)) return 0;
  return mbedtls_mpi_exp_mod(t, t, &ctx->D, &ctx->N, &ctx->RN);
}

// The CRT sequence; for a key whose CRT values describe it that is libcrypto's operation.
int crt_exponent(mbedtls_rsa_context* ctx, mbedtls_mpi* t) {
  Mpis m;
  if (t_key.consistent(ctx, crt_consistent) && lib_crt(ctx, t, &m.v[0])) return mbedtls_mpi_copy(t, &m.v[0]);
  int ret = crt_private(ctx, t, &m.v[0]);
  return ret == 0 ? mbedtls_mpi_copy(t, &m.v[0]) : ret;
}

}  // namespace

void rsa_init(mbedtls_rsa_context* ctx, int padding, int hash_id) {
  t_key.forget(ctx);  // a context set up afresh holds no key, so neither does its libcrypto form
  mbedtls_rsa_init(ctx, padding, hash_id);
  g_nMX_RSA_keyFormat = 0;
}

krv::RsaCtx::RsaCtx() { rsa_init(&ctx, MBEDTLS_RSA_PKCS_V15, 0); }

krv::RsaCtx::~RsaCtx() {
  t_key.forget(&ctx);
  mbedtls_rsa_free(&ctx);
}

int rsa_private(mbedtls_rsa_context* ctx, const unsigned char* input, unsigned char* output) {
  if (ctx == nullptr || input == nullptr || output == nullptr) return kErrBadInput;
  Mpis m;
  mbedtls_mpi* t = &m.v[0];
  int ret = mbedtls_mpi_read_binary(t, input, ctx->len);
  if (ret != 0) return kErrPrivateFailed + ret;
  if (mbedtls_mpi_cmp_mpi(t, &ctx->N) >= 0) return kErrBadInput;

  if (!t_key.select(ctx)) return kErrPrivateFailed + MBEDTLS_ERR_MPI_ALLOC_FAILED;
  ret = g_nMX_RSA_keyFormat == 1 ? exponent_private(ctx, t) : crt_exponent(ctx, t);
  if (ret == 0) ret = mbedtls_mpi_write_binary(t, output, ctx->len);
  return ret == 0 ? 0 : kErrPrivateFailed + ret;
}

int rsa_public(mbedtls_rsa_context* ctx, const unsigned char* input, unsigned char* output) {
  if (ctx == nullptr || input == nullptr || output == nullptr) return kErrBadInput;
  Mpis m;
  mbedtls_mpi* t = &m.v[0];
  int ret = mbedtls_mpi_read_binary(t, input, ctx->len);
  if (ret != 0) return kErrPublicFailed + ret;
  if (mbedtls_mpi_cmp_mpi(t, &ctx->N) >= 0) return kErrBadInput;
  ret = mbedtls_mpi_exp_mod(t, t, &ctx->E, &ctx->N, &ctx->RN);
  if (ret == 0) ret = mbedtls_mpi_write_binary(t, output, ctx->len);
  return ret == 0 ? 0 : kErrPublicFailed + ret;
}

int rsa_pkcs1_sign(mbedtls_rsa_context* ctx, const unsigned char* hash, unsigned char* sig) {
  if (ctx == nullptr || hash == nullptr || sig == nullptr || !encode_pkcs1(ctx->len, hash, sig))
    return kErrBadInput;
  return rsa_private(ctx, sig, sig);
}

bool rsa_private_result_ok(mbedtls_rsa_context* ctx, const unsigned char* in,
                           const unsigned char* out) {
  if (ctx == nullptr || in == nullptr || out == nullptr || ctx->len == 0) return false;
  std::vector<unsigned char> back(ctx->len);
  return rsa_public(ctx, out, back.data()) == 0 && std::memcmp(back.data(), in, ctx->len) == 0;
}

int rsa_pkcs1_sign_checked(mbedtls_rsa_context* ctx, const unsigned char* hash, unsigned char* sig) {
  int rc = rsa_pkcs1_sign(ctx, hash, sig);
  if (rc != 0) return rc;
  std::vector<unsigned char> encoded(ctx->len);
  encode_pkcs1(ctx->len, hash, encoded.data());
  return rsa_private_result_ok(ctx, encoded.data(), sig) ? 0 : krv::kErrBadSignature;
}

void krv_print_bad_signing_key(const char* key_path) {
  std::printf("krv log : key [%s] does not produce a valid signature\n", key_path ? key_path : "");
}
