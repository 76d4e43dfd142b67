// The device-side RSA verifier: PKCS#1 v1.5 SHA-256 signatures checked the
// way the device's boot code checks them, from a BootRsaKey alone, with
// Montgomery arithmetic on 32-bit words. No big-number library, no heap, no
// state: everything works on the key, the caller's blocks and scratch.
//
// Numbers are nwords u32 words, least significant word first (the layout of
// the key's n and rr). Blocks are 4 * nwords bytes holding a number most
// significant byte first, as PKCS#1 signatures and raw RSA blocks are stored.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t QEV_MIN_RSA_MAX_WORDS = 128;
// Bytes of a BootRsaKey as it is stored (key data values, image records).
inline constexpr size_t QEV_MIN_RSA_KEY_BYTES = 1036;
// Scratch that rsa_verify and mod_pow_F4 need: 3 * nwords words; this many
// serve every key.
inline constexpr size_t QEV_MIN_RSA_SCRATCH_WORDS = 3 * QEV_MIN_RSA_MAX_WORDS;

// The public key in the device's layout (1036 bytes, words little-endian
// where stored). Only the words below nwords of n and rr are read.
struct BootRsaKey {
    uint32_t n[QEV_MIN_RSA_MAX_WORDS];   // N; words from nwords on are 0
    uint32_t e;                          // public exponent, read as signed 32-bit
    uint32_t rr[QEV_MIN_RSA_MAX_WORDS];  // R^2 mod N, R = 2^(32 * nwords)
    uint32_t n0inv;                      // -N^-1 mod 2^32
    uint32_t nwords;                     // 32, 64 or 128
};
static_assert(sizeof(BootRsaKey) == QEV_MIN_RSA_KEY_BYTES);

// Fills key from the 1036 stored bytes (every word little-endian).
void boot_rsa_key_read(const uint8_t* bytes, BootRsaKey* key);

// True when the key is fit for the arithmetic: nwords 32, 64 or 128, N odd,
// n0inv * N = -1 mod 2^32, and 2 <= e <= 2^31 - 1. rr is not checked: a
// wrong rr gives a wrong answer, never an unbounded run. rsa_verify and
// mod_pow_F4 check this first and do no arithmetic on a key that fails it.
bool boot_rsa_key_ok(const BootRsaKey* key);

// 1 when signature (4 * nwords bytes, read only) is a valid PKCS#1 v1.5
// SHA-256 signature of the 32-byte digest under key; 0 otherwise (a key that
// fails boot_rsa_key_ok, a padding or a digest that does not match; the
// caller cannot tell these apart). scratch: 3 * nwords words, nothing kept
// in it between calls. A signature at or above N is reduced modulo N first,
// as the device does.
int rsa_verify(const BootRsaKey* key, const uint8_t* signature, const uint8_t* digest, uint32_t* scratch);

// The block (4 * nwords bytes, changed in place) becomes block^e mod N, same
// length, with the key's own exponent e (not a fixed 65537). The block is
// left unchanged when the key fails boot_rsa_key_ok. scratch: 3 * nwords words.
void mod_pow_F4(const BootRsaKey* key, uint8_t* block, uint32_t* scratch);

// 0 when the first n bytes of block are the PKCS#1 v1.5 SHA-256 padding
// (0x00, 0x01, n - 22 bytes 0xFF, then sha256_tail), 1 otherwise; with
// n = block length - 32 the whole encoding but its digest. Every byte before
// the DigestInfo prefix is examined. An n below 22 answers 1.
int check_padding(const uint8_t* block, int n);

// The arithmetic steps. They need a key with nwords 1 to 128 (boot_rsa_key_ok
// keys), and give meaningful results only when n0inv matches N.
//
// c = a * b * R^-1 (mod N), below 2^(32 * nwords), not necessarily below N;
// c must be another array than a and b.
void mont_mul(const BootRsaKey* key, uint32_t* c, const uint32_t* a, const uint32_t* b);
// One Montgomery multiply-accumulate step: c = (c + a * b + d * N) / 2^32
// with d chosen to make the division exact, N subtracted once when the sum
// does not fit nwords words.
void mont_mul_add(const BootRsaKey* key, uint32_t* c, uint32_t a, const uint32_t* b);
// 1 when a >= N, 0 when a < N.
int ge_mod(const BootRsaKey* key, const uint32_t* a);
// a = a - N modulo 2^(32 * nwords).
void sub_mod(const BootRsaKey* key, uint32_t* a);

// A zero byte and the 19-byte DER prefix of the SHA-256 DigestInfo: the 20
// bytes that precede the digest in the EMSA-PKCS1-v1_5 encoding.
extern const uint8_t sha256_tail[20];

// Plain heap allocation with a signed 32-bit byte count (null for a negative
// count or when no memory is left) and its release. The cryptographic
// library of this build has no memory hooks, so nothing is routed through
// them.
void* boot_malloc(int32_t size);
void boot_free(void* memory);
