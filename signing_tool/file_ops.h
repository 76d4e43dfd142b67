// File primitives: digests, in-place AES, ranged copies, fills and the hex dump.
#pragma once

#include <cstdint>
#include <cstdio>

// Codes of the primitives.
enum : int {
    QEV_SHA2_PMB_FAIL = 1039,
    QEV_SHA2_NO_STREAM = 5871,
    QEV_SHA2_LENGTH = 5891,
    QEV_AES_NO_STREAM = 1180,
    QEV_AES_LENGTH = 1200,
    QEV_COPY_ARGS = 1283,
    QEV_COPY_SHORT = 1291,
    QEV_APPEND_OPEN = 1337,
    QEV_PAD_NO_STREAM = 1374,
    QEV_BOOM_NO_PATH = 1429,
    QEV_BOOM_MISSING = 1438,
    QEV_BOOM_OPEN = 1443,
    QEV_BOOM_LARGER = 1455,
    QEV_DUP_SOURCE = 5934,
    QEV_DUP_OPEN = 5951,
};

// Largest size, offset or length the file formats can express.
inline constexpr int64_t QEV_FILE_LIMIT = 0x7FFFFFFF;

// SHA-256 of `length` bytes from the stream's position (0 = to the end);
// the position is restored.
int qev_file_sha2(FILE* f, uint8_t* digest, int64_t length);
// SHA-256 of a whole file.
int qev_file_sha2_pmb(const char* path, uint8_t* digest);
// AES-256-CBC of `length` bytes from the position, in place; key_iv is the
// 48-byte key and IV (left unchanged); mode non-zero encrypts.
int qev_file_aes(FILE* f, int64_t length, const uint8_t* key_iv, int mode);
// Copies `count` bytes from src's position to dst's position.
int qev_file_copy(FILE* src, FILE* dst, int64_t count);
// Appends the whole of src behind the end of dst.
int qev_file_append(const char* src, const char* dst);
// Writes `count` fill bytes at the end of the stream.
int qev_file_pad(FILE* f, int64_t count, int fill);
// Grows the file to `size` bytes with fill bytes.
int qev_file_boom(const char* path, int64_t size, int fill);
// Creates or truncates dst as a byte-for-byte copy of src.
int qev_file_duplicate(const char* src, const char* dst, int64_t* size_out);
// Hex dump: "%02X" per byte, a line break after every sixteenth, else a blank.
void qev_u8_printf(const uint8_t* p, size_t n);
