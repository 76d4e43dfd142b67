// The tool's bulk cryptography in one place: SHA-256 (streaming and one
// shot), AES-256-CBC over a caller's buffer, and the wiping of secrets.
// SHA-256 and AES run on OpenSSL's libcrypto, which uses the CPU's SHA and
// AES instructions where there are any; no other source includes its
// headers. Big numbers, RSA and the random generators stay on mbed TLS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mbedtls/bignum.h>
#include <vector>

struct evp_md_ctx_st;
struct evp_cipher_ctx_st;

inline constexpr size_t QEV_SHA256_SIZE = 32;
inline constexpr size_t QEV_AES_KEY_SIZE = 32;
inline constexpr size_t QEV_AES_IV_SIZE = 16;
inline constexpr size_t QEV_AES_BLOCK = 16;

// Clears memory that held a secret; the compiler cannot drop it.
void qev_wipe(void* p, size_t n);

// n raised to a multiple of m (m > 0).
inline constexpr uint64_t qev_round_up(uint64_t n, uint64_t m) { return (n + m - 1) / m * m; }

// A streaming SHA-256, released on destruction.
struct qev_sha256 {
    evp_md_ctx_st* c = nullptr;
    qev_sha256();
    ~qev_sha256();
    qev_sha256(const qev_sha256&) = delete;
    qev_sha256& operator=(const qev_sha256&) = delete;
};
bool qev_sha256_start(qev_sha256& h);
bool qev_sha256_update(qev_sha256& h, const void* p, size_t n);
bool qev_sha256_finish(qev_sha256& h, uint8_t out[QEV_SHA256_SIZE]);
// SHA-256 of one buffer.
bool qev_sha256_of(const void* p, size_t n, uint8_t out[QEV_SHA256_SIZE]);

// An AES-256-CBC chain: a key schedule and the running IV, both wiped on
// destruction. The IV advances with every piece, so pieces fed in order are
// one CBC pass.
struct qev_aes_cbc {
    evp_cipher_ctx_st* c = nullptr;
    qev_aes_cbc();
    ~qev_aes_cbc();
    qev_aes_cbc(const qev_aes_cbc&) = delete;
    qev_aes_cbc& operator=(const qev_aes_cbc&) = delete;
};
// Sets up the chain from a 32-byte key and a 16-byte IV (null: zero IV).
bool qev_aes_cbc_start(qev_aes_cbc& a, const uint8_t* key, const uint8_t* iv, bool encrypt);
// n bytes (a multiple of 16) from in to out; in may equal out.
bool qev_aes_cbc_update(qev_aes_cbc& a, const uint8_t* in, uint8_t* out, size_t n);
// One whole pass over a buffer in place.
bool qev_aes256_cbc(const uint8_t* key, const uint8_t* iv, bool encrypt, uint8_t* buf, size_t n);

// A big number of the cryptographic library, released on destruction.
struct qev_mpi {
    mbedtls_mpi v;
    qev_mpi() { mbedtls_mpi_init(&v); }
    ~qev_mpi() { mbedtls_mpi_free(&v); }
    qev_mpi(const qev_mpi&) = delete;
    qev_mpi& operator=(const qev_mpi&) = delete;
};

// A heap buffer for secret bytes (private key numbers, AES keys, key text):
// zero-filled when made, wiped when it goes.
struct qev_secret_bytes {
    std::vector<uint8_t> b;
    qev_secret_bytes() = default;
    explicit qev_secret_bytes(size_t n) : b(n, 0) {}
    qev_secret_bytes(const qev_secret_bytes&) = delete;
    qev_secret_bytes& operator=(const qev_secret_bytes&) = delete;
    ~qev_secret_bytes() { qev_wipe(b.data(), b.size()); }
    uint8_t* data() { return b.data(); }
    const uint8_t* data() const { return b.data(); }
    size_t size() const { return b.size(); }
};

// A growing text or byte buffer (std::string, std::vector) that holds
// secrets: its room is reserved up front so that it never moves (a move
// would leave a copy behind), and all of the room is wiped when it goes.
template <class C>
struct qev_secret_room {
    C v;
    explicit qev_secret_room(size_t room) { v.reserve(room); }
    qev_secret_room(const qev_secret_room&) = delete;
    qev_secret_room& operator=(const qev_secret_room&) = delete;
    ~qev_secret_room() {
        v.resize(v.capacity());
        qev_wipe(v.data(), v.size());
    }
};
