#include "crypto.h"

#include <cstring>
#include <mbedtls/platform_util.h>

void qev_wipe(void* p, size_t n) {
    if (p && n) mbedtls_platform_zeroize(p, n);
}

qev_sha256::qev_sha256() { mbedtls_sha256_init(&c); }
qev_sha256::~qev_sha256() { mbedtls_sha256_free(&c); }

bool qev_sha256_start(qev_sha256& h) { return mbedtls_sha256_starts_ret(&h.c, 0) == 0; }

bool qev_sha256_update(qev_sha256& h, const void* p, size_t n) {
    return n == 0 || mbedtls_sha256_update_ret(&h.c, static_cast<const unsigned char*>(p), n) == 0;
}

bool qev_sha256_finish(qev_sha256& h, uint8_t out[QEV_SHA256_SIZE]) { return mbedtls_sha256_finish_ret(&h.c, out) == 0; }

bool qev_sha256_of(const void* p, size_t n, uint8_t out[QEV_SHA256_SIZE]) {
    return mbedtls_sha256_ret(static_cast<const unsigned char*>(p), n, out, 0) == 0;
}

qev_aes_cbc::qev_aes_cbc() { mbedtls_aes_init(&c); }
qev_aes_cbc::~qev_aes_cbc() {
    mbedtls_aes_free(&c);
    qev_wipe(iv, sizeof iv);
}

bool qev_aes_cbc_start(qev_aes_cbc& a, const uint8_t* key, const uint8_t* iv, bool encrypt) {
    if (!key) return false;
    a.encrypt = encrypt;
    if (iv)
        memcpy(a.iv, iv, sizeof a.iv);
    else
        memset(a.iv, 0, sizeof a.iv);
    return (encrypt ? mbedtls_aes_setkey_enc(&a.c, key, 256) : mbedtls_aes_setkey_dec(&a.c, key, 256)) == 0;
}

bool qev_aes_cbc_update(qev_aes_cbc& a, const uint8_t* in, uint8_t* out, size_t n) {
    if (n % QEV_AES_BLOCK != 0) return false;
    if (n == 0) return true;
    return mbedtls_aes_crypt_cbc(&a.c, a.encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, n, a.iv, in, out) == 0;
}

bool qev_aes256_cbc(const uint8_t* key, const uint8_t* iv, bool encrypt, uint8_t* buf, size_t n) {
    qev_aes_cbc a;
    return qev_aes_cbc_start(a, key, iv, encrypt) && qev_aes_cbc_update(a, buf, buf, n);
}
