// Key checks: the round-trip self-test and the size checks by mode. Sizes are limb counts (the
// limbs a number holds, as the loaders sized it), compared with the key length in bytes.
#include <cstdlib>
#include <cstring>

#include "keys/rsa_key.h"

namespace {

constexpr size_t kTestSize = 512;

size_t limb_bytes(const mbedtls_mpi& x) { return x.n * sizeof(mbedtls_mpi_uint); }

}  // namespace

int krv_rsa_key_verify(mbedtls_rsa_context* ctx) {
  if (ctx == nullptr) return 1054;
  const size_t len = ctx->len;
  if (limb_bytes(ctx->N) != len) return 1054;
  if (ctx->E.n != 1) return 1061;
  if (limb_bytes(ctx->D) != len) return 1065;
  // Whole key-length blocks must tile the test buffer (1024-, 2048- and 4096-bit keys do).
  if (len == 0 || kTestSize % len != 0) return 1087;

  unsigned char plain[kTestSize];
  unsigned char priv[kTestSize] = {};
  unsigned char back[kTestSize] = {};
  // A zero first byte in every block keeps each block below N.
  for (size_t i = 0; i < kTestSize; ++i)
    plain[i] = i % len == 0 ? 0 : static_cast<unsigned char>(std::rand());
  for (size_t off = 0; off < kTestSize; off += len) rsa_private(ctx, plain + off, priv + off);
  for (size_t off = 0; off < kTestSize; off += len) rsa_public(ctx, priv + off, back + off);
  return std::memcmp(plain, back, kTestSize) == 0 ? 0 : 1087;
}

int krv_rsa_key_check(mbedtls_rsa_context* ctx, int mode) {
  if (ctx == nullptr) return 1101;
  const size_t len = ctx->len;
  switch (mode) {
    case 0: {
      if (limb_bytes(ctx->N) != len) return 1118;
      if (ctx->E.n != 1) return 1122;
      if (limb_bytes(ctx->D) != len) return 1126;
      int ret = krv_rsa_key_verify(ctx);
      if (ret != 0) return ret;
      // A binary key file's CRT slots are not used by the private operation.
      if (g_nMX_RSA_keyFormat != 0) return 0;
      const size_t half = len / 2;
      if (limb_bytes(ctx->P) != half) return 1138;
      if (limb_bytes(ctx->Q) != half) return 1142;
      if (limb_bytes(ctx->DP) != half) return 1146;
      if (limb_bytes(ctx->DQ) != half) return 1150;
      if (limb_bytes(ctx->QP) != half) return 1154;
      return 0;
    }
    case 1:
      if (limb_bytes(ctx->N) != len) return 1101;
      if (ctx->E.n != 1) return 1165;
      return 0;
    case 2:
      if (limb_bytes(ctx->N) != len) return 1101;
      if (limb_bytes(ctx->D) != len) return 1177;
      return 0;
    default:
      return 0;
  }
}
