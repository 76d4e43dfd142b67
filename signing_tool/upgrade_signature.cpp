#include "upgrade_signature.h"

#include "cli.h"
#include "commands.h"
#include "crypto.h"
#include "file_ops.h"
#include "key_data.h"
#include "key_file.h"
#include "key_package.h"
#include "key_trust.h"
#include "keymax.h"
#include "random_source.h"
#include "rsa_key.h"

#include <unistd.h>
#include <cstring>
#include <memory>

namespace {

// The three random bytes of the plain block, drawn again until all three
// are non-zero.
void draw_random_bytes(uint8_t* block) {
    uint8_t r[3];
    do {
        for (uint8_t& b : r) b = qev_rand_byte();
    } while ((r[0] & r[1] & r[2]) == 0);
    for (int i = 0; i < 3; ++i) block[QEV_UPG_RANDOM_AT[i]] = r[i];
}

// SHA-256 of the first `length` bytes of the stream (nothing for 0).
int image_digest(FILE* f, int64_t length, uint8_t* out) {
    if (length == 0) return qev_sha256_of(nullptr, 0, out) ? 0 : QEV_UPG_IMAGE;
    if (fseeko(f, 0, SEEK_SET) != 0 || qev_file_sha2(f, out, length) != 0) return QEV_UPG_IMAGE;
    return 0;
}

// Copies the rest of `in` from its position into `out`.
bool copy_rest(FILE* in, FILE* out, int64_t count) { return count == 0 || qev_file_copy(in, out, count) == 0; }

bool flushed(qev_output& o) { return fflush(o.s.f) == 0 && !ferror(o.s.f); }

}  // namespace

int qev_package_trusted(const char* package, const uint8_t* keymax) {
    // The user key's BootRsaKey: the values of its version-3 key data.
    uint8_t entry[QEV_KEY_ENTRY_SIZE];
    qev_key_entry_preset(entry);
    std::unique_ptr<uint8_t[]> data(new uint8_t[QEV_KEY_DATA_MAX]());
    const bool built =
        qev_create_key_from_file_x(0, package, data.get(), entry, 0) == static_cast<int>(QEV_KEY_DATA_V3_SIZE);
    const int trust = built ? qev_keymax_lists(keymax, data.get() + QEV_KEY_DATA_V3_VALUES_AT)
                            : static_cast<int>(QEV_TRUST_NOT_LISTED);
    if (trust == QEV_TRUST_KEYMAX)
        printf("qev log: error! the keymax of %s does not verify\n", package);
    else if (trust != 0)
        printf("qev log: error! the keymax of %s does not list its user key\n", package);
    return trust;
}

