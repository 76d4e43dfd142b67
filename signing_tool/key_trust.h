// The trust checks a signer runs before it signs: the keymax it embeds or
// takes from a key package must be sound, and must list the key that the
// signed output carries.
#pragma once

#include <cstddef>
#include <cstdint>

// What the checks answer besides 0.
enum : int {
    QEV_TRUST_KEYMAX = 1,      // the keymax fails its check (layout, tables, signature)
    QEV_TRUST_NOT_LISTED = 2,  // the user table does not list the key
};

// 0 when the 2264 bytes are a sound signed Keymax whose user table lists the
// key of the 1036-byte BootRsaKey (by its version-3 hash).
int qev_keymax_lists(const uint8_t* keymax, const uint8_t* boot_key);

// What qev_read_package_keymax found.
enum qev_package_read : int {
    QEV_NOT_A_PACKAGE = 0,  // another size, or no file to open: a bare key file
    QEV_PACKAGE = 1,        // a KeyPackage; its signed Keymax was read
    QEV_PACKAGE_UNREADABLE = 2,
};
// Reads the signed Keymax (bytes 4680 to 6943) of a key file that is a
// 6976-byte KeyPackage.
qev_package_read qev_read_package_keymax(const char* path, uint8_t* keymax);
