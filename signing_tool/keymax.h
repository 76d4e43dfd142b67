// Keymax tables: the root and user KeymaxTables of hash-form key entries, the
// root-key hash over them, and the checks that a key file is one of the keys
// a keymax lists.
#pragma once

#include "key_file.h"

#include <cstddef>
#include <cstdint>

// KeymaxTable: 208 bytes, magic "@KMX", a 16-byte header and four entries.
inline constexpr size_t QEV_KEYMAX_TABLE_SIZE = 208;
inline constexpr uint32_t QEV_KEYMAX_MAGIC = 0x584D4B40;
inline constexpr size_t QEV_KMX_VERSION_AT = 4;
inline constexpr size_t QEV_KMX_HEADER_SIZE_AT = 6;  // u16: 16
inline constexpr size_t QEV_KMX_TOTAL_AT = 8;        // u32: 208
inline constexpr size_t QEV_KMX_COUNT_AT = 12;       // byte: 4
inline constexpr size_t QEV_KMX_ENTRY_SIZE_AT = 13;  // byte: 48
inline constexpr size_t QEV_KMX_HEADER_SIZE = 16;
inline constexpr size_t QEV_KMX_ENTRIES = 4;
// The hash of entry i lies at 32 + 48 i.
inline constexpr size_t QEV_KMX_HASH_AT = 32;
// Unsigned Keymax (root table, user table) and the signed form.
inline constexpr size_t QEV_KEYMAX_SIZE = 2 * QEV_KEYMAX_TABLE_SIZE;
inline constexpr size_t QEV_SIGNED_KEYMAX_SIZE = QEV_SIGNED_KEYMAX_FILE_SIZE;
// Table choice of the signing-key checks (bit 0).
inline constexpr int QEV_KEYMAX_USER = 0;
inline constexpr int QEV_KEYMAX_ROOT = 1;

// Codes of the root-key hash.
enum : int {
    QEV_KMX_NO_INPUT = 791,
    QEV_KMX_MAGIC = 798,
    QEV_KMX_VERSION = 803,
    QEV_KMX_HEADER = 807,
    QEV_KMX_TOTAL_LOW = 811,
    QEV_KMX_TOTAL_HIGH = 816,
    QEV_KMX_COUNT = 820,
    QEV_KMX_ENTRY_SIZE = 824,
    QEV_KMX_KEY_TYPE = 828,
    QEV_KMX_SELECTOR = 794,  // the selector places the table outside the keymax
};
// Codes of the signing-key checks: version 3, then version 2.
enum : int {
    QEV_SKC3_NO_KEYMAX = 2798,
    QEV_SKC3_NO_KEY = 2803,
    QEV_SKC3_OPEN = 2807,
    QEV_SKC3_SIZE = 2816,
    QEV_SKC3_LOAD = 2838,
    QEV_SKC3_CHECK = 2844,
    QEV_SKC3_NOT_LISTED = 2877,
    QEV_SKC2_NO_KEYMAX = 2702,
    QEV_SKC2_NO_KEY = 2707,
    QEV_SKC2_OPEN = 2711,
    QEV_SKC2_SIZE = 2720,
    QEV_SKC2_LOAD = 2742,
    QEV_SKC2_CHECK = 2748,
    QEV_SKC2_NOT_LISTED = 2776,
};

// Root-key hash: SHA-256 of the four entry hashes of the table that lies
// 2264 - 208 * 2^selector bytes into a 2264-byte signed Keymax (selector 1:
// the root table at 1848). 0 with the hash in out, else a code; out is
// untouched on failure.
int qev_load_sha2_from_keymax(const uint8_t* keymax, uint8_t* out, int selector);

// 0 when an entry of the table (at most four) carries the hash, else -1.
int qev_key_match_check(const uint8_t* table, const uint8_t* hash);

// 0 when the key file holds a sound private key whose version-3 key hash is
// one of the entries of the chosen table (table bit 0: 1 root, 0 user) of a
// 416- or 2264-byte keymax file; slot (may be null) then receives its index.
int qev_sig_key_check_v3(const char* keymax, const char* key, int table, int* slot);
// The same with the version-2 key hash, without a slot.
int qev_sig_key_check(const char* keymax, const char* key, int table);
