// The key files and key material files as the loaders tell them apart: the
// record layout of binary key files, the sizes that name each form, the key
// lengths that sign, and the one reader of AES keys from key files.
#pragma once

#include "crypto.h"
#include "file_util.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// KeyNumberRecord: a 544-byte magnitude (least significant byte first), a
// u32 word count and 4 further bytes.
inline constexpr size_t QEV_KEY_RECORD = 552;
inline constexpr size_t QEV_KEY_MAGNITUDE = 544;
inline constexpr size_t QEV_KEY_RECORD_COUNT_AT = 544;
// KeyFileTrailer, and the whole BinaryKeyFile of eight records.
inline constexpr size_t QEV_KEY_TRAILER = 264;
inline constexpr size_t QEV_BINARY_KEY_FILE = 8 * QEV_KEY_RECORD + QEV_KEY_TRAILER;  // 4680
// The three-record forms (N, E, D).
inline constexpr size_t QEV_KEY_FILE_1920 = 1920;
inline constexpr size_t QEV_KEY_FILE_1696 = 1696;
// Sizes of the key material files.
inline constexpr size_t QEV_AES_KEY_FILE_SIZE = 32;
inline constexpr size_t QEV_SIGNED_KEYMAX_FILE_SIZE = 2264;
inline constexpr size_t QEV_KEY_PACKAGE_SIZE = 6976;
// Largest file any key loader reads: a PEM-style or text key file of the
// largest key fits well within it.
inline constexpr size_t QEV_KEY_FILE_MAX = 16384;

// Key lengths (bytes of N) that sign and whose chunks tile 512-byte blocks.
inline constexpr bool qev_signing_length(size_t k) { return k == 128 || k == 256 || k == 512; }

// Which files an AES key may come from: a 32-byte AES key file or a
// KeyPackage (its last 32 bytes), or any key file of 32 bytes or more (the
// last 32 bytes of the signing key file of a stage signer).
enum qev_aes_key_source : int { QEV_AES_FROM_KEY_OR_PACKAGE, QEV_AES_FROM_ANY_KEY_FILE };
// What the reader answers besides 0; callers answer their own codes.
enum : int { QEV_AES_READ_OPEN = 1, QEV_AES_READ_SIZE = 2 };
// Reads the 32-byte AES key from the file's last 32 bytes.
int qev_read_aes_key(const char* path, uint8_t key[32], qev_aes_key_source source);

// Opens a key file for reading without a stream buffer: its bytes land only
// in the reader's own (wiped) buffers, never in one of the C library's.
inline qev_stream qev_open_key_file(const char* path) {
    qev_stream f = qev_open(path, "rb");
    if (f && setvbuf(f.f, nullptr, _IONBF, 0) != 0) return qev_stream{};
    return f;
}

// Streams that carry key material in clear write through a buffer of the
// caller's instead of one of the C library's, so that it can be wiped once
// the stream is closed: the buffer must outlive the stream. Call before the
// first write; false when the stream refuses it.
inline constexpr size_t QEV_KEY_STREAM_BUFFER = 8192;
inline bool qev_key_stream_buffer(FILE* f, qev_secret_bytes& buffer) {
    if (!f) return false;
    if (buffer.size() == 0) buffer.b.assign(QEV_KEY_STREAM_BUFFER, 0);
    return setvbuf(f, reinterpret_cast<char*>(buffer.data()), _IOFBF, buffer.size()) == 0;
}
