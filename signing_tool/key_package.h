// Key packages: the user key, the signed Keymax and the AES key in one
// 6976-byte file, written by keybnd3 and keybnd and checked before use.
#pragma once

#include "key_file.h"

#include <cstddef>

// KeyPackage: the user BinaryKeyFile, the signed Keymax, the AES-256 key.
inline constexpr size_t QEV_PACKAGE_USER_KEY_SIZE = QEV_BINARY_KEY_FILE;
inline constexpr size_t QEV_PACKAGE_KEYMAX_AT = QEV_BINARY_KEY_FILE;
inline constexpr size_t QEV_PACKAGE_AES_AT = QEV_KEY_PACKAGE_SIZE - QEV_AES_KEY_FILE_SIZE;
inline constexpr size_t QEV_PACKAGE_SIZE = QEV_KEY_PACKAGE_SIZE;

enum : int {
    // keybnd3 and keybnd
    QEV_KEYBND_INPUT = 5363,
    QEV_KEYBND_FAIL = 5391,
    // qev_key_blob_check
    QEV_BLOB_MISSING = 8986,
    QEV_BLOB_OPEN = 8998,
    QEV_BLOB_V2 = 9038,
    QEV_BLOB_NOT_LISTED = 9052,
};

// 0 when the package's user key is listed (version-3 hash) in the user table
// of its keymax; 9038 when it is listed by the version-2 hash; else a code.
int qev_key_blob_check(const char* path);
