// The boot image signer: takes an unsigned BootImageV3 apart, signs and
// encrypts its BL2, its stages and its USB BL2 with a key package, and packs
// the signed image with its forms and upgrade signature (bootsig3, bootsig).
#pragma once

#include <cstddef>

enum : int {
    // qev_boot_sig_file_v3 (besides the codes of the operations it calls)
    QEV_BOOTSIG_SIGNED_STAGE = 9590,  // a stage reported as signed is missing or shorter than its headers
    QEV_BOOTSIG_NOT_IMAGE = 9600,     // the input is no unsigned BootImageV3 (name or serial of its table)
    QEV_BOOTSIG_DUPLICATE = 9610,     // two entries of the table name one stage
    QEV_BOOTSIG_STAGE_CREATE = 9580,
    QEV_BOOTSIG_USB_HEADER = 9770,
    QEV_BOOTSIG_USB_BLOCK = 9790,  // the USB BL2 block does not give exactly its stated size (at most 48 KiB)
    // handlers
    QEV_BOOTSIG3_ARGS = 10339,
    QEV_BOOTSIG3_CHECK = 10359,
    QEV_BOOTSIG3_INPUT = 10387,
    QEV_BOOTSIG_ARGS = 10445,
    QEV_BOOTSIG_CHECK = 10465,
};

// BootSignOptions: the slots of the bootsig option table (absent = null).
// The signer reads input, qevuserkey (the KeyPackage) and output.
inline constexpr size_t QEV_BOOT_SIGN_SLOTS = 9;
using BootSignOptions = const char* [QEV_BOOT_SIGN_SLOTS];
enum : size_t {
    QEV_BSO_INPUT = 0,
    QEV_BSO_QEVUSERKEY = 1,
    QEV_BSO_USERKEY = 2,
    QEV_BSO_ROOTKEYMAX = 3,
    QEV_BSO_AESKEY = 4,
    QEV_BSO_OUTPUT = 5,
    QEV_BSO_EFUSE = 6,
    QEV_BSO_SKIPSECTOR = 7,
    QEV_BSO_LEVEL = 8,
};

// Bl3xExtHeader: the load record in front of an extracted BL31 or BL32.
inline constexpr size_t QEV_BL3X_EXT_HEADER_SIZE = 512;

// Writes the signed image of an unsigned one; every temporary file beside
// the input is gone when it returns. 0 or the failing step's code.
int qev_boot_sig_file_v3(const char* const options[QEV_BOOT_SIGN_SLOTS]);
