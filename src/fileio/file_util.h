// File services shared by the signing and encryption steps: span copies between open files,
// appending, padding and growing files, byte-exact duplicates and SHA-256 digests of file spans.
//
// Sizes, lengths and offsets are signed 32-bit ints (files stay below 2 GiB). A service handed an
// open FILE* works from that file's current position and never closes it; the path services
// open and close their own files. None prints anything. The codes are those of krv::file_code
// below, named at each service.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

#include "fileio/crypto.h"

// The codes the file services return, each named once.
namespace krv::file_code {
// krv_file_copy, krv_file_copy_sha2: a file absent, len <= 0, or no copy buffer.
inline constexpr int kCopyNoFile = 1829;
// krv_file_copy, krv_file_copy_sha2: fewer than len bytes left in the source.
inline constexpr int kCopyShort = 1837;
// krv_file_append: a file missing, the source of 2 GiB or more, or an open failed.
inline constexpr int kAppendFailed = 1883;
// krv_file_pad: no file, n < 0, or the file cannot seek to its end.
inline constexpr int kPadBad = 1920;
// krv_file_boom: no path given.
inline constexpr int kBoomNoPath = 1975;
// krv_file_boom: the file is missing.
inline constexpr int kBoomMissing = 1984;
// krv_file_boom: the file cannot be opened for update or its end found.
inline constexpr int kBoomCannotOpen = 1989;
// krv_file_boom: the size asked for is below the file's size.
inline constexpr int kBoomShrinks = 2001;
// krv_file_sha2: file or digest absent, the file cannot seek, or the digest failed;
// krv_file_copy_sha2: the digest failed.
inline constexpr int kDigestFailed = 7026;
// krv_file_sha2, krv_file_sha2_pqt: the span is not a multiple of 16, len < 0, or no buffer.
inline constexpr int kSpanMisfit = 7046;
// krv_file_sha2: the requested span runs past the end of the file (or the file ended early).
inline constexpr int kSpanPastEnd = 7051;
// krv_file_duplicate: source path absent, source missing or of 2 GiB or more.
inline constexpr int kDuplicateMissing = 7089;
// krv_file_duplicate: a file cannot be opened or the source cannot be read.
inline constexpr int kDuplicateCannotOpen = 7106;
// krv_file_fetch: source path absent or source missing.
inline constexpr int kFetchMissing = 7149;
// krv_file_fetch: the offset is not below the source's size (or below 0).
inline constexpr int kFetchOffset = 7163;
// krv_file_fetch: the destination is the source, a file cannot be opened or read.
inline constexpr int kFetchCannotOpen = 7168;
// krv_file_sha2_pqt: path or digest absent, file missing, unreadable or of 2 GiB or more.
inline constexpr int kShaPqtFailed = 1229;
// Any file service: writing to a file, flushing or closing it failed (disk full, I/O error).
inline constexpr int kWriteFailed = 7193;
}  // namespace krv::file_code

// Copies len bytes from src's position to dst's position; afterwards both stand just past the
// copied bytes. kCopyNoFile: a file absent or len <= 0; kCopyShort: fewer than len bytes left in
// src (src is then at its end and nothing was written).
int krv_file_copy(FILE* src, FILE* dst, int len);

// krv_file_copy that also feeds every copied byte to `sha`: a span digested and copied in one
// pass. The same codes, and kDigestFailed when the digest fails.
int krv_file_copy_sha2(FILE* src, FILE* dst, int len, krv::crypto::Sha256& sha);

// Appends the whole file at src_path to the end of the existing file at dst_path. kAppendFailed: a
// file missing or an open failed; else the result of krv_file_copy (kCopyNoFile for an empty
// source).
int krv_file_append(const char* src_path, const char* dst_path);

// Writes n copies of fill at the end of f (seeking there first, whatever the position); the
// position is the new end afterwards. kPadBad: f absent or n < 0.
int krv_file_pad(FILE* f, int n, uint8_t fill);

// Grows the file at path to exactly size bytes by appending fill. kBoomNoPath: path absent;
// kBoomMissing: file missing; kBoomCannotOpen: cannot be opened for update; kBoomShrinks: size
// below the current size.
int krv_file_boom(const char* path, int size, uint8_t fill);

// Writes a byte-exact copy of src_path to dst_path and stores the source's size in *size when size
// is not null. kDuplicateMissing: source path absent or file missing; kDuplicateCannotOpen: a file
// cannot be opened.
int krv_file_duplicate(const char* src_path, const char* dst_path, int* size = nullptr);

// SHA-256 of len bytes from f's position (of everything to the end when len is 0) into digest[32];
// the position is unchanged afterwards, also on failure. kDigestFailed: f or digest absent, or the
// digest failed; kSpanMisfit: span not a multiple of 16 or len < 0; kSpanPastEnd: len larger than
// the bytes left.
int krv_file_sha2(FILE* f, uint8_t* digest, int len);

// SHA-256 of the whole file at path into digest[32]. kShaPqtFailed: path or digest absent, file
// missing or unreadable; kSpanMisfit: size not a multiple of 16.
int krv_file_sha2_pqt(const char* path, uint8_t* digest);

// dst[len - 1 - i] = src[i]; returns len, or 0 when len <= 0.
int krv_revert_copy(uint8_t* dst, const uint8_t* src, int len);

// argv[2] = output, argv[3] and argv[4] = inputs appended in that order (an input that cannot be
// opened is skipped). -1 unless argc is 5 and the output can be created.
int krv_combine_two_files(int argc, char** argv);

// Copies src_path from offset to its end into dst_path. kFetchMissing: source path absent or file
// missing; kFetchOffset: offset not below the source size (or below 0); kFetchCannotOpen: a file
// cannot be opened.
int krv_file_fetch(const char* src_path, const char* dst_path, int offset);

namespace krv {
// Bytes between the stream's position and its end, the position stored in *pos and kept; -1 when
// the stream cannot seek.
off_t rest_of(FILE* f, off_t* pos);
}  // namespace krv
