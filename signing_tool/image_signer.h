// Signed Android boot images (imgsig) and signed binaries (binsig): every
// part encrypted as a stage file and signed by the version-2 stage signer,
// the secure image header with its part descriptors in the Android header
// page, the page's signature, and the upgrade signature behind the result.
#pragma once

#include <cstddef>
#include <cstdint>

// Failure codes of this area.
enum : int {
    // imgsig
    QEV_IMGSIG_ARGS = 10662,        // an option, the key or the input is missing or unknown
    QEV_IMGSIG_OPEN = 10714,        // the input cannot be opened, the output cannot be made or names an input
    QEV_IMGSIG_WRITE = 10716,       // the output cannot be written
    QEV_IMGSIG_NOT_ANDROID = 10728,
    QEV_IMGSIG_SIGNED = 10732,      // the input already carries a secure image header
    QEV_IMGSIG_LAYOUT = 10740,      // a short header page, a page size other than 2048, a part beyond the input
    QEV_IMGSIG_PART = 10800,        // a part's temporaries, encrypted or signed file cannot be made
    QEV_IMGSIG_PAGE_TAIL = 10911,   // the header page holds data in bytes 1536 to 2047
    QEV_IMGSIG_KEY = 10922,         // the key does not load or cannot sign a part
    QEV_IMGSIG_SIGN = 10925,        // the page's signature does not verify under the parts' key
    // binsig
    QEV_BINSIG_ARGS = 11005,        // an option, the key or the input is missing, unknown or unusable
    QEV_BINSIG_SIGNED_FILE = 11010, // the encrypted or the signed file cannot be made
    QEV_BINSIG_WRITE = 11015,       // the output cannot be made or written
};

// The Android boot image header page as it is read.
inline constexpr size_t QEV_ANDROID_PAGE = 2048;
inline constexpr char QEV_ANDROID_MAGIC[8] = {'A', 'N', 'D', 'R', 'O', 'I', 'D', '!'};
inline constexpr size_t QEV_ANDROID_PARTS = 3;  // kernel, ramdisk, second stage
inline constexpr size_t QEV_ANDROID_SIZE_AT[QEV_ANDROID_PARTS] = {8, 16, 24};
inline constexpr size_t QEV_ANDROID_PAGE_SIZE_AT = 36;

// SecureImageHeader: 320 bytes at 1024 of the header page.
inline constexpr size_t QEV_SECURE_HEADER_AT = 1024;
inline constexpr char QEV_SECURE_MAGIC[8] = {'D', 'O', 'V', 'U', 'D', 'A', 'D', '!'};
inline constexpr uint32_t QEV_SECURE_VERSION = 0x905;
inline constexpr size_t QEV_SIH_VERSION_AT = 8;
inline constexpr size_t QEV_SIH_COUNT_AT = 12;
inline constexpr size_t QEV_SIH_TIME_AT = 16;
inline constexpr size_t QEV_SIH_TIME_SIZE = 16;
inline constexpr size_t QEV_SIH_PARTS_AT = 32;

// ImagePartDescriptor: 96 bytes per part.
inline constexpr size_t QEV_PART_DESCRIPTOR_SIZE = 96;
inline constexpr size_t QEV_IPD_OFFSET_AT = 0;
inline constexpr size_t QEV_IPD_SIZE_AT = 4;
inline constexpr size_t QEV_IPD_PROTECTED_AT = 8;
inline constexpr size_t QEV_IPD_PAGE_AT = 12;
inline constexpr size_t QEV_IPD_PROTECTED2_AT = 16;
inline constexpr size_t QEV_IPD_KEY_HASH_AT = 64;

// The page's signature, of bytes 0 to 1535, and the random bytes behind it.
inline constexpr size_t QEV_PAGE_SIGNED_SIZE = 1536;

// Where binsig's output starts in the signed stage file: the key hash.
inline constexpr size_t QEV_BINSIG_FROM = 1136;
