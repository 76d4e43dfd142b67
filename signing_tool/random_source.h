// The tool's two random sources: the C library's generator (seeded with the
// time at start-up) for filler, nonces and names, and the CTR_DRBG over the
// entropy pool for key material.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

// Low byte of the next value of the C library's generator.
uint8_t qev_rand_byte();
// Fills n bytes, one draw each, in order.
void qev_rand_fill(uint8_t* out, size_t n);

// The first count characters (no terminating zero) of the local date and
// time as fourteen digits followed by a value of the C library's generator
// printed with at least number_width digits: the time texts of key entries
// and secure image headers.
void qev_time_number_text(uint8_t* out, size_t count, int number_width);

// Entropy pool and CTR_DRBG, freed on destruction.
struct qev_drbg {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context ctr;
    qev_drbg();
    ~qev_drbg();
    qev_drbg(const qev_drbg&) = delete;
    qev_drbg& operator=(const qev_drbg&) = delete;
};

// Seeds the generator from the entropy pool with a personalisation text;
// answers the library's code (0 on success).
int qev_drbg_seed(qev_drbg& d, const char* personalisation);
// Draws n bytes; answers the library's code.
int qev_drbg_fill(qev_drbg& d, uint8_t* out, size_t n);
