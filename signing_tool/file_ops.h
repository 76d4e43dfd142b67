// File primitives: digests, in-place AES, ranged copies, fills and the hex dump.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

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

// The block in which the file steps move data: large enough that system
// calls cost nothing beside the bytes, small enough that memory stays a few
// MiB whatever the file's size.
inline constexpr size_t QEV_FILE_BLOCK = 1024 * 1024;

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
// One pass over a stretch of a file: `count` bytes of src from src_at (src
// may be -1 when count is 0), then `fill` zero bytes, go through one block
// buffer in order, each block handed to step (which may change it in place;
// every block but the last holds QEV_FILE_BLOCK bytes) and, when dst is not
// -1, written to dst from dst_at on. Descriptors are read and written at
// explicit offsets, so their file positions stay as they were (flush a
// stream first, and seek it before using it again). The buffer is wiped
// when it goes. A failure tells where it happened when `fault` is given:
// the offset within the pass (0 to count + fill) at which a read or a write
// came short, or -1 when step refused a block.
struct qev_pass_fault {
    int64_t at = -1;
    bool in_write = false;
};
using qev_block_step = std::function<bool(uint8_t* block, size_t n)>;
bool qev_file_pass(int src, int64_t src_at, int64_t count, int64_t fill, int dst, int64_t dst_at,
                   const qev_block_step& step, qev_pass_fault* fault = nullptr);
// Copies count bytes between descriptors at explicit offsets (in the kernel
// where the file system can, else through one block buffer); the file
// positions stay as they were. False when the source ends early or a write
// fails.
bool qev_copy_range(int src, int64_t src_at, int dst, int64_t dst_at, int64_t count);
// 1 when the n bytes at `at` are all zero, 0 when one is not, -1 when they
// cannot be read.
int qev_file_zeros(int fd, int64_t at, int64_t n);
// Reads exactly n bytes at `at`; false on an error or a short file.
bool qev_pread_all(int fd, void* p, size_t n, int64_t at);
// Writes exactly n bytes at `at`; false on an error or a short write, with
// the count that was written in `put` when given.
bool qev_pwrite_all(int fd, const void* p, size_t n, int64_t at, size_t* put = nullptr);

// Hex dump: "%02X" per byte, a line break after every sixteenth, else a blank.
void qev_u8_printf(const uint8_t* p, size_t n);
