// The password digest chain shared by mkpsd and password_generator.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t QEV_PASSWORD_MIN = 4;
inline constexpr size_t QEV_PASSWORD_MAX = 16;
inline constexpr size_t QEV_SALT_SIZE = 4;
inline constexpr size_t QEV_PASSWORD_PATTERN_SIZE = 32;

// 32 rounds of SHA-224 over a 48-byte buffer (previous digest, password,
// salt, zero fill); the pattern is the last digest followed by the salt.
// The password holds 4 to 16 bytes.
void qev_password_pattern(const uint8_t* password, size_t length, const uint8_t salt[QEV_SALT_SIZE],
                          uint8_t pattern[QEV_PASSWORD_PATTERN_SIZE]);
