// The 512-byte eFuse programming pattern: its fields, and the commands
// efsgen and efsgen3 (root-key hash, AES key and flag bits, delivered
// encrypted) and efsproc (plain to encrypted form and back).
#pragma once

#include <cstddef>
#include <cstdint>

// EfusePattern fields (every byte not listed is zero).
inline constexpr size_t QEV_EFUSE_LOCK_AT = 0x06;        // JTAG (0x10) and scan (0x08) lock bits
inline constexpr size_t QEV_EFUSE_USB_LOCK_AT = 0x08;    // USB lock bit (0x02)
inline constexpr size_t QEV_EFUSE_BLOCK_MASK_AT = 0x0C;  // u32: bit n marks bytes 16n..16n+15 as filled
inline constexpr size_t QEV_EFUSE_ROOT_HASH_AT = 0x20;   // 32 bytes: the root-key hash
inline constexpr size_t QEV_EFUSE_AES_KEY_AT = 0x40;     // 32 bytes: the AES-256 key
inline constexpr size_t QEV_EFUSE_PASSWORD_AT = 0x80;    // 32 bytes: JTAG and USB password pattern
inline constexpr size_t QEV_EFUSE_SCAN_PASSWORD_AT = 0xA0;  // 32 bytes: scan password pattern
inline constexpr size_t QEV_EFUSE_FLAGS_AT = 0xB0;       // efsgen's flag bits count from here
inline constexpr size_t QEV_EFUSE_CUSTOMER_ID_AT = 0x108;   // u64, or 5 to 8 characters and a zero byte

// Sets bit n counted from byte `from` of the pattern: the bit of value
// 1 << (n mod 8) in byte from + n / 8.
inline void qev_efuse_set_bit(uint8_t* pattern, size_t from, unsigned n) {
    pattern[from + n / 8] = static_cast<uint8_t>(pattern[from + n / 8] | 1u << (n % 8));
}

enum : int {
    // efsgen, efsgen3
    QEV_EFSGEN_MEMORY = 12773,  // also: the options cannot be parsed
    QEV_EFSGEN_NO_KEYMAX = 12847,
    QEV_EFSGEN_KEYMAX_AES_SIZE = 12856,
    QEV_EFSGEN_AES_SIZE = 12860,
    QEV_EFSGEN_KEYMAX_AES_OPEN = 12865,
    QEV_EFSGEN_AES_OPEN = 12875,
    QEV_EFSGEN_AES_MISSING = 12880,  // --aeskey names no existing file
    QEV_EFSGEN_NO_PACKAGE = 12885,   // --qevuserkey names no 6976-byte file
    QEV_EFSGEN_KEYMAX_BAD = 12840,   // the signed keymax does not verify
    QEV_EFSGEN_KEYMAX_SIZE = 12828,
    QEV_EFSGEN_KEYMAX_OPEN = 12832,
    QEV_EFSGEN_PACKAGE_OPEN = 12892,
    QEV_EFSGEN_CREATE = 12932,
    // efsproc
    QEV_EFSPROC_INPUT = 16301,
    QEV_EFSPROC_SIZE = 16307,
};
