#include "crypto.h"

#include <climits>
#include <cstring>
#include <mbedtls/platform_util.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

void qev_wipe(void* p, size_t n) {
    if (p && n) mbedtls_platform_zeroize(p, n);
}

namespace {

// The library is set up without its configuration file: the tool's only
// setting beyond the command line is its own, and SHA-256 and AES need none.
bool library_ready() {
    static const bool ready = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
    return ready;
}

}  // namespace

qev_sha256::qev_sha256() : c(library_ready() ? EVP_MD_CTX_new() : nullptr) {}
qev_sha256::~qev_sha256() { EVP_MD_CTX_free(c); }

bool qev_sha256_start(qev_sha256& h) { return h.c && EVP_DigestInit_ex(h.c, EVP_sha256(), nullptr) == 1; }

bool qev_sha256_update(qev_sha256& h, const void* p, size_t n) {
    return n == 0 || (h.c && EVP_DigestUpdate(h.c, p, n) == 1);
}

bool qev_sha256_finish(qev_sha256& h, uint8_t out[QEV_SHA256_SIZE]) {
    unsigned int len = 0;
    return h.c && EVP_DigestFinal_ex(h.c, out, &len) == 1 && len == QEV_SHA256_SIZE;
}

bool qev_sha256_of(const void* p, size_t n, uint8_t out[QEV_SHA256_SIZE]) {
    qev_sha256 h;
    return qev_sha256_start(h) && qev_sha256_update(h, p, n) && qev_sha256_finish(h, out);
}

qev_aes_cbc::qev_aes_cbc() : c(library_ready() ? EVP_CIPHER_CTX_new() : nullptr) {}
// Freeing the context clears its key schedule and IV.
qev_aes_cbc::~qev_aes_cbc() { EVP_CIPHER_CTX_free(c); }

bool qev_aes_cbc_start(qev_aes_cbc& a, const uint8_t* key, const uint8_t* iv, bool encrypt) {
    if (!a.c || !key) return false;
    static const uint8_t ZERO_IV[QEV_AES_IV_SIZE] = {};
    if (EVP_CipherInit_ex(a.c, EVP_aes_256_cbc(), nullptr, key, iv ? iv : ZERO_IV, encrypt ? 1 : 0) != 1) return false;
    // Whole blocks only: no padding is added or taken off.
    return EVP_CIPHER_CTX_set_padding(a.c, 0) == 1;
}

bool qev_aes_cbc_update(qev_aes_cbc& a, const uint8_t* in, uint8_t* out, size_t n) {
    if (!a.c || n % QEV_AES_BLOCK != 0) return false;
    // The library takes int lengths: large buffers go in pieces.
    constexpr size_t MAX_PIECE = static_cast<size_t>(INT_MAX) / QEV_AES_BLOCK * QEV_AES_BLOCK;
    while (n > 0) {
        const size_t piece = n > MAX_PIECE ? MAX_PIECE : n;
        int got = 0;
        if (EVP_CipherUpdate(a.c, out, &got, in, static_cast<int>(piece)) != 1 || static_cast<size_t>(got) != piece)
            return false;
        in += piece;
        out += piece;
        n -= piece;
    }
    return true;
}

bool qev_aes256_cbc(const uint8_t* key, const uint8_t* iv, bool encrypt, uint8_t* buf, size_t n) {
    qev_aes_cbc a;
    return qev_aes_cbc_start(a, key, iv, encrypt) && qev_aes_cbc_update(a, buf, buf, n);
}
