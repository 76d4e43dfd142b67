#include "random_source.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

uint8_t qev_rand_byte() { return static_cast<uint8_t>(rand() & 0xFF); }

void qev_rand_fill(uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = qev_rand_byte();
}

void qev_time_number_text(uint8_t* out, size_t count, int number_width) {
    time_t now = time(nullptr);
    struct tm t {};
    if (!localtime_r(&now, &t)) memset(&t, 0, sizeof t);
    // Room for every field at its widest, so nothing is cut but by count.
    char text[80] = {};
    snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%0*d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec, number_width, rand());
    memcpy(out, text, count < sizeof text ? count : sizeof text);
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
