// The tool's own RSA operations: context set-up with the key-format flag, the raw private and
// public operations and PKCS#1 v1.5 signing over them.
#include <cstdio>
#include <cstring>
#include <vector>

#include "keys/rsa_key.h"

int g_nMX_RSA_keyFormat = 0;

namespace {

constexpr int kErrBadInput = -0x4080;
constexpr int kErrPublicFailed = -0x4280;
constexpr int kErrPrivateFailed = -0x4300;

// Scoped bignums for the temporaries of one operation.
struct Mpis {
  mbedtls_mpi v[4];
  Mpis() {
    for (auto& x : v) mbedtls_mpi_init(&x);
  }
  ~Mpis() {
    for (auto& x : v) mbedtls_mpi_free(&x);
  }
  Mpis(const Mpis&) = delete;
  Mpis& operator=(const Mpis&) = delete;
};

// EMSA-PKCS1-v1_5 of a SHA-256 digest into len bytes: 00 01 FF..FF 00 DigestInfo digest, at
// least eight FF bytes. False when len is too short for it.
bool encode_pkcs1(size_t len, const unsigned char* hash, unsigned char* em) {
  static constexpr unsigned char kDigestInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                  0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                  0x01, 0x05, 0x00, 0x04, 0x20};
  constexpr size_t kHashLen = 32;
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

// T^D mod N for a key from a binary file. A key whose CRT slots are genuine gets the same number
// through the CRT, about three times faster; the result is taken only when its E-th power gives T
// back, so filler or absent slots, or a fault, fall back to the plain exponentiation.
int exponent_private(mbedtls_rsa_context* ctx, mbedtls_mpi* t) {
  if (crt_consistent(ctx)) {
    Mpis m;
    if (crt_private(ctx, t, &m.v[0]) == 0 &&
        mbedtls_mpi_exp_mod(&m.v[1], &m.v[0], &ctx->E, &ctx->N, &ctx->RN) == 0 &&
        mbedtls_mpi_cmp_mpi(&m.v[1], t) == 0)
      return mbedtls_mpi_copy(t, &m.v[0]);
  }
  return mbedtls_mpi_exp_mod(t, t, &ctx->D, &ctx->N, &ctx->RN);
}

}  // namespace

void rsa_init(mbedtls_rsa_context* ctx, int padding, int hash_id) {
  mbedtls_rsa_init(ctx, padding, hash_id);
  g_nMX_RSA_keyFormat = 0;
}

krv::RsaCtx::RsaCtx() { rsa_init(&ctx, MBEDTLS_RSA_PKCS_V15, 0); }

int rsa_private(mbedtls_rsa_context* ctx, const unsigned char* input, unsigned char* output) {
  if (ctx == nullptr || input == nullptr || output == nullptr) return kErrBadInput;
  Mpis m;
  mbedtls_mpi* t = &m.v[0];
  int ret = mbedtls_mpi_read_binary(t, input, ctx->len);
  if (ret != 0) return kErrPrivateFailed + ret;
  if (mbedtls_mpi_cmp_mpi(t, &ctx->N) >= 0) return kErrBadInput;

  if (g_nMX_RSA_keyFormat == 1) {
    ret = exponent_private(ctx, t);
  } else {
    ret = crt_private(ctx, t, &m.v[1]);
    if (ret == 0) ret = mbedtls_mpi_copy(t, &m.v[1]);
  }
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
  return rsa_private_result_ok(ctx, encoded.data(), sig) ? 0 : MBEDTLS_ERR_RSA_VERIFY_FAILED;
}

void krv_print_bad_signing_key(const char* key_path) {
  std::printf("krv log : key [%s] does not produce a valid signature\n", key_path ? key_path : "");
}
