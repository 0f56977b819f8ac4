// File services shared by the signing and encryption steps: span copies between open files,
// appending, padding and growing files, byte-exact duplicates and SHA-256 digests of file spans.
//
// Sizes, lengths and offsets are signed 32-bit ints (files stay below 2 GiB). A service handed an
// open FILE* works from that file's current position and never closes it; the path services
// open and close their own files. None prints anything.
#pragma once

#include <cstdint>
#include <cstdio>

#include "fileio/crypto.h"

// Codes the file services return beside the fixed ones listed at each service.
namespace krv::file_code {
// krv_file_sha2: the requested span runs past the end of the file (or the file ended early).
inline constexpr int kSpanPastEnd = 7051;
// Any file service: writing to a file, flushing or closing it failed (disk full, I/O error).
inline constexpr int kWriteFailed = 7193;
}  // namespace krv::file_code

// Copies len bytes from src's position to dst's position; afterwards both stand just past the
// copied bytes. 1829: a file absent or len <= 0; 1837: fewer than len bytes left in src (src is
// then at its end and nothing was written).
int krv_file_copy(FILE* src, FILE* dst, int len);

// krv_file_copy that also feeds every copied byte to `sha`: a span digested and copied in one
// pass. The same codes, and 7026 when the digest fails.
int krv_file_copy_sha2(FILE* src, FILE* dst, int len, krv::crypto::Sha256& sha);

// Appends the whole file at src_path to the end of the existing file at dst_path.
// 1883: a file missing or an open failed; else the result of krv_file_copy (1829 for an empty
// source).
int krv_file_append(const char* src_path, const char* dst_path);

// Writes n copies of fill at the end of f (seeking there first, whatever the position); the
// position is the new end afterwards. 1920: f absent or n < 0.
int krv_file_pad(FILE* f, int n, uint8_t fill);

// Grows the file at path to exactly size bytes by appending fill.
// 1975: path absent; 1984: file missing; 1989: cannot be opened for update; 2001: size below the
// current size.
int krv_file_boom(const char* path, int size, uint8_t fill);

// Writes a byte-exact copy of src_path to dst_path and stores the source's size in *size when
// size is not null. 7089: source path absent or file missing; 7106: a file cannot be opened.
int krv_file_duplicate(const char* src_path, const char* dst_path, int* size = nullptr);

// SHA-256 of len bytes from f's position (of everything to the end when len is 0) into
// digest[32]; the position is unchanged afterwards, also on failure.
// 7026: f or digest absent, or the digest failed; 7046: span not a multiple of 16 or len < 0;
// krv::file_code::kSpanPastEnd: len larger than the bytes left.
int krv_file_sha2(FILE* f, uint8_t* digest, int len);

// SHA-256 of the whole file at path into digest[32].
// 1229: path or digest absent, file missing or unreadable; 7046: size not a multiple of 16.
int krv_file_sha2_pqt(const char* path, uint8_t* digest);

// dst[len - 1 - i] = src[i]; returns len, or 0 when len <= 0.
int krv_revert_copy(uint8_t* dst, const uint8_t* src, int len);

// argv[2] = output, argv[3] and argv[4] = inputs appended in that order (an input that cannot be
// opened is skipped). -1 unless argc is 5 and the output can be created.
int krv_combine_two_files(int argc, char** argv);

// Copies src_path from offset to its end into dst_path.
// 7149: source path absent or file missing; 7163: offset not below the source size (or below 0);
// 7168: a file cannot be opened.
int krv_file_fetch(const char* src_path, const char* dst_path, int offset);
