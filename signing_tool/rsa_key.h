// The RSA key loader, the tool's own private- and public-key steps, the
// PKCS#1 v1.5 signature built on them, and the two key checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mbedtls/bignum.h>
#include <mbedtls/rsa.h>

// 1 when the most recent key load read a binary key file and no RSA context
// was initialised since: rsa_private then computes with D alone instead of
// the CRT. Cleared by rsa_init and at the start of every load of a named
// file, set by the loader for a binary file size; nothing else writes it.
extern int g_nRZ_RSA_keyFormat;

// Places of the eight numbers, in key file order.
enum qev_rsa_number : int { QEV_RSA_N, QEV_RSA_E, QEV_RSA_D, QEV_RSA_P, QEV_RSA_Q, QEV_RSA_DP, QEV_RSA_DQ, QEV_RSA_QP };
inline constexpr int QEV_RSA_NUMBERS = 8;
inline constexpr const char* QEV_RSA_NUMBER_NAMES[QEV_RSA_NUMBERS] = {"N", "E", "D", "P", "Q", "DP", "DQ", "QP"};

// An RSA key as the tool uses it: the library's context plus the width of
// every number as it was loaded (64-bit words; 0 for a number nothing set).
// The library context holds a mutex: it is never copied, and it is freed on
// destruction once rsa_init has initialised it.
struct qev_rsa_context {
    mbedtls_rsa_context rsa{};
    int width[QEV_RSA_NUMBERS] = {};
    bool initialised = false;

    qev_rsa_context() = default;
    qev_rsa_context(const qev_rsa_context&) = delete;
    qev_rsa_context& operator=(const qev_rsa_context&) = delete;
    ~qev_rsa_context();
};

// The number at a place (QEV_RSA_N ... QEV_RSA_QP) of an initialised context.
mbedtls_mpi* qev_rsa_mpi(qev_rsa_context* ctx, int number);
// Sets the key length from N's bit length.
void qev_rsa_set_length(qev_rsa_context* ctx);

// Initialises (or re-initialises, freeing the old state) the context: every
// number zero, widths 0, key length 0, caches empty; clears the flag.
void rsa_init(qev_rsa_context* ctx, int padding, int hash_id);

// Loads a key file of any form, told apart by its size: 1696 or 1920 bytes
// (N, E, D), 4680 (BinaryKeyFile) or 6976 (KeyPackage, its user key), any
// other size a text key file. 0, -1 (no path, cannot open, a word count
// outside the bytes read), -2 (text: file ends early) or -8 (text: a line
// of 1248 characters or more).
int qev_vq_load_rsa_key_file(qev_rsa_context* ctx, const char* path);

// The number becomes the b bytes read least significant byte first.
int mpi_read_binary_x(mbedtls_mpi* X, const uint8_t* buf, size_t b);
// Width in 64-bit words of a number read from b bytes (at least 1).
inline int qev_rsa_width_of_bytes(size_t b) { return b == 0 ? 1 : static_cast<int>((b + 7) / 8); }

// Raw private-key transform of one key-length block, big-endian (in may
// equal out): with the flag set in^D mod N, else the CRT. -16512 when the
// input is not below N; -17152 plus the big-number code on other failures.
// The output is written only on success.
int rsa_private(qev_rsa_context* ctx, const uint8_t* in, uint8_t* out);
// Raw public-key transform in^E mod N of one key-length block (in may equal
// out). -16512 when the input is not below N; -17024 plus the big-number
// code on other failures.
int rsa_public(qev_rsa_context* ctx, const uint8_t* in, uint8_t* out);

// PKCS#1 v1.5 signature (EMSA-PKCS1-v1_5, SHA-256) of a 32-byte digest,
// key-length bytes, through rsa_private.
int rsa_pkcs1_sign(qev_rsa_context* ctx, const uint8_t digest[32], uint8_t* sig);

// What the checked private-key steps answer when the result, undone with
// the public key, is not what went in (a damaged D, N or E, or a fault):
// callers fail with a code of their own.
inline constexpr int QEV_RSA_MISMATCH = 1;

// rsa_private, then the result raised to E under the same context and
// compared with the input; QEV_RSA_MISMATCH when they differ (out then holds
// nothing of use). The key-format flag is left as it is, so chunk after
// chunk runs on one loaded key.
int qev_rsa_private_checked(qev_rsa_context* ctx, const uint8_t* in, uint8_t* out);
// rsa_pkcs1_sign, then the signature verified under the context's own N and
// E; QEV_RSA_MISMATCH when it does not verify.
int qev_rsa_sign_checked(qev_rsa_context* ctx, const uint8_t digest[32], uint8_t* sig);
// The EMSA-PKCS1-v1_5 encoding (SHA-256) of a digest in k bytes; false when
// k is too short for it.
bool qev_pkcs1_encode(const uint8_t digest[32], uint8_t* em, size_t k);
// True when sig (k bytes, the byte length of N) is the PKCS#1 v1.5 SHA-256
// signature of digest under N and E.
bool qev_pkcs1_verify(const mbedtls_mpi* N, const mbedtls_mpi* E, const uint8_t digest[32], const uint8_t* sig,
                      size_t k);

// Key verification codes.
enum : int {
    QEV_VERIFY_N = 864,
    QEV_VERIFY_E = 871,
    QEV_VERIFY_D = 875,
    QEV_VERIFY_ROUND_TRIP = 897,
};
// Full private-key check codes.
enum : int {
    QEV_CHECK_NO_CONTEXT = 911,
    QEV_CHECK_N = 928,
    QEV_CHECK_E = 932,
    QEV_CHECK_D = 936,
    QEV_CHECK_P = 948,
    QEV_CHECK_Q = 952,
    QEV_CHECK_DP = 956,
    QEV_CHECK_DQ = 960,
    QEV_CHECK_QP = 964,
};

// Sizes of N, E and D, then a private-then-public round trip over 512 bytes.
int qev_rsa_key_verify(qev_rsa_context* ctx);
// The full private-key check (mode 0): sizes, verification, and for keys
// not from binary files the sizes of the CRT values.
int qev_rsa_key_check(qev_rsa_context* ctx, int mode);
