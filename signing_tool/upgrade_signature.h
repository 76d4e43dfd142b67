// The finishing steps of an image: its delivery forms (".usb.bl2",
// ".usb.tpl", ".sd.bin") and the UpgradeSignatureBlock that binds the
// image's SHA-256 to a key package; used by the boot image packer, upgsig
// and the image and binary signers.
#pragma once

#include "file_util.h"

#include <cstddef>
#include <cstdint>
#include <string>

enum : int {
    // post-processing
    QEV_UBOOT_START = 8005,    // no request, the image cannot be opened, or no buffer
    QEV_UBOOT_USB_BL2 = 8012,  // the ".usb.bl2" form cannot be created or written
    QEV_UBOOT_USB_TPL = 8019,  // the ".usb.tpl" form cannot be created or written
    QEV_UBOOT_SD_BIN = 8026,   // the ".sd.bin" form cannot be created or written
    // upgrade signature
    QEV_UPG_NO_IMAGE = 6494,
    QEV_UPG_KEY_LOAD = 6537,
    QEV_UPG_NOT_PACKAGE = 6543,  // the key file is not a 6976-byte KeyPackage
    QEV_UPG_KEYMAX_BUFFER = 6552,
    QEV_UPG_NOT_LISTED = 6560,  // signing: the package's keymax does not verify or does not list its user key
    QEV_UPG_IMAGE = 6645,       // the image cannot be opened for update, or its digested length does not fit
    QEV_UPG_WRITE = 6650,       // the block cannot be appended (the image is cut back to its size)
    QEV_UPG_RSA = 6664,
    QEV_UPG_RSA_MISMATCH = 6670,  // a chunk transform is not undone by the public key
    QEV_UPG_CONTROL = 6688,
    QEV_UPG_IMAGE_DIGEST = 6700,
    QEV_UPG_ROOT_KEY = 6707,
    QEV_UPG_AES_KEY = 6714,
    // upgsig
    QEV_UPGSIG_INPUT = 6759,
};

// UbootPostRequest: the image (required), the KeyPackage of the upgrade
// signature (null: none), a USB BL2 file that replaces the ".usb.bl2" form
// (null: none).
inline constexpr size_t QEV_UBOOT_POST_SLOTS = 3;
using UbootPostRequest = const char* [QEV_UBOOT_POST_SLOTS];
enum : size_t { QEV_UP_IMAGE = 0, QEV_UP_KEY = 1, QEV_UP_USB_BL2 = 2 };

// UpgradeSignRequest: the image (required), the KeyPackage, the mode ("chk"
// verifies; anything else, or none, signs).
inline constexpr size_t QEV_UPGRADE_SIGN_SLOTS = 3;
using UpgradeSignRequest = const char* [QEV_UPGRADE_SIGN_SLOTS];
enum : size_t { QEV_US_IMAGE = 0, QEV_US_PACKAGE = 1, QEV_US_MODE = 2 };

// UpgradeSignatureBlock: 512 bytes behind the image.
inline constexpr size_t QEV_UPGRADE_BLOCK_SIZE = 512;
inline constexpr size_t QEV_UPG_DIGEST_AT = 16;
inline constexpr size_t QEV_UPG_ROOT_HASH_AT = 48;
inline constexpr size_t QEV_UPG_AES_AT = 80;
inline constexpr size_t QEV_UPG_RANDOM_AT[3] = {132, 260, 388};

// The forms of a boot image and the part of the image each carries.
inline constexpr size_t QEV_USB_BL2_FORM_SIZE = 49152;  // also where ".usb.tpl" starts
inline constexpr size_t QEV_SD_HEADER_SIZE = 512;
inline constexpr size_t QEV_BOOT_FORMS = 3;
// The form names' patterns, in the order ".usb.bl2", ".usb.tpl", ".sd.bin".
inline constexpr const char* QEV_BOOT_FORM_PATTERNS[QEV_BOOT_FORMS] = {"%s.usb.bl2", "%s.usb.tpl", "%s.sd.bin"};
inline constexpr int QEV_BOOT_FORM_CODES[QEV_BOOT_FORMS] = {QEV_UBOOT_USB_BL2, QEV_UBOOT_USB_TPL, QEV_UBOOT_SD_BIN};

// The forms while they are written: outputs not yet committed.
struct qev_boot_forms {
    qev_output out[QEV_BOOT_FORMS];
};

// The three form names of an image name; 0, or the code of the first form
// whose name would be too long (after the refusal is printed).
int qev_boot_form_names(const char* image, std::string names[QEV_BOOT_FORMS]);

// The post-processing of an image: writes the three forms beside it (named
// after request[0]) and then, with a key, appends the upgrade signature to
// the image. The image and its forms change together or not at all: on a
// failure no form appears and the image is cut back to its size.
// 0, 8005, a form's code, or the upgrade signature's code (its 6543 for a
// key that is no KeyPackage excepted: the image then has no upgrade
// signature).
int qev_uboot_process(const char* const request[QEV_UBOOT_POST_SLOTS]);

// The same for an image still being written: the bytes are read from (and
// the upgrade signature appended to) image_io, the image's temporary, while
// the form names derive from request[0], its final name. The forms are left
// in `forms`, complete and uncommitted, for the caller to commit together
// with the image.
int qev_uboot_process_staged(const char* image_io, const char* const request[QEV_UBOOT_POST_SLOTS],
                             qev_boot_forms& forms);

// The trust check of a KeyPackage before its user key signs: its signed
// Keymax (the 2264 bytes at keymax) verifies and lists the package's own user
// key. 0, or QEV_TRUST_KEYMAX or QEV_TRUST_NOT_LISTED after a message.
int qev_package_trusted(const char* package, const uint8_t* keymax);

// Signs (appends the UpgradeSignatureBlock, in place) or, in "chk" mode,
// checks the image's last 512 bytes. A failed signing leaves the image as
// it was. 0 or a code above (or the root table check's code). A signed
// image is forced to the disk before the run reports it.
int qev_upgrade_sig_file(const char* const request[QEV_UPGRADE_SIGN_SLOTS]);
// The same for an image that is an output's temporary: the commit stores it
// as it stores every output, so it is not forced to the disk here.
int qev_upgrade_sig_staged(const char* const request[QEV_UPGRADE_SIGN_SLOTS]);
