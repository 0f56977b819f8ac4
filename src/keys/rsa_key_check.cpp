// Key checks: the round-trip self-test and the size checks by mode. Sizes are limb counts (the
// limbs a number holds, as the loaders sized it), compared with the key length in bytes.
#include <cstring>

#include "fileio/random.h"
#include "keys/rsa_key.h"

namespace {

constexpr size_t kTestSize = 512;

size_t limb_bytes(const mbedtls_mpi& x) { return x.n * sizeof(mbedtls_mpi_uint); }

}  // namespace

using namespace krv;

int krv_rsa_key_verify(mbedtls_rsa_context* ctx) {
  if (ctx == nullptr) return kErrVerifyModulus;
  const size_t len = ctx->len;
  if (limb_bytes(ctx->N) != len) return kErrVerifyModulus;
  if (ctx->E.n != 1) return kErrVerifyExponent;
  if (limb_bytes(ctx->D) != len) return kErrVerifyPrivate;
  // Whole key-length blocks must tile the test buffer (1024-, 2048- and 4096-bit keys do).
  if (len == 0 || kTestSize % len != 0) return kErrVerifyRoundTrip;

  unsigned char plain[kTestSize];
  unsigned char priv[kTestSize] = {};
  unsigned char back[kTestSize] = {};
  // A zero first byte in every block keeps each block below N.
  for (size_t i = 0; i < kTestSize; ++i)
    plain[i] = i % len == 0 ? 0 : filler_byte();
  for (size_t off = 0; off < kTestSize; off += len) rsa_private(ctx, plain + off, priv + off);
  for (size_t off = 0; off < kTestSize; off += len) rsa_public(ctx, priv + off, back + off);
  return std::memcmp(plain, back, kTestSize) == 0 ? 0 : kErrVerifyRoundTrip;
}

int krv_rsa_key_check(mbedtls_rsa_context* ctx, int mode) {
  if (ctx == nullptr) return kErrCheckKey;
  const size_t len = ctx->len;
  switch (mode) {
    case 0: {
      if (limb_bytes(ctx->N) != len) return kErrCheckModulus;
      if (ctx->E.n != 1) return kErrCheckExponent;
      if (limb_bytes(ctx->D) != len) return kErrCheckPrivate;
      int ret = krv_rsa_key_verify(ctx);
      if (ret != 0) return ret;
      // A binary key file's CRT slots are not used by the private operation.
      if (g_nMX_RSA_keyFormat != 0) return 0;
      const size_t half = len / 2;
      if (limb_bytes(ctx->P) != half) return kErrCheckP;
      if (limb_bytes(ctx->Q) != half) return kErrCheckQ;
      if (limb_bytes(ctx->DP) != half) return kErrCheckDP;
      if (limb_bytes(ctx->DQ) != half) return kErrCheckDQ;
      if (limb_bytes(ctx->QP) != half) return kErrCheckQP;
      return 0;
    }
    case 1:
      if (limb_bytes(ctx->N) != len) return kErrCheckKey;
      if (ctx->E.n != 1) return kErrCheckPublicExp;
      return 0;
    case 2:
      if (limb_bytes(ctx->N) != len) return kErrCheckKey;
      if (limb_bytes(ctx->D) != len) return kErrCheckPrivateExp;
      return 0;
    default:
      return 0;
  }
}
