#include "boot_image.h"

#include "bytes.h"
#include "cli.h"
#include "commands.h"
#include "crypto.h"
#include "file_ops.h"
#include "file_util.h"
#include "key_data.h"
#include "key_file.h"
#include "key_trust.h"
#include "lz4_block.h"
#include "rsa_key.h"
#include "stage_encryption.h"
#include "stage_signer.h"
#include "upgrade_signature.h"

#include <cstring>
#include <string>

namespace {

// The trusted boot firmware BL2's FIP UUID, in the FIP's in-memory layout.
constexpr uint8_t BL2_UUID[QEV_STAGE_ID_SIZE] = {0x5f, 0xf9, 0xec, 0x0b, 0x4d, 0x22, 0x3e, 0x4d,
                                                 0xa5, 0x44, 0xc3, 0x9d, 0x81, 0xc7, 0x3f, 0x0a};
constexpr const char* STAGE_NAMES[QEV_FIP_STAGES] = {"bl30", "bl31", "bl32", "bl33"};

// info_uuid_list, in file order.
constexpr uint8_t INFO_UUIDS[QEV_FIP_INFOS][16] = {
    {0xf4, 0x1d, 0x14, 0x86, 0xcb, 0x95, 0xe6, 0x11, 0x84, 0x88, 0x84, 0x2b, 0x2b, 0x01, 0xca, 0x38},
    {0x48, 0x56, 0xcc, 0xc2, 0xcc, 0x85, 0xe6, 0x11, 0xa5, 0x36, 0x3c, 0x97, 0x0e, 0x97, 0xa0, 0xee},
    {0xca, 0xaf, 0xb0, 0x33, 0xce, 0x85, 0xe6, 0x11, 0x8c, 0x32, 0x00, 0x22, 0x19, 0xc7, 0x77, 0x2f},
    {0x34, 0xa1, 0x48, 0xb8, 0xbc, 0x90, 0xe6, 0x11, 0x8f, 0xef, 0xa4, 0xba, 0xdb, 0x19, 0xde, 0x03},
    {0x8e, 0x59, 0xd6, 0x5d, 0x5e, 0x8b, 0xe6, 0x11, 0xbc, 0xb5, 0xf0, 0xde, 0xf1, 0x83, 0x72, 0x96},
};

struct load_info {
    uint64_t a, b, c;
    uint32_t d, e;
};

// The two roads differ in their codes and their BL31 and BL32 defaults.
struct road {
    int no_bl2, key, key_length, aes_key, not_listed, usb_signed, usb, create, bl2, bl2_tail, stage, stage_short,
        signature, write;
    load_info defaults[QEV_FIP_STAGES];
};

constexpr road BOOTMK = {
    .no_bl2 = QEV_BOOTMK_NO_BL2,
    .key = QEV_BOOTMK_KEY,
    .key_length = QEV_BOOTMK_KEY_LENGTH,
    .aes_key = QEV_BOOTMK_AES_KEY,
    .not_listed = QEV_BOOTMK_NOT_LISTED,
    .usb_signed = QEV_BOOTMK_USB_SIGNED,
    .usb = QEV_BOOTMK_USB,
    .create = QEV_BOOTMK_CREATE,
    .bl2 = QEV_BOOTMK_BL2,
    .bl2_tail = QEV_BOOTMK_BL2_TAIL,
    .stage = QEV_BOOTMK_STAGE,
    .stage_short = QEV_BOOTMK_STAGE_SHORT,
    .signature = QEV_BOOTMK_SIGNATURE,
    .write = QEV_BOOTMK_WRITE,
    .defaults =
        {
            {0x1100000, 0, 0, 0, 0},
            {0x10100000, 0x5000000, 0x5100000, 0x300000, 0x200000},
            {0x5300000, 0x5300000, 0x5300000, 0x2000000, 0x1400000},
            {0x1000000, 0, 0, 0, 0},
        },
};

// On the signer's road a USB BL2 in a signed run is the signed one; it
// becomes the ".usb.bl2" form.
constexpr road SIGNER = {
    .no_bl2 = QEV_BOOTMK_FILE_NO_BL2,
    .key = QEV_BOOTMK_FILE_KEY,
    .key_length = QEV_BOOTMK_FILE_KEY_LENGTH,
    .aes_key = QEV_BOOTMK_FILE_AES_KEY,
    .not_listed = QEV_BOOTMK_FILE_NOT_LISTED,
    .usb_signed = 0,
    .usb = QEV_BOOTMK_FILE_USB,
    .create = QEV_BOOTMK_FILE_CREATE,
    .bl2 = QEV_BOOTMK_FILE_BL2,
    .bl2_tail = QEV_BOOTMK_FILE_BL2_TAIL,
    .stage = QEV_BOOTMK_FILE_STAGE,
    .stage_short = QEV_BOOTMK_FILE_STAGE_SHORT,
    .signature = QEV_BOOTMK_FILE_SIGNATURE,
    .write = QEV_BOOTMK_FILE_WRITE,
    .defaults =
        {
            {0x1100000, 0, 0, 0, 0},
            {0x10100000, 0x10000000, 0x10100000, 0x200000, 0x100000},
            {0x5300000, 0x32000000, 0x32320000, 0x3200, 0x100},
            {0x1000000, 0, 0, 0, 0},
        },
};

void put_load_info(uint8_t* p, const load_info& li) {
    qev_put_u64(p, li.a);
    qev_put_u64(p + 8, li.b);
    qev_put_u64(p + 16, li.c);
    qev_put_u32(p + 24, li.d);
    qev_put_u32(p + 28, li.e);
}

// A present stage: its open file and what its record takes from it.
struct stage_file {
    qev_stream f;
    int64_t data_at = 0;
    int64_t size = 0;  // bytes from the data start to the end
    bool prefixed = false;
    uint8_t load_info[QEV_LOAD_INFO_SIZE] = {};
    uint8_t boot_key[QEV_BOOT_RSA_KEY_SIZE] = {};
};

// Opens a stage file and reads its prefix and key. A file with a valid
// Bl3xHeaderPrefix brings its LoadInfo and has its key at 344 and its data
// at 1424; any other at 88 and 1168.
int open_stage(const char* option, const char* path, stage_file& st, const road& r) {
    if (!qev_name_ok(path)) return r.stage;
    st.f = qev_open(path, "rb");
    if (!st.f) {
        printf("qev log: error! Illegal [%s] %s\n", option, path);
        return r.stage;
    }
    const int64_t file_size = qev_stream_size(st.f.f);
    uint8_t head[QEV_BL3X_PREFIX_SIZE] = {};
    size_t got = 0;
    if (file_size < 0 || !qev_read_some(st.f.f, head, sizeof head, &got)) return r.stage;
    st.prefixed = memcmp(head, QEV_PREFIX_MAGIC, sizeof QEV_PREFIX_MAGIC) == 0 &&
                  qev_get_u32(head + QEV_PREFIX_SIZE_AT) == QEV_BL3X_PREFIX_SIZE &&
                  qev_get_u32(head + QEV_PREFIX_EXT_HEAD_AT) == QEV_BL3X_EXT_MAGIC;
    const int64_t key_at = st.prefixed ? QEV_PREFIXED_STAGE_KEY_AT : QEV_STAGE_KEY_AT;
    st.data_at = st.prefixed ? QEV_SIG3_PREFIXED_HEADER_AT : QEV_SIG3_HEADER_AT;
    // A stage is at least its image header; never a negative or empty size.
    if (file_size < st.data_at + static_cast<int64_t>(QEV_BL3X_HEADER_SIZE)) {
        printf("qev log: error! stage file %s is %lld bytes long, shorter than its headers\n", path,
               static_cast<long long>(file_size));
        return r.stage_short;
    }
    st.size = file_size - st.data_at;
    if (st.prefixed) memcpy(st.load_info, head + QEV_PREFIX_LOAD_INFO_AT, QEV_LOAD_INFO_SIZE);
    if (fseeko(st.f.f, key_at, SEEK_SET) != 0 || !qev_read_some(st.f.f, st.boot_key, sizeof st.boot_key, &got) ||
        got != sizeof st.boot_key || fseeko(st.f.f, st.data_at, SEEK_SET) != 0)
        return r.stage;
    return 0;
}

// Opens the BL2: at least 48 KiB, and nothing but zero padding beyond.
int open_bl2(const char* path, qev_stream& f, const road& r) {
    f = qev_open(path, "rb");
    if (!f) return r.bl2;
    const int64_t size = qev_stream_size(f.f);
    if (size < static_cast<int64_t>(QEV_BOOT_BL2_SIZE)) return r.bl2;
    if (size > static_cast<int64_t>(QEV_BOOT_BL2_SIZE)) {
        // Beyond 2 GiB nothing is read: too long whatever it holds.
        const int64_t beyond = size - static_cast<int64_t>(QEV_BOOT_BL2_SIZE);
        const int zero =
            size > QEV_FILE_LIMIT ? 0 : qev_file_zeros(fileno(f.f), static_cast<int64_t>(QEV_BOOT_BL2_SIZE), beyond);
        if (zero < 0) return r.bl2;
        if (zero == 0) {
            printf("qev log: error! BL2 %s is %lld bytes long, more than %zu\n", path, static_cast<long long>(size),
                   QEV_BOOT_BL2_SIZE);
            return r.bl2_tail;
        }
    }
    return fseeko(f.f, 0, SEEK_SET) == 0 ? 0 : r.bl2;
}

// Checks the signing key before anything is written: it loads, has a
// length that signs, is listed by its own keymax when it is a key package,
// and gives the AES key (its last 32 bytes).
int check_key(const char* key, uint8_t* aes, size_t& L, const road& r) {
    if (!qev_name_ok(key)) return r.key;
    if (!qev_exists(key)) {
        printf("qev log: error! Illegal [userkey] %s\n", key);
        return r.key;
    }
    {
        qev_rsa_context ctx;
        rsa_init(&ctx, 0, 0);
        if (qev_vq_load_rsa_key_file(&ctx, key) != 0) {
            printf("qev log: error! %s does not load as an RSA key\n", key);
            return r.key;
        }
        L = ctx.rsa.len;
    }
    if (!qev_signing_length(L)) {
        printf("qev log: error! the key of %s is not a 1024-, 2048- or 4096-bit key\n", key);
        return r.key_length;
    }
    uint8_t keymax[QEV_SIGNED_KEYMAX_FILE_SIZE];
    const qev_package_read found = qev_read_package_keymax(key, keymax);
    if (found == QEV_PACKAGE_UNREADABLE) {
        printf("qev log: error! the keymax of %s does not verify\n", key);
        return r.not_listed;
    }
    if (found == QEV_PACKAGE && qev_package_trusted(key, keymax) != 0) return r.not_listed;
    if (qev_read_aes_key(key, aes, QEV_AES_FROM_ANY_KEY_FILE) != 0) {
        printf("qev log: error! no AES key can be read from %s\n", key);
        return r.aes_key;
    }
    return 0;
}

// The header block before the stages: the table-of-contents header and the
// five info entries.
void prepare_block(uint8_t* block) {
    memset(block, 0, QEV_FIP_BLOCK_SIZE);
    qev_put_u32(block + QEV_FIP_NAME_AT, QEV_FIP_NAME);
    qev_put_u32(block + QEV_FIP_SERIAL_AT, QEV_FIP_SERIAL);
    for (size_t j = 0; j < QEV_FIP_INFOS; ++j) {
        uint8_t* e = block + QEV_FIP_INFO_AT + QEV_FIP_ENTRY_SIZE * j;
        memcpy(e, INFO_UUIDS[j], 16);
        qev_put_u64(e + 16, QEV_FIP_RECORDS_AT + QEV_FIP_RECORD_SIZE * j);
        qev_put_u64(e + 24, QEV_FIP_RECORD_SIZE);
    }
}

// Signs the digest into the block's last L bytes with the key loaded anew
// (so the key-format flag is its own), checked under the key's N and E.
int sign_block(const char* key, const uint8_t* digest, uint8_t* block, size_t L, const road& r) {
    qev_rsa_context ctx;
    rsa_init(&ctx, 0, 0);
    if (qev_vq_load_rsa_key_file(&ctx, key) != 0 || ctx.rsa.len != L) return r.key;
    const int rc = qev_rsa_sign_checked(&ctx, digest, block + QEV_FIP_BLOCK_SIZE - L);
    if (rc == QEV_RSA_MISMATCH) {
        printf("qev log: error! the signature does not verify under the key of %s\n", key);
        return r.signature;
    }
    return rc;
}

int boot_make(const char* const opt[QEV_BOOT_MAKE_SLOTS], const road& r) {
    const char* bl2 = opt[QEV_BM_BL2];
    const char* key = opt[QEV_BM_USERKEY];
    const char* usb = opt[QEV_BM_BL2USB];
    if (!bl2 || !qev_name_ok(bl2) || !qev_exists(bl2)) return r.no_bl2;

    // A key slot signs; a key that cannot sign is refused, never dropped.
    const bool sign = key != nullptr;
    qev_secret_bytes aes(QEV_AES_KEY_SIZE);
    size_t L = 0;
    if (sign) {
        const int rc = check_key(key, aes.data(), L, r);
        if (rc != 0) return rc;
    }
    if (usb) {
        if (sign && r.usb_signed != 0) {
            printf("qev log: error! a signed image takes a signed USB BL2: sign the unsigned image with bootsig3\n");
            return r.usb_signed;
        }
        if (!qev_name_ok(usb)) return r.usb;
        const int64_t n = qev_file_size_of(usb);
        if (n < 0 || !qev_open(usb, "rb")) {
            printf("qev log: error! Illegal [bl2usb] %s\n", usb);
            return r.usb;
        }
        if (n > QEV_USB_BL2_MAX) {
            printf("qev log: error! USB BL2 %s is %lld bytes long, more than %lld\n", usb, static_cast<long long>(n),
                   static_cast<long long>(QEV_USB_BL2_MAX));
            return r.usb;
        }
    }

    std::string output;
    if (opt[QEV_BM_OUTPUT]) {
        if (!qev_name_ok(opt[QEV_BM_OUTPUT])) return r.create;
        output = opt[QEV_BM_OUTPUT];
    } else if (!qev_make_name(output, "%s%s", bl2, sign ? ".encrypt" : ".pkg")) {
        return r.create;
    }
    std::string forms[QEV_BOOT_FORMS];
    int rc = qev_boot_form_names(output.c_str(), forms);
    if (rc != 0) return rc;
    // No output lands on an input, and no two on one file.
    const char* inputs[] = {bl2, opt[1], opt[2], opt[3], opt[4], key, usb};
    for (const char* in : inputs) {
        if (qev_same_file(output.c_str(), in)) return r.create;
        for (size_t i = 0; i < QEV_BOOT_FORMS; ++i)
            if (qev_same_file(forms[i].c_str(), in)) return QEV_BOOT_FORM_CODES[i];
    }
    for (size_t i = 0; i < QEV_BOOT_FORMS; ++i)
        if (qev_same_output(output.c_str(), forms[i].c_str())) return QEV_BOOT_FORM_CODES[i];

    qev_stream bl2_in;
    rc = open_bl2(bl2, bl2_in, r);
    if (rc != 0) return rc;
    // Every stage named is packed or the run fails; an empty slot is a missing stage.
    stage_file stages[QEV_FIP_STAGES];
    int64_t end = QEV_BOOT_STAGES_AT;
    for (size_t s = 0; s < QEV_FIP_STAGES; ++s) {
        if (!opt[QEV_BM_BL30 + s]) continue;
        rc = open_stage(STAGE_NAMES[s], opt[QEV_BM_BL30 + s], stages[s], r);
        if (rc != 0) return rc;
        end += stages[s].size;
    }
    // Room for the USB block, the upgrade signature and the SD-card sector.
    if (end > QEV_FILE_LIMIT - 2 * QEV_USB_BL2_MAX - 2048) return r.write;

    qev_output image;
    if (!qev_output_create(image, output.c_str(), false)) return r.create;
    FILE* out = image.s.f;

    qev_secret_bytes block_bytes(QEV_FIP_BLOCK_SIZE);
    uint8_t* block = block_bytes.data();
    prepare_block(block);
    if (qev_file_copy(bl2_in.f, out, QEV_BOOT_BL2_SIZE) != 0 || !qev_write(out, block, QEV_FIP_BLOCK_SIZE))
        return r.write;
    bl2_in = qev_stream{};

    uint64_t offset = QEV_FIP_FIRST_OFFSET;
    for (size_t s = 0; s < QEV_FIP_STAGES; ++s) {
        stage_file& st = stages[s];
        const bool present = opt[QEV_BM_BL30 + s] != nullptr;
        uint8_t* entry = block + QEV_FIP_TOC_AT + QEV_FIP_ENTRY_SIZE * s;
        uint8_t* record = block + QEV_FIP_RECORDS_AT + QEV_FIP_RECORD_SIZE * s;
        memcpy(entry, qev_fip_uuid(s + 1), QEV_STAGE_ID_SIZE);
        qev_put_u64(entry + QEV_FIP_ENTRY_OFFSET_AT, offset);
        if (!present) {
            // A missing stage: size 0, the default LoadInfo, no info entry.
            put_load_info(record + QEV_FIR_LOAD_INFO_AT, r.defaults[s]);
            memset(block + QEV_FIP_INFO_AT + QEV_FIP_ENTRY_SIZE * s, 0, QEV_FIP_ENTRY_SIZE);
            continue;
        }
        qev_put_u64(entry + QEV_FIP_ENTRY_SIZE_AT, static_cast<uint64_t>(st.size));
        if (st.prefixed)
            memcpy(record + QEV_FIR_LOAD_INFO_AT, st.load_info, QEV_LOAD_INFO_SIZE);
        else
            put_load_info(record + QEV_FIR_LOAD_INFO_AT, r.defaults[s]);
        if (sign) {
            qev_put_u32(record + QEV_FIR_AES_SIZE_AT, 256);
            memcpy(record + QEV_FIR_KEY_IV_AT, aes.data(), QEV_AES_KEY_SIZE);
        }
        memcpy(record + QEV_FIR_BOOT_KEY_AT, st.boot_key, QEV_BOOT_RSA_KEY_SIZE);
        if (qev_file_copy(st.f.f, out, st.size) != 0) return r.write;
        st.f = qev_stream{};
        offset += static_cast<uint64_t>(st.size);
    }

    // Digest, then in a signed run the signature and the encryption.
    const size_t digested_end = sign ? QEV_FIP_BLOCK_SIZE - L : QEV_FIP_DIGEST_AT;
    uint8_t digest[QEV_SHA256_SIZE];
    if (!qev_sha256_of(block + QEV_FIP_SIGNED_FROM, digested_end - QEV_FIP_SIGNED_FROM, digest)) return r.write;
    memcpy(block + QEV_FIP_DIGEST_AT, digest, sizeof digest);
    if (sign) {
        rc = sign_block(key, digest, block, L, r);
        if (rc != 0) return rc;
        if (!qev_aes256_cbc(aes.data(), nullptr, true, block, QEV_FIP_BLOCK_SIZE)) return r.write;
    }
    if (fseeko(out, static_cast<off_t>(QEV_FIP_BLOCK_AT), SEEK_SET) != 0 || !qev_write(out, block, QEV_FIP_BLOCK_SIZE))
        return r.write;

    // Unsigned: the USB BL2 LZ4-compressed behind the stages, and its record.
    if (usb && !sign) {
        qev_lz4_block lz;
        if (qev_lz4_block_make(usb, lz) != 0) return r.usb;
        const size_t rounded = qev_round_up(lz.length, 16);
        if (rounded > lz.capacity || fseeko(out, 0, SEEK_END) != 0) return r.write;
        const off_t at = ftello(out);
        uint8_t record[QEV_USB_RECORD_SIZE];
        memcpy(record, QEV_USB_RECORD_MAGIC, 4);
        qev_put_u32(record + QEV_USB_RECORD_OFFSET_AT, static_cast<uint32_t>(at));
        qev_put_u32(record + QEV_USB_RECORD_SIZE_AT, static_cast<uint32_t>(QEV_LZ4_HEADER_SIZE + rounded));
        memcpy(record + QEV_USB_RECORD_MAGIC2_AT, QEV_USB_RECORD_MAGIC, 4);
        if (at < 0 || !qev_write(out, lz.header, QEV_LZ4_HEADER_SIZE) || !qev_write(out, lz.data.get(), rounded) ||
            fseeko(out, 0, SEEK_SET) != 0 || !qev_write(out, record, sizeof record))
            return r.write;
    }
    if (fflush(out) != 0 || ferror(out)) return r.write;

    // The forms and, with a key, the upgrade signature; then everything at once.
    const char* post[QEV_UBOOT_POST_SLOTS] = {output.c_str(), sign ? key : nullptr, usb};
    qev_boot_forms staged;
    rc = qev_uboot_process_staged(image.temp.c_str(), post, staged);
    if (rc != 0) return rc;
    qev_output* outs[] = {&image, &staged.out[0], &staged.out[1], &staged.out[2]};
    if (!qev_output_commit(outs, sizeof outs / sizeof outs[0])) return r.write;
    return 0;
}

const qev_option BOOTMK_OPTIONS[] = {
    {"bl2", 'b', true},    {"bl30", '0', true},   {"bl31", '1', true},   {"bl32", '2', true},
    {"bl33", '3', true},   {"bl3x", 'x', false},  {"output", 'o', true}, {"userkey", 'u', true},
    {"input", 'i', false}, {"level", 'l', false}, {"bl2usb", 'U', true},
};
static_assert(sizeof BOOTMK_OPTIONS / sizeof BOOTMK_OPTIONS[0] + 1 == QEV_BOOT_MAKE_SLOTS);

}  // namespace

const uint8_t* qev_fip_uuid(size_t entry) {
    if (entry == 0) return BL2_UUID;
    return entry <= QEV_FIP_STAGES ? qev_stage_identifier(STAGE_NAMES[entry - 1]) : nullptr;
}

int qev_boot_make_file_v3(const char* const options[QEV_BOOT_MAKE_SLOTS]) { return boot_make(options, SIGNER); }

int qev_boot_make_v3(int argc, char** argv) {
    qev_slots slots;
    if (!qev_parse_options(argc, argv, BOOTMK_OPTIONS, slots)) return QEV_BOOTMK_NO_BL2;
    return boot_make(slots.v, BOOTMK);
}

int qev_boot_make(int argc, char** argv) {
    qev_slots slots;
    if (!qev_parse_options(argc, argv, BOOTMK_OPTIONS, slots)) return QEV_BOOTMK_NO_BL2;
    qev_rewind_options();
    return qev_boot_make_v3(argc, argv);
}
