// The device-side RSA verifier: 32-bit Montgomery arithmetic on a BootRsaKey.
#include "min_rsa/min_rsa.h"

#include "bytes.h"
#include "key_data.h"

#include <cstdlib>
#include <cstring>

// The stored layout and the struct must agree field for field.
static_assert(offsetof(BootRsaKey, e) == QEV_BRK_E_AT);
static_assert(offsetof(BootRsaKey, rr) == QEV_BRK_RR_AT);
static_assert(offsetof(BootRsaKey, n0inv) == QEV_BRK_N0INV_AT);
static_assert(offsetof(BootRsaKey, nwords) == QEV_BRK_WORDS_AT);
static_assert(QEV_MIN_RSA_KEY_BYTES == QEV_BOOT_RSA_KEY_SIZE);

const uint8_t sha256_tail[20] = {0x00, 0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48,
                                 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

namespace {

// The block length of the largest key: rsa_verify's work block.
constexpr size_t WORK_BLOCK = 4 * QEV_MIN_RSA_MAX_WORDS;

uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           static_cast<uint32_t>(p[3]);
}

void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

void boot_rsa_key_read(const uint8_t* bytes, BootRsaKey* key) {
    if (!bytes || !key) return;
    for (size_t i = 0; i < QEV_MIN_RSA_MAX_WORDS; ++i) {
        key->n[i] = qev_get_u32(bytes + 4 * i);
        key->rr[i] = qev_get_u32(bytes + QEV_BRK_RR_AT + 4 * i);
    }
    key->e = qev_get_u32(bytes + QEV_BRK_E_AT);
    key->n0inv = qev_get_u32(bytes + QEV_BRK_N0INV_AT);
    key->nwords = qev_get_u32(bytes + QEV_BRK_WORDS_AT);
}

bool boot_rsa_key_ok(const BootRsaKey* key) {
    if (!key) return false;
    if (key->nwords != 32 && key->nwords != 64 && key->nwords != 128) return false;
    // n0inv = -N^-1 mod 2^32 exactly when N * n0inv + 1 = 0 mod 2^32, which
    // only an odd N allows. Without it the Montgomery steps do not divide
    // exactly and the final reduction of mod_pow_F4 is no longer bounded.
    if (static_cast<uint32_t>(key->n[0] * key->n0inv + 1) != 0) return false;
    // Read as signed: below 2 (and any value with the top bit set) the
    // square-and-multiply does not compute block^e.
    return static_cast<int32_t>(key->e) >= 2;
}

void sub_mod(const BootRsaKey* key, uint32_t* a) {
    int64_t borrow = 0;
    for (uint32_t i = 0; i < key->nwords; ++i) {
        const int64_t t = static_cast<int64_t>(a[i]) - static_cast<int64_t>(key->n[i]) + borrow;
        a[i] = static_cast<uint32_t>(t);
        borrow = t >> 32;  // 0 or -1
    }
}

int ge_mod(const BootRsaKey* key, const uint32_t* a) {
    for (uint32_t i = key->nwords; i-- > 0;) {
        if (a[i] < key->n[i]) return 0;
        if (a[i] > key->n[i]) return 1;
    }
    return 1;
}

void mont_mul_add(const BootRsaKey* key, uint32_t* c, uint32_t a, const uint32_t* b) {
    const uint32_t nw = key->nwords;
    uint64_t A = static_cast<uint64_t>(a) * b[0] + c[0];
    const uint32_t d = static_cast<uint32_t>(A) * key->n0inv;
    uint64_t B = static_cast<uint64_t>(d) * key->n[0] + static_cast<uint32_t>(A);  // low word 0
    for (uint32_t i = 1; i < nw; ++i) {
        A = (A >> 32) + static_cast<uint64_t>(a) * b[i] + c[i];
        B = (B >> 32) + static_cast<uint64_t>(d) * key->n[i] + static_cast<uint32_t>(A);
        c[i - 1] = static_cast<uint32_t>(B);
    }
    A = (A >> 32) + (B >> 32);
    c[nw - 1] = static_cast<uint32_t>(A);
    if (A >> 32) sub_mod(key, c);
}

void mont_mul(const BootRsaKey* key, uint32_t* c, const uint32_t* a, const uint32_t* b) {
    memset(c, 0, 4 * static_cast<size_t>(key->nwords));
    for (uint32_t i = 0; i < key->nwords; ++i) mont_mul_add(key, c, a[i], b);
}

void mod_pow_F4(const BootRsaKey* key, uint8_t* block, uint32_t* scratch) {
    if (!block || !scratch || !boot_rsa_key_ok(key)) return;
    const uint32_t nw = key->nwords;
    uint32_t* a = scratch;
    uint32_t* t1 = a + nw;
    uint32_t* t2 = t1 + nw;

    for (uint32_t i = 0; i < nw; ++i) a[i] = be32(block + 4 * (nw - 1 - i));

    const int32_t e = static_cast<int32_t>(key->e);
    int bits = 0;
    for (int32_t x = e; x > 0; x >>= 1) ++bits;  // 2 to 31

    // Left-to-right square and multiply in Montgomery form; t2 holds the
    // base a * R mod N throughout.
    mont_mul(key, t2, a, key->rr);
    uint32_t* x = t2;
    uint32_t* y = t1;
    for (int j = bits - 2; j >= 0; --j) {
        mont_mul(key, y, x, x);
        if (x == t2) x = a;  // first round: the input words are no longer needed
        if ((e >> j) & 1) {
            mont_mul(key, x, y, t2);
        } else {
            uint32_t* s = x;
            x = y;
            y = s;
        }
    }

    // Out of Montgomery form: a product with 1 stays at most N when n0inv
    // matches N, so this loop subtracts N at most once.
    memset(t2, 0, 4 * static_cast<size_t>(nw));
    t2[0] = 1;
    mont_mul(key, y, x, t2);
    while (ge_mod(key, y)) sub_mod(key, y);

    for (uint32_t i = 0; i < nw; ++i) put_be32(block + 4 * i, y[nw - 1 - i]);
}

int check_padding(const uint8_t* block, int n) {
    // The shortest encoding is 0x00, 0x01 and the 20 bytes of sha256_tail.
    if (!block || n < 22) return 1;
    unsigned v = block[0] | (block[1] ^ 0x01u);
    for (int i = 2; i <= n - 21; ++i) v |= static_cast<uint8_t>(~block[i]);
    const bool tail_differs = memcmp(block + n - 20, sha256_tail, sizeof sha256_tail) != 0;
    return v == 0 && !tail_differs ? 0 : 1;
}

int rsa_verify(const BootRsaKey* key, const uint8_t* signature, const uint8_t* digest, uint32_t* scratch) {
    if (!signature || !digest || !scratch || !boot_rsa_key_ok(key)) return 0;
    const size_t len = 4 * static_cast<size_t>(key->nwords);
    uint8_t work[WORK_BLOCK];
    memcpy(work, signature, len);
    mod_pow_F4(key, work, scratch);
    if (check_padding(work, static_cast<int>(len) - 32) != 0) return 0;
    if (memcmp(work + len - 32, digest, 32) != 0) return 0;
    return 1;
}

void* boot_malloc(int32_t size) {
    if (size < 0) return nullptr;
    return malloc(static_cast<size_t>(size));
}

void boot_free(void* memory) { free(memory); }
