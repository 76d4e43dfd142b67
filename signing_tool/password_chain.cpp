#include "password_chain.h"

#include <cstring>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

namespace {
constexpr size_t CHAIN_SIZE = 48;
constexpr size_t DIGEST_SIZE = 28;
constexpr int ROUNDS = 32;
}  // namespace

void qev_password_pattern(const uint8_t* password, size_t length, const uint8_t salt[QEV_SALT_SIZE],
                          uint8_t pattern[QEV_PASSWORD_PATTERN_SIZE]) {
    if (length > QEV_PASSWORD_MAX) length = QEV_PASSWORD_MAX;
    uint8_t chain[CHAIN_SIZE] = {};
    uint8_t result[QEV_PASSWORD_PATTERN_SIZE] = {};
    memcpy(chain + DIGEST_SIZE, password, length);
    memcpy(chain + DIGEST_SIZE + length, salt, QEV_SALT_SIZE);
    memcpy(result + DIGEST_SIZE, salt, QEV_SALT_SIZE);
    for (int i = 0; i < ROUNDS; ++i) {
        memcpy(chain, result, DIGEST_SIZE);
        uint8_t digest[32];
        // SHA-224 writes 28 bytes into the 32-byte output.
        mbedtls_sha256_ret(chain, CHAIN_SIZE, digest, 1);
        memcpy(result, digest, DIGEST_SIZE);
    }
    memcpy(pattern, result, sizeof result);
    mbedtls_platform_zeroize(chain, sizeof chain);
}
