// The boot image packer: a BL2 package and the BL30-BL33 stage files joined
// into a BootImageV3 behind a 16 KiB FIP header block, signed and encrypted
// with a key or carrying a bare digest (and an LZ4-compressed USB BL2)
// without one; bootmk3, bootmk and the boot image signer's road.
#pragma once

#include <cstddef>
#include <cstdint>

// Failure codes of bootmk and bootmk3.
enum : int {
    QEV_BOOTMK_NO_BL2 = 15799,       // no BL2 named, or no such file
    QEV_BOOTMK_KEY = 15806,          // the key file is missing or does not load as an RSA key
    QEV_BOOTMK_KEY_LENGTH = 15811,   // the key is not 1024, 2048 or 4096 bits long
    QEV_BOOTMK_AES_KEY = 15816,      // the AES key cannot be read from the key file
    QEV_BOOTMK_NOT_LISTED = 15821,   // a key package whose keymax does not verify or does not list its user key
    QEV_BOOTMK_USB_SIGNED = 15826,   // a USB BL2 in a signed run (its BL2 would be unsigned)
    QEV_BOOTMK_USB = 15831,          // the USB BL2 is missing, larger than 48 KiB or unreadable
    QEV_BOOTMK_CREATE = 15838,       // the output cannot be created, or it names an input
    QEV_BOOTMK_BL2 = 15958,          // the BL2 cannot be opened or holds fewer than 48 KiB
    QEV_BOOTMK_BL2_TAIL = 15963,     // the BL2 holds non-zero bytes beyond 48 KiB
    QEV_BOOTMK_STAGE = 15968,        // a named stage file is missing or cannot be read
    QEV_BOOTMK_STAGE_SHORT = 15973,  // a stage file ends before its 656-byte image header does
    QEV_BOOTMK_SIGNATURE = 15978,    // the header block's signature does not verify under the key
    QEV_BOOTMK_WRITE = 15983,        // the image cannot be written (or would pass 2 GiB)
};
// The same failures on the boot image signer's road (qev_boot_make_file_v3).
enum : int {
    QEV_BOOTMK_FILE_NO_BL2 = 8523,
    QEV_BOOTMK_FILE_KEY = 8530,
    QEV_BOOTMK_FILE_KEY_LENGTH = 8535,
    QEV_BOOTMK_FILE_AES_KEY = 8540,
    QEV_BOOTMK_FILE_NOT_LISTED = 8545,
    QEV_BOOTMK_FILE_USB = 8555,
    QEV_BOOTMK_FILE_CREATE = 8562,
    QEV_BOOTMK_FILE_BL2 = 8669,
    QEV_BOOTMK_FILE_BL2_TAIL = 8674,
    QEV_BOOTMK_FILE_STAGE = 8679,
    QEV_BOOTMK_FILE_STAGE_SHORT = 8684,
    QEV_BOOTMK_FILE_SIGNATURE = 8689,
    QEV_BOOTMK_FILE_WRITE = 8694,
};

// BootMakeOptions: one slot per entry of the bootmk option table and a
// spare (absent = null). The packer reads bl2, bl30-bl33, output, userkey
// and bl2usb.
inline constexpr size_t QEV_BOOT_MAKE_SLOTS = 12;
using BootMakeOptions = const char* [QEV_BOOT_MAKE_SLOTS];
enum : size_t {
    QEV_BM_BL2 = 0,
    QEV_BM_BL30 = 1,  // BL30-BL33 in slots 1-4
    QEV_BM_BL3X = 5,
    QEV_BM_OUTPUT = 6,
    QEV_BM_USERKEY = 7,
    QEV_BM_INPUT = 8,
    QEV_BM_LEVEL = 9,
    QEV_BM_BL2USB = 10,
};

// BootImageV3 layout.
inline constexpr size_t QEV_BOOT_BL2_SIZE = 49152;  // the BL2 package, image offset 0
inline constexpr size_t QEV_FIP_BLOCK_AT = 0xC000;  // FipHeaderBlockV3
inline constexpr size_t QEV_FIP_BLOCK_SIZE = 16384;
inline constexpr size_t QEV_BOOT_STAGES_AT = 0x10000;     // the stages, back to back
inline constexpr uint64_t QEV_FIP_FIRST_OFFSET = 0x4000;  // stage offsets count from the block
// FipHeaderBlockV3 fields.
inline constexpr size_t QEV_FIP_NAME_AT = 16;
inline constexpr uint32_t QEV_FIP_NAME = 0xAA640001;
inline constexpr size_t QEV_FIP_SERIAL_AT = 20;
inline constexpr uint32_t QEV_FIP_SERIAL = 0x12345678;
inline constexpr size_t QEV_FIP_TOC_AT = 32;  // four entries: UUID, u64 offset, u64 size, u64 0
inline constexpr size_t QEV_FIP_ENTRY_SIZE = 40;
inline constexpr size_t QEV_FIP_ENTRY_OFFSET_AT = 16;
inline constexpr size_t QEV_FIP_ENTRY_SIZE_AT = 24;
inline constexpr size_t QEV_FIP_STAGES = 4;     // BL30, BL31, BL32, BL33
inline constexpr size_t QEV_FIP_INFO_AT = 192;  // five entries: UUID, u64 392 + 1128 j, u64 1128, u64 0
inline constexpr size_t QEV_FIP_INFOS = 5;
inline constexpr size_t QEV_FIP_RECORDS_AT = 392;
inline constexpr size_t QEV_FIP_RECORD_SIZE = 1128;
inline constexpr size_t QEV_FIP_DIGEST_AT = 16352;  // unsigned: SHA-256 of bytes 16-16351
inline constexpr size_t QEV_FIP_SIGNED_FROM = 16;
// FipImageRecord fields.
inline constexpr size_t QEV_FIR_LOAD_INFO_AT = 8;
inline constexpr size_t QEV_FIR_AES_SIZE_AT = 40;  // u32 256 in signed images
inline constexpr size_t QEV_FIR_KEY_IV_AT = 44;
inline constexpr size_t QEV_FIR_BOOT_KEY_AT = 92;
// LoadInfo: u64 A, B, C and u32 D, E.
inline constexpr size_t QEV_LOAD_INFO_SIZE = 32;
// UsbBl2Record at image offset 0 of an unsigned image with a USB BL2.
inline constexpr size_t QEV_USB_RECORD_SIZE = 16;
inline constexpr char QEV_USB_RECORD_MAGIC[4] = {'B', 'L', '2', 'U'};
inline constexpr size_t QEV_USB_RECORD_OFFSET_AT = 4;
inline constexpr size_t QEV_USB_RECORD_SIZE_AT = 8;
inline constexpr size_t QEV_USB_RECORD_MAGIC2_AT = 12;
// Largest USB BL2 that the packer compresses into an unsigned image.
inline constexpr int64_t QEV_USB_BL2_MAX = 49152;
// Where a stage file's key and data begin, without and with a prefix.
inline constexpr size_t QEV_STAGE_KEY_AT = 88;
inline constexpr size_t QEV_PREFIXED_STAGE_KEY_AT = 344;

// The identifiers of the FIP table of contents (uuid_list): entry 0 is the
// trusted boot firmware BL2's, entries 1-4 those of BL30-BL33; null beyond.
const uint8_t* qev_fip_uuid(size_t entry);

// Packs the image of the request with the signer's defaults and codes, then
// post-processes it; the image and its forms appear together or not at all.
int qev_boot_make_file_v3(const char* const options[QEV_BOOT_MAKE_SLOTS]);
