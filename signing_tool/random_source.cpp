#include "random_source.h"

#include <cstdlib>
#include <cstring>

uint8_t qev_rand_byte() { return static_cast<uint8_t>(rand() & 0xFF); }

void qev_rand_fill(uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = qev_rand_byte();
}

qev_drbg::qev_drbg() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&ctr);
}

qev_drbg::~qev_drbg() {
    mbedtls_ctr_drbg_free(&ctr);
    mbedtls_entropy_free(&entropy);
}

int qev_drbg_seed(qev_drbg& d, const char* personalisation) {
    const unsigned char* pers = reinterpret_cast<const unsigned char*>(personalisation);
    return mbedtls_ctr_drbg_seed(&d.ctr, mbedtls_entropy_func, &d.entropy, pers,
                                 personalisation ? strlen(personalisation) : 0);
}

int qev_drbg_fill(qev_drbg& d, uint8_t* out, size_t n) {
    // The generator hands out at most MBEDTLS_CTR_DRBG_MAX_REQUEST bytes a call.
    while (n > 0) {
        size_t piece = n > MBEDTLS_CTR_DRBG_MAX_REQUEST ? MBEDTLS_CTR_DRBG_MAX_REQUEST : n;
        int rc = mbedtls_ctr_drbg_random(&d.ctr, out, piece);
        if (rc != 0) return rc;
        out += piece;
        n -= piece;
    }
    return 0;
}
