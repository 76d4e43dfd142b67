// The LZ4 block of a whole file behind its 128-byte Lz4BlockHeader: the one
// builder that every writer of LZ4 bodies calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Codes of the LZ4 block builder and of the in-place compression of a file.
enum : int {
    QEV_LZ4_READ = 6190,         // the source cannot be opened or read
    QEV_LZ4_TOO_LARGE = 6191,    // the source is larger than LZ4 compresses
    QEV_LZ4_MEMORY = 6192,       // no memory for the source or the block
    QEV_LZ4_COMPRESS = 6193,     // the compressor answers no block
    QEV_LZ4_TEMP_CREATE = 6194,  // the "%s.lz4" temporary cannot be created as this run's own
    QEV_LZ4_TEMP_WRITE = 6195,   // the header and block cannot be written to it
};

inline constexpr size_t QEV_LZ4_HEADER_SIZE = 128;

// Lz4BlockHeader fields.
inline constexpr size_t QEV_LZ4_MAGIC_AT = 0;
inline constexpr size_t QEV_LZ4_HEADER_SIZE_AT = 6;
inline constexpr size_t QEV_LZ4_PLAIN_SIZE_AT = 8;
inline constexpr size_t QEV_LZ4_BLOCK_SIZE_AT = 12;
inline constexpr size_t QEV_LZ4_SOURCE_DIGEST_AT = 16;
inline constexpr size_t QEV_LZ4_TIME_AT = 48;
inline constexpr size_t QEV_LZ4_RANDOM_AT = 80;
inline constexpr size_t QEV_LZ4_MAGIC2_AT = 92;
inline constexpr size_t QEV_LZ4_HEADER_DIGEST_AT = 96;
inline constexpr uint32_t QEV_LZ4_MAGIC = 0x43345A4C;  // "LZ4C"

// A finished header and its block. The block buffer holds `capacity` bytes,
// zero behind `length`, and at least `length` raised to a multiple of 16.
struct qev_lz4_block {
    uint8_t header[QEV_LZ4_HEADER_SIZE] = {};
    std::unique_ptr<uint8_t[]> data;
    size_t capacity = 0;
    uint32_t length = 0;
};

// Builds the header and the LZ4 block (high compression, level 12) of the
// whole file at path; 0 or one of the codes above.
int qev_lz4_block_make(const char* path, qev_lz4_block& block);

// Replaces the file at path by its header and block: writes them to the
// exclusive temporary "%s.lz4" of name_base (null: of path itself; a step
// that compresses its own temporary names it after the final name),
// duplicates that over path in place and removes it. Answers the builder's,
// the temporary's or the duplicate's code; a "%s.lz4" name beyond the limit
// fails before anything is read.
int qev_lz4_compress_file(const char* path, const char* name_base = nullptr);
// True when the "%s.lz4" temporary of base is an acceptable name (else the
// refusal is printed), so that a caller can check it before it starts.
bool qev_lz4_temp_name_ok(const char* base);