namespace {

// Signs or checks; `sync` forces the appended block to the disk before the
// run may report it stored.
int upgrade_sig(const char* const request[QEV_UPGRADE_SIGN_SLOTS], bool sync) {
    const char* image = request[QEV_US_IMAGE];
    const char* key = request[QEV_US_PACKAGE];
    const bool check = request[QEV_US_MODE] && strcmp(request[QEV_US_MODE], "chk") == 0;

    // The plain block; it holds the AES key, so it is wiped when it goes.
    qev_secret_bytes plain(QEV_UPGRADE_BLOCK_SIZE);
    draw_random_bytes(plain.data());
    if (!image || !qev_name_ok(image) || !qev_exists(image)) return QEV_UPG_NO_IMAGE;

    qev_rsa_context ctx;
    rsa_init(&ctx, 0, 0);
    if (!key || !qev_name_ok(key) || qev_vq_load_rsa_key_file(&ctx, key) != 0) return QEV_UPG_KEY_LOAD;
    if (qev_file_size_of(key) != static_cast<int64_t>(QEV_PACKAGE_SIZE)) return QEV_UPG_NOT_PACKAGE;
    // Only the package's keymax and AES key are read here; its private key
    // is the loader's.
    uint8_t keymax[QEV_SIGNED_KEYMAX_FILE_SIZE];
    if (qev_read_package_keymax(key, keymax) != QEV_PACKAGE ||
        qev_read_aes_key(key, plain.data() + QEV_UPG_AES_AT, QEV_AES_FROM_KEY_OR_PACKAGE) != 0)
        return QEV_UPG_NOT_PACKAGE;
    int rc = qev_load_sha2_from_keymax(keymax, plain.data() + QEV_UPG_ROOT_HASH_AT, 1);
    if (rc != 0) return rc;
    // Nothing is signed with a user key that the package's own keymax does not list.
    if (!check && qev_package_trusted(key, keymax) != 0) return QEV_UPG_NOT_LISTED;

    // The chunks must tile the 512-byte block.
    const size_t L = ctx.rsa.len;
    if (!qev_signing_length(L)) {
        if (check) printf("qev log: RSA key corrupt!\n");
        return QEV_UPG_RSA;
    }

    qev_stream f = qev_open(image, "rb+");
    if (!f) return QEV_UPG_IMAGE;
    const int64_t size = qev_stream_size(f.f);
    if (size < 0) return QEV_UPG_IMAGE;
    // "chk": the digested part ends 512 bytes before the image's end.
    const int64_t digested = check ? size - static_cast<int64_t>(QEV_UPGRADE_BLOCK_SIZE) : size;
    if (digested < 0 || digested % 16 != 0 || digested > QEV_FILE_LIMIT - static_cast<int64_t>(QEV_UPGRADE_BLOCK_SIZE))
        return QEV_UPG_IMAGE;
    // The stored block, undone, shows the AES key: wiped when it goes.
    qev_secret_bytes stored_bytes(QEV_UPGRADE_BLOCK_SIZE);
    uint8_t* stored = stored_bytes.data();
    if (check) {
        // The compared fields all lie in the first chunk.
        size_t got = 0;
        if (fseeko(f.f, digested, SEEK_SET) != 0 || !qev_read_some(f.f, stored, L, &got) || got != L)
            return QEV_UPG_IMAGE;
    }
    rc = image_digest(f.f, digested, plain.data() + QEV_UPG_DIGEST_AT);
    if (rc != 0) return rc;

    if (check) {
        for (size_t at = 0; at < QEV_UPGRADE_BLOCK_SIZE; at += L) {
            if (rsa_public(&ctx, stored + at, stored + at) != 0) {
                printf("qev log: RSA key corrupt!\n");
                return QEV_UPG_RSA;
            }
        }
        struct field {
            size_t at;
            int code;
            const char* message;
        };
        const field fields[] = {
            {0, QEV_UPG_CONTROL, "qev log: control block corrupt!"},
            {QEV_UPG_DIGEST_AT, QEV_UPG_IMAGE_DIGEST, "qev log: IMG corrupt!"},
            {QEV_UPG_ROOT_HASH_AT, QEV_UPG_ROOT_KEY, "qev log: RSA root key corrupt!"},
            {QEV_UPG_AES_AT, QEV_UPG_AES_KEY, "qev log: AES key corrupt!"},
        };
        for (const field& fd : fields) {
            const size_t n = fd.at == 0 ? QEV_UPG_DIGEST_AT : QEV_SHA256_SIZE;
            if (memcmp(stored + fd.at, plain.data() + fd.at, n) != 0) {
                printf("%s\n", fd.message);
                return fd.code;
            }
        }
        return 0;
    }

    // The transforms run on a key loaded just before them, so the key-format
    // flag is this key's.
    rsa_init(&ctx, 0, 0);
    if (qev_vq_load_rsa_key_file(&ctx, key) != 0 || ctx.rsa.len != L) return QEV_UPG_KEY_LOAD;
    qev_secret_bytes block(QEV_UPGRADE_BLOCK_SIZE);
    memcpy(block.data(), plain.data(), QEV_UPGRADE_BLOCK_SIZE);
    for (size_t at = 0; at < QEV_UPGRADE_BLOCK_SIZE; at += L) {
        rc = qev_rsa_private_checked(&ctx, block.data() + at, block.data() + at);
        if (rc == QEV_RSA_MISMATCH) {
            printf("qev log: error! the key of %s does not undo its own transform\n", key);
            return QEV_UPG_RSA_MISMATCH;
        }
        if (rc != 0) return QEV_UPG_RSA;
    }

    // Appended through the descriptor, so that no buffered byte can land
    // behind a cut-back; any failure leaves the image at its old size.
    const int fd = fileno(f.f);
    if (fflush(f.f) != 0 || !qev_pwrite_all(fd, block.data(), QEV_UPGRADE_BLOCK_SIZE, size) ||
        (sync && fsync(fd) != 0)) {
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) { /* nothing more can be done */
        }
        return QEV_UPG_WRITE;
    }
    if (!qev_close(f)) {
        if (truncate(image, static_cast<off_t>(size)) != 0) { /* nothing more can be done */
        }
        return QEV_UPG_WRITE;
    }
    return 0;
}

}  // namespace

