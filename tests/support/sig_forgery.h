// Forged boot-loader images for the checker's tests, made the way an attacker without the root
// private keys would make them: from an outside key's own keymax package and signed files, the
// genuine bytes that a careless checker reads, and the package's AES key (which an attacker may
// know: every upgrade block gives it away).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace krv::test {

using Bytes = std::vector<uint8_t>;

// The tool's command lines that make the forgers' material in the current directory from fresh
// 1024-bit keys: X, an outside key in a keymax package of its own ("x.k1a", "x.pkg"); Y, a second
// user key signed into a second keymax package by the fixture root keys root1..root4 with
// `root_signer` ("y.k1a", "y.pkg"). Both packages carry the fixture AES key user1.aes, as the
// genuine packages of the tests do.
std::vector<std::vector<std::string>> forger_key_commands(const std::string& root_signer);

// AES-256-CBC in place from a zero IV with the first 32 bytes of `key`, one chain.
void aes_zero_iv(const Bytes& key, std::span<uint8_t> data, bool encrypt);

// `outside` is a signed BL2 or BL30 file whose chain a 1024-bit outside key X signed (X in both
// matrices of its keymax package). Its first block is rebuilt and signed again with X so that
// its payload offset names X's matrix pair, moved into the room of the signature area behind X's
// 128-byte signature, while the genuine pair of `genuine` (a file of the same form) stands at
// file offset 0x738, where the writers put the package's matrices. Everything behind the first
// block, X's BL2 or BL30 block with X's key at 0xb70, is left as it is.
Bytes forge_outside_key_chain(const Bytes& outside, const Bytes& genuine, const std::string& x_key);

// Signs the v3 FIP header of `image` again with the key file `key` (signature in its last
// key-length bytes over [0x10, 0x4000 - length)). With `aes_key` the header is stored encrypted
// with it: it is decrypted first and encrypted again.
void resign_fip_header_v3(Bytes& image, const std::string& key, const Bytes& aes_key = {});

// The plain v3 FIP header of `image` (decrypted with `aes_key` when given).
Bytes plain_fip_header_v3(const Bytes& image, const Bytes& aes_key = {});

// A DDR firmware file as the vendor delivers it: its digest, the "@DFM" entry head with `kind`
// ("KRV0", "eaea" or anything else) and `payload_len` pseudo-random payload bytes.
Bytes ddr_fw_file(const char* kind, size_t payload_len, uint32_t seed);

}  // namespace krv::test
