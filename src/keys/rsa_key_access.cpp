// The key accessors of keys/rsa_key.h: the one place outside the loaders and the operations
// that reads the library's RSA context.
#include "keys/rsa_key.h"

namespace krv {

size_t rsa_len(const mbedtls_rsa_context* ctx) { return ctx ? mbedtls_rsa_get_len(ctx) : 0; }

void rsa_fit_len_to_modulus(mbedtls_rsa_context* ctx) { ctx->len = (mbedtls_mpi_bitlen(&ctx->N) + 7) / 8; }

size_t rsa_modulus_bits(const mbedtls_rsa_context* ctx) { return mbedtls_mpi_bitlen(&ctx->N); }

bool rsa_exponent_is(const mbedtls_rsa_context* ctx, uint32_t e) {
  return mbedtls_mpi_cmp_int(&ctx->E, static_cast<mbedtls_mpi_sint>(e)) == 0;
}

bool rsa_modulus_le(const mbedtls_rsa_context* ctx, std::span<uint8_t> out) {
  return mbedtls_mpi_write_binary_le(&ctx->N, out.data(), out.size()) == 0;
}

bool rsa_exponent_le(const mbedtls_rsa_context* ctx, std::span<uint8_t> out) {
  return mbedtls_mpi_write_binary_le(&ctx->E, out.data(), out.size()) == 0;
}

bool rsa_private_key_holds(const mbedtls_rsa_context* ctx) { return mbedtls_rsa_check_privkey(ctx) == 0; }

}  // namespace krv