int qev_upgrade_sig_file(const char* const request[QEV_UPGRADE_SIGN_SLOTS]) { return upgrade_sig(request, true); }

int qev_upgrade_sig_staged(const char* const request[QEV_UPGRADE_SIGN_SLOTS]) { return upgrade_sig(request, false); }

int qev_boot_form_names(const char* image, std::string names[QEV_BOOT_FORMS]) {
    for (size_t i = 0; i < QEV_BOOT_FORMS; ++i)
        if (!image || !qev_make_name(names[i], QEV_BOOT_FORM_PATTERNS[i], image)) return QEV_BOOT_FORM_CODES[i];
    return 0;
}

namespace {

// The forms and the upgrade signature; `staged`: image_io is an output's
// temporary.
int post_process(const char* image_io, const char* const request[QEV_UBOOT_POST_SLOTS], qev_boot_forms& forms,
                 bool staged) {
    if (!request || !request[QEV_UP_IMAGE] || !image_io) return QEV_UBOOT_START;
    const char* image = request[QEV_UP_IMAGE];
    const char* key = request[QEV_UP_KEY];
    const char* usb_bl2 = request[QEV_UP_USB_BL2];
    std::string names[QEV_BOOT_FORMS];
    int rc = qev_boot_form_names(image, names);
    if (rc != 0) return rc;
    // A form never lands on the image or on an input.
    for (size_t i = 0; i < QEV_BOOT_FORMS; ++i) {
        const char* name = names[i].c_str();
        if (qev_same_output(name, image) || qev_same_file(name, image_io) || qev_same_file(name, key) ||
            qev_same_file(name, usb_bl2))
            return QEV_BOOT_FORM_CODES[i];
    }

    qev_stream in = qev_open(image_io, "rb");
    if (!in) return QEV_UBOOT_START;
    const int64_t size = qev_stream_size(in.f);
    if (size < 0) return QEV_UBOOT_START;

    // ".usb.bl2": the image's first 48 KiB, zero-filled, or the USB BL2 file.
    qev_output& bl2 = forms.out[0];
    if (!qev_output_create(bl2, names[0].c_str(), false)) return QEV_UBOOT_USB_BL2;
    if (usb_bl2 && qev_exists(usb_bl2)) {
        qev_stream usb = qev_open(usb_bl2, "rb");
        const int64_t n = usb ? qev_stream_size(usb.f) : -1;
        if (n < 0 || n > QEV_FILE_LIMIT || !copy_rest(usb.f, bl2.s.f, n)) return QEV_UBOOT_USB_BL2;
    } else {
        std::unique_ptr<uint8_t[]> head(new uint8_t[QEV_USB_BL2_FORM_SIZE]());
        const size_t want =
            size < static_cast<int64_t>(QEV_USB_BL2_FORM_SIZE) ? static_cast<size_t>(size) : QEV_USB_BL2_FORM_SIZE;
        size_t got = 0;
        if (!qev_read_some(in.f, head.get(), want, &got) || got != want ||
            !qev_write(bl2.s.f, head.get(), QEV_USB_BL2_FORM_SIZE))
            return QEV_UBOOT_USB_BL2;
    }
    if (!flushed(bl2)) return QEV_UBOOT_USB_BL2;

    // ".usb.tpl": the image from 48 KiB on (empty for a shorter image).
    qev_output& tpl = forms.out[1];
    if (!qev_output_create(tpl, names[1].c_str(), false)) return QEV_UBOOT_USB_TPL;
    const int64_t tail = size - static_cast<int64_t>(QEV_USB_BL2_FORM_SIZE);
    if (tail > 0 &&
        (fseeko(in.f, static_cast<off_t>(QEV_USB_BL2_FORM_SIZE), SEEK_SET) != 0 || !copy_rest(in.f, tpl.s.f, tail)))
        return QEV_UBOOT_USB_TPL;
    if (!flushed(tpl)) return QEV_UBOOT_USB_TPL;

    // ".sd.bin": one random sector, then the whole image.
    qev_output& sd = forms.out[2];
    if (!qev_output_create(sd, names[2].c_str(), false)) return QEV_UBOOT_SD_BIN;
    uint8_t sector[QEV_SD_HEADER_SIZE];
    qev_rand_fill(sector, sizeof sector);
    if (!qev_write(sd.s.f, sector, sizeof sector) || fseeko(in.f, 0, SEEK_SET) != 0 || !copy_rest(in.f, sd.s.f, size) ||
        !flushed(sd))
        return QEV_UBOOT_SD_BIN;
    in = qev_stream{};

    // The forms stand complete before the upgrade signature is appended.
    if (key) {
        const char* sign[QEV_UPGRADE_SIGN_SLOTS] = {image_io, key, "sig"};
        rc = staged ? qev_upgrade_sig_staged(sign) : qev_upgrade_sig_file(sign);
        // A key that is no package gives an image without upgrade signature.
        if (rc != 0 && rc != QEV_UPG_NOT_PACKAGE) return rc;
    }
    return 0;
}

}  // namespace

