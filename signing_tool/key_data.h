// Key entries and key data: the 48-byte KeyEntry (hash or data form), the
// version-2 and version-3 KeyData built from an RSA key file, and the
// BootRsaKey that the values of version-3 key data form.
#pragma once

#include <cstddef>
#include <cstdint>

// KeyEntry: 48 bytes, magic "@KEY".
inline constexpr size_t QEV_KEY_ENTRY_SIZE = 48;
inline constexpr uint32_t QEV_KEY_ENTRY_MAGIC = 0x59454B40;
// Entry fields.
inline constexpr size_t QEV_KE_SIZE_AT = 4;        // u32: 48, plus the key data size in data form
inline constexpr size_t QEV_KE_VERSION_AT = 8;     // byte: 1
inline constexpr size_t QEV_KE_TYPE_AT = 9;        // byte: key type
inline constexpr size_t QEV_KE_ENTRY_SIZE_AT = 10; // byte: 48
inline constexpr size_t QEV_KE_TAG_AT = 12;        // four characters
inline constexpr size_t QEV_KE_HASH_AT = 16;       // hash form: 32 bytes
inline constexpr size_t QEV_KE_COUNT_AT = 16;      // data form: component count
inline constexpr size_t QEV_KE_HEADER_SIZE_AT = 17;
inline constexpr size_t QEV_KE_DATA_AT = 20;       // u16: key data offset (the base)
inline constexpr size_t QEV_KE_DATA_SIZE_AT = 22;  // u16
inline constexpr size_t QEV_KE_VALUES_AT = 24;     // u16: base + 8 * count
inline constexpr size_t QEV_KE_VALUES_SIZE_AT = 26;
inline constexpr size_t QEV_KE_TIME_AT = 32;       // 16 characters, no terminating zero
inline constexpr size_t QEV_KE_TIME_SIZE = 16;

// Key types: 1-4 data form (1024, 2048, 4096, 8192 bits), 5-8 hash form,
// 0 when no key data could be built.
inline constexpr int QEV_KEY_TYPE_NONE = 0;
inline constexpr int QEV_KEY_TYPE_HASH = 4;  // added to a data-form type
// The tag of a key type, null for 0 and anything outside 1-8.
const char* qev_key_tag(int key_type);
// Data-form key type of a modulus width in bytes (128, 256, 512, 1024), else 0.
int qev_key_type_of_width(size_t width);
inline bool qev_key_type_is_data(int t) { return t >= 1 && t <= 4; }
inline bool qev_key_type_is_hash(int t) { return t >= 5 && t <= 8; }

// BootRsaKey: 128 words of N, E, 128 words of R^2 mod N, n0inv, the word count.
inline constexpr size_t QEV_BOOT_RSA_KEY_SIZE = 1036;
inline constexpr size_t QEV_BRK_E_AT = 512;
inline constexpr size_t QEV_BRK_RR_AT = 516;
inline constexpr size_t QEV_BRK_N0INV_AT = 1028;
inline constexpr size_t QEV_BRK_WORDS_AT = 1032;
// Version-3 KeyData of keys up to 4096 bits with a one-word E; its values
// (the BootRsaKey) start at offset 40.
inline constexpr size_t QEV_KEY_DATA_V3_SIZE = 1076;
inline constexpr size_t QEV_KEY_DATA_V3_VALUES_AT = 40;
// Room for the largest KeyData a builder writes: an 8192-bit modulus and an
// E record of 256 words (48 + 2 * 1024 + 1024 bytes).
inline constexpr size_t QEV_KEY_DATA_MAX = 3120;

// KeyComponentList: the builders' working record, five components of a
// header and up to 1024 value bytes each.
inline constexpr size_t QEV_KEY_COMPONENTS = 5;
inline constexpr size_t QEV_KEY_COMPONENT_VALUE = 1024;
struct KeyComponentHeader {
    uint16_t type;
    uint16_t offset;  // of the value, from the start of the KeyData
    uint16_t size;
    uint16_t zero;
};
struct KeyComponent {
    KeyComponentHeader header;
    uint8_t value[QEV_KEY_COMPONENT_VALUE];
};
struct KeyComponentList {
    KeyComponent c[QEV_KEY_COMPONENTS];
};

// Fills the five version-3 components (N, E, R^2 mod N, n0inv, word count)
// from a 4680-, 6976- or 1696-byte key file; answers the key type 1-4, or 0
// when no key data can be built. size_out (may be null) receives the KeyData
// size on success only. Runs the key loader on the file (key-format flag).
int qev_create_key_info_from_file_x(const char* path, KeyComponentList* list, int* size_out);
// The same for the two version-2 components (N at its width, E); writes the
// size unless the key type is 0.
int qev_create_key_info_from_file(const char* path, KeyComponentList* list, int* size_out);

// Builds the version-3 KeyData of the key file into buffer (room for
// QEV_KEY_DATA_MAX bytes) and completes the pre-set entry. form 0 (data
// form): type 1-4, tag, offsets from base, creation time; answers the
// KeyData size, 0 when none could be built. form non-zero (hash form): type
// 5-8, tag and the SHA-256 of the values; answers 0 (type 0 on failure,
// offsets 16-47 then left as they were).
int qev_create_key_from_file_x(int form, const char* path, uint8_t* buffer, uint8_t* entry, int base);
// The same with version-2 KeyData (16 + w + V bytes).
int qev_create_key_from_file(int form, const char* path, uint8_t* buffer, uint8_t* entry, int base);

// True when sig (k bytes) is the PKCS#1 v1.5 SHA-256 signature of digest
// under the key of a 1036-byte BootRsaKey (N by its word count, E one word);
// false for a key whose word count does not give k bytes.
bool qev_boot_rsa_key_verifies(const uint8_t* boot_key, const uint8_t digest[32], const uint8_t* sig, size_t k);

// Zeroes a 48-byte entry and sets what a caller pre-sets: magic, size 48,
// version 1, entry size 48.
void qev_key_entry_preset(uint8_t* entry);