int qev_uboot_process_staged(const char* image_io, const char* const request[QEV_UBOOT_POST_SLOTS],
                             qev_boot_forms& forms) {
    return post_process(image_io, request, forms, true);
}

int qev_uboot_process(const char* const request[QEV_UBOOT_POST_SLOTS]) {
    if (!request || !request[QEV_UP_IMAGE] || !qev_name_ok(request[QEV_UP_IMAGE])) return QEV_UBOOT_START;
    const char* image = request[QEV_UP_IMAGE];
    const int64_t before = qev_file_size_of(image);
    qev_boot_forms forms;
    const int rc = post_process(image, request, forms, false);
    if (rc != 0) return rc;
    qev_output* outs[QEV_BOOT_FORMS] = {&forms.out[0], &forms.out[1], &forms.out[2]};
    if (!qev_output_commit(outs, QEV_BOOT_FORMS)) {
        // The upgrade signature goes again with the forms.
        if (before >= 0 && qev_file_size_of(image) != before && truncate(image, static_cast<off_t>(before)) != 0) {
            /* nothing more can be done */
        }
        return QEV_UBOOT_USB_BL2;
    }
    return 0;
}

namespace {

const qev_option UPGSIG_OPTIONS[] = {{"input", 'i', true}, {"qevuserkey", 'q', true}, {"option", 'o', false}};

// The handler's own test of a given input or key file.
bool upgsig_file_ok(const char* option, const char* value) {
    if (!value) return true;
    if (!qev_exists(value)) {
        printf("qev log: error! Illegal [%s] %s\n", option, value);
        return false;
    }
    if (qev_file_size_of(value) % 16 != 0) {
        printf("qev log: error! Illegal file size [%s] \n", value);
        return false;
    }
    return true;
}

}  // namespace

int qev_upgrade_sig(int argc, char** argv) {
    qev_slots slots;
    const char* mode = "signature";
    int rc = QEV_UPGSIG_INPUT;
    if (qev_parse_options(argc, argv, UPGSIG_OPTIONS, slots) && qev_option_names_ok(UPGSIG_OPTIONS, slots) &&
        upgsig_file_ok(UPGSIG_OPTIONS[0].name, slots[0]) && upgsig_file_ok(UPGSIG_OPTIONS[1].name, slots[1])) {
        if (slots[QEV_US_MODE] && strcmp(slots[QEV_US_MODE], "chk") == 0) mode = "signature verify";
        rc = qev_upgrade_sig_file(slots.v);
    }
    printf("qev log: upgrade %s %s!\n", mode, rc == 0 ? "pass" : "fail");
    return rc;
}
