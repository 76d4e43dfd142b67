#include "image_signer.h"

#include "bytes.h"
#include "cli.h"
#include "commands.h"
#include "crypto.h"
#include "file_ops.h"
#include "file_util.h"
#include "key_data.h"
#include "key_file.h"
#include "key_trust.h"
#include "random_source.h"
#include "rsa_key.h"
#include "stage_encryption.h"
#include "stage_signer.h"
#include "upgrade_signature.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t SECTOR = 512;
constexpr uint64_t PART_ALIGN = 2048;
// Fresh numbers tried for a family of temporaries before the step fails.
constexpr int FAMILY_ATTEMPTS = 100;

const char* const PART_NAMES[QEV_ANDROID_PARTS] = {"kernel", "ramdisk", "second stage"};

// Both commands: input, qevuserkey, output.
const qev_option OPTIONS[] = {{"input", 'i', true}, {"qevuserkey", 'q', true}, {"output", 'o', true}};
enum : size_t { SLOT_INPUT = 0, SLOT_KEY = 1, SLOT_OUTPUT = 2 };

// Temporaries of one signed part: "<base>.<n>" and the files derived from
// it, every name reserved exclusively (0600) before anything is written.
// The encrypting and signing steps then put their results over the
// reservations, and everything named here goes when the object does.
struct temp_family {
    qev_temp_file f[3];
};

void drop(qev_temp_file& t) {
    if (t.s.f) {
        fclose(t.s.f);
        t.s.f = nullptr;
    }
    if (!t.path.empty()) unlink(t.path.c_str());
    t.path.clear();
}

enum reserve_result { RESERVED, TAKEN, FAILED };

// Creates the file as the run's own temporary, open "wb+" in t.s (the
// stream of a file that a later step replaces is closed by the caller); a
// name that is there already is taken.
reserve_result reserve(qev_temp_file& t, const std::string& name) {
    if (qev_temp_create(t, "%s", name.c_str(), false)) return RESERVED;
    struct stat st;
    return lstat(name.c_str(), &st) == 0 ? TAKEN : FAILED;
}

// The names of a family at their widest number, and the signer's temporary
// beside the last (the signed file), checked before anything is created.
bool family_names_ok(const char* base, const char* const* patterns, size_t n, int widest) {
    std::string name;
    for (size_t i = 0; i < n; ++i)
        if (!qev_make_name(name, patterns[i], base, widest)) return false;
    return qev_temp_name_ok(QEV_STAGE_SIGN_TEMP, name.c_str(), true);
}

// Reserves the family; the first number is `first` when it is not negative,
// each further one a fresh draw of the C library's generator under `mask`.
bool create_family(const char* base, const char* const* patterns, size_t n, int first, int mask,
                   temp_family& family) {
    for (int attempt = 0; attempt < FAMILY_ATTEMPTS; ++attempt) {
        const int number = attempt == 0 && first >= 0 ? first : (rand() & mask);
        bool clash = false;
        for (size_t i = 0; i < n && !clash; ++i) {
            std::string name;
            if (!qev_make_name(name, patterns[i], base, number)) return false;
            const reserve_result r = reserve(family.f[i], name);
            if (r == FAILED) return false;
            clash = r == TAKEN;
        }
        if (!clash) return true;
        for (size_t i = 0; i < n; ++i) drop(family.f[i]);
    }
    return false;
}

// The signing key as both commands need it: it loads, transforms 128-, 256-
// or 512-byte chunks, gives the version-3 key data whose BootRsaKey the
// parts' key blocks carry and, as a key package, has a keymax that verifies
// and lists it.
struct signing_key {
    uint8_t boot_key[QEV_BOOT_RSA_KEY_SIZE] = {};
    uint8_t hash[QEV_SHA256_SIZE] = {};  // the key blocks' key hash
    size_t length = 0;
};

enum key_verdict { KEY_OK, KEY_NO_LOAD, KEY_UNFIT, KEY_KEYMAX, KEY_NOT_LISTED };

key_verdict check_key(const char* key, signing_key& k) {
    {
        qev_rsa_context ctx;
        rsa_init(&ctx, 0, 0);
        if (qev_vq_load_rsa_key_file(&ctx, key) != 0) return KEY_NO_LOAD;
        k.length = ctx.rsa.len;
    }
    if (!qev_signing_length(k.length)) return KEY_UNFIT;
    uint8_t entry[QEV_KEY_ENTRY_SIZE];
    qev_key_entry_preset(entry);
    std::unique_ptr<uint8_t[]> data(new uint8_t[QEV_KEY_DATA_MAX]());
    const int size = qev_create_key_from_file_x(0, key, data.get(), entry, QEV_STAGE_KEY_DATA_BASE);
    if (size != static_cast<int>(QEV_KEY_DATA_V3_SIZE) || !qev_key_type_is_data(entry[QEV_KE_TYPE_AT])) return KEY_UNFIT;
    memcpy(k.boot_key, data.get() + QEV_KEY_DATA_V3_VALUES_AT, QEV_BOOT_RSA_KEY_SIZE);
    if (4 * static_cast<size_t>(qev_get_u32(k.boot_key + QEV_BRK_WORDS_AT)) != k.length) return KEY_UNFIT;
    if (!qev_sha256_of(k.boot_key, QEV_SKB_HASHED_SIZE, k.hash)) return KEY_UNFIT;

    uint8_t keymax[QEV_SIGNED_KEYMAX_FILE_SIZE];
    switch (qev_read_package_keymax(key, keymax)) {
    case QEV_NOT_A_PACKAGE:
        return KEY_OK;
    case QEV_PACKAGE_UNREADABLE:
        return KEY_KEYMAX;
    case QEV_PACKAGE:
        break;
    }
    const int trust = qev_keymax_lists(keymax, k.boot_key);
    if (trust == QEV_TRUST_KEYMAX) return KEY_KEYMAX;
    return trust == 0 ? KEY_OK : KEY_NOT_LISTED;
}

// Prints why a loaded key is refused; false for a key that may sign.
bool key_refused(key_verdict v, const char* key) {
    switch (v) {
    case KEY_OK:
        return false;
    case KEY_NO_LOAD:
    case KEY_UNFIT:
        printf("qev log: error! Illegal key [%s]\n", key);
        break;
    case KEY_KEYMAX:
        printf("qev log: error! the keymax of %s does not verify\n", key);
        break;
    case KEY_NOT_LISTED:
        printf("qev log: error! the keymax of %s does not list its user key\n", key);
        break;
    }
    return true;
}

// The output's name: the option, else the input's name with ".encrypt".
bool output_name(std::string& out, const char* option, const char* input) {
    if (option) {
        out = option;
        return qev_name_ok(option);
    }
    return qev_make_name(out, "%s%s", input, ".encrypt");
}

bool names_an_input(const std::string& output, const char* input, const char* key) {
    if (!qev_same_file(output.c_str(), input) && !qev_same_file(output.c_str(), key)) return false;
    printf("qev log: error! Illegal [%s] %s\n", "output", output.c_str());
    return true;
}

// The stage encryption of `plain` into `enc`, with a random key and IV.
int encrypt(const std::string& plain, const std::string& enc) {
    const char* request[QEV_STAGE_ENCRYPT_SLOTS] = {};
    request[QEV_SE_INPUT] = plain.c_str();
    request[QEV_SE_OUTPUT] = enc.c_str();
    return qev_bl3_enc_file(request);
}

// The version-2 stage signature of `enc` into `sig` with the key.
int sign(const std::string& enc, const char* key, const std::string& sig) {
    const char* request[QEV_STAGE_SIGN_SLOTS] = {};
    request[QEV_SS_INPUT] = enc.c_str();
    request[QEV_SS_KEY_B] = key;
    request[QEV_SS_OUTPUT] = sig.c_str();
    return qev_bl3_sig_file(request);
}

// ---------------------------------------------------------------- imgsig

const char* const IMG_PATTERNS[] = {"%s.%d", "%s.%d.enc", "%s.%d.enc.sig"};

struct image_part {
    uint32_t size = 0;         // in the input; 0: absent
    uint64_t input_at = 0;     // where it starts in the input
    uint32_t protected_size = 0;
    uint64_t output_at = 0;
};

// The protected size a part of n bytes gets: its padded payload behind the
// 512-byte control block, raised to whole 2048-byte pieces.
uint64_t protected_size_of(uint64_t n) {
    return qev_round_up(qev_round_up(n, SECTOR) + SECTOR, PART_ALIGN);
}

// Reads the parts from the header page and tests that the input holds them
// and that the output can address them; computed in 64 bits.
int image_layout(const uint8_t* page, int64_t input_size, const char* input, image_part parts[QEV_ANDROID_PARTS]) {
    if (input_size < static_cast<int64_t>(QEV_ANDROID_PAGE)) {
        printf("qev log: error! %s is shorter than its %zu-byte header page\n", input, QEV_ANDROID_PAGE);
        return QEV_IMGSIG_LAYOUT;
    }
    const uint32_t page_size = qev_get_u32(page + QEV_ANDROID_PAGE_SIZE_AT);
    if (page_size != QEV_ANDROID_PAGE) {
        printf("qev log: error! page size %u of %s is not %zu\n", page_size, input, QEV_ANDROID_PAGE);
        return QEV_IMGSIG_LAYOUT;
    }
    uint64_t in_at = QEV_ANDROID_PAGE;
    uint64_t out_at = QEV_ANDROID_PAGE;
    for (size_t i = 0; i < QEV_ANDROID_PARTS; ++i) {
        image_part& p = parts[i];
        p.size = qev_get_u32(page + QEV_ANDROID_SIZE_AT[i]);
        p.input_at = in_at;
        p.output_at = out_at;
        if (p.size == 0) continue;
        if (in_at + p.size > static_cast<uint64_t>(input_size)) {
            printf("qev log: error! the %s of %s ends beyond the file\n", PART_NAMES[i], input);
            return QEV_IMGSIG_LAYOUT;
        }
        in_at += qev_round_up(p.size, PART_ALIGN);
        out_at += protected_size_of(p.size);
    }
    // The descriptors hold 32-bit offsets; the file steps address 2 GiB.
    if (out_at + QEV_UPGRADE_BLOCK_SIZE > static_cast<uint64_t>(QEV_FILE_LIMIT)) {
        printf("qev log: error! the secure image of %s would be too large\n", input);
        return QEV_IMGSIG_LAYOUT;
    }
    return 0;
}

// Copies, encrypts and signs one part, checks what the steps made and
// appends the protected data to the output; 0, QEV_IMGSIG_PART or
// QEV_IMGSIG_WRITE.
int make_part(FILE* in, const char* input, size_t index, image_part& p, const char* key, const signing_key& k,
              FILE* out) {
    auto refused = [&](const char* what) {
        printf("qev log: error! the %s of %s cannot be %s\n", PART_NAMES[index], input, what);
        return QEV_IMGSIG_PART;
    };
    temp_family t;
    if (!create_family(input, IMG_PATTERNS, 3, static_cast<int>(index), INT_MAX, t)) return refused("copied");
    const std::string& plain = t.f[0].path;
    const std::string& enc = t.f[1].path;
    const std::string& sig = t.f[2].path;

    // The encrypting and signing steps put their files over the reservations.
    if (!qev_close(t.f[1].s) || !qev_close(t.f[2].s)) return refused("copied");
    const uint64_t padded = qev_round_up(p.size, SECTOR);
    FILE* copy = t.f[0].s.f;
    if (fseeko(in, static_cast<off_t>(p.input_at), SEEK_SET) != 0 || qev_file_copy(in, copy, p.size) != 0 ||
        (padded > p.size && qev_file_pad(copy, static_cast<int64_t>(padded - p.size), 0) != 0) ||
        !qev_close(t.f[0].s))
        return refused("copied");

    // The encrypted file: the control block and the padded payload; a part
    // that the step leaves alone (it already is an encrypted stage file) or
    // takes as a stage with a load record has another size.
    const uint64_t encrypted = padded + SECTOR;
    const uint64_t grown = protected_size_of(p.size);
    if (encrypt(plain, enc) != 0 || qev_file_size_of(enc.c_str()) != static_cast<int64_t>(encrypted) ||
        (grown > encrypted && qev_file_boom(enc.c_str(), static_cast<int64_t>(grown), 0) != 0))
        return refused("encrypted");

    // The signed file: the key block, then the encrypted file.
    if (sign(enc, key, sig) != 0 ||
        qev_file_size_of(sig.c_str()) != static_cast<int64_t>(QEV_STAGE_KEY_BLOCK_SIZE + grown))
        return refused("signed");
    qev_stream s = qev_open(sig.c_str(), "rb");
    uint8_t block[QEV_STAGE_KEY_BLOCK_SIZE];
    size_t got = 0;
    if (!s || !qev_read_some(s.f, block, sizeof block, &got) || got != sizeof block ||
        memcmp(block + QEV_SKB_HASH_AT, k.hash, QEV_SHA256_SIZE) != 0)
        return refused("signed");
    if (qev_file_copy(s.f, out, static_cast<int64_t>(grown)) != 0) return QEV_IMGSIG_WRITE;
    p.protected_size = static_cast<uint32_t>(grown);
    return 0;
}

// Fills the secure image header and the Android size fields of the page.
void fill_header(uint8_t* page, const image_part parts[QEV_ANDROID_PARTS], const signing_key& k) {
    uint8_t* h = page + QEV_SECURE_HEADER_AT;
    memcpy(h, QEV_SECURE_MAGIC, sizeof QEV_SECURE_MAGIC);
    qev_put_u32(h + QEV_SIH_VERSION_AT, QEV_SECURE_VERSION);
    const uint32_t count = 3 - (parts[1].size == 0 ? 1 : 0) - (parts[2].size == 0 ? 1 : 0);
    qev_put_u32(h + QEV_SIH_COUNT_AT, count);
    qev_time_number_text(h + QEV_SIH_TIME_AT, QEV_SIH_TIME_SIZE, 2);
    for (size_t i = 0; i < QEV_ANDROID_PARTS; ++i) {
        const image_part& p = parts[i];
        qev_put_u32(page + QEV_ANDROID_SIZE_AT[i], p.protected_size);
        if (p.size == 0) continue;
        uint8_t* d = h + QEV_SIH_PARTS_AT + i * QEV_PART_DESCRIPTOR_SIZE;
        memset(d, 0, QEV_PART_DESCRIPTOR_SIZE);
        qev_put_u32(d + QEV_IPD_OFFSET_AT, static_cast<uint32_t>(p.output_at));
        qev_put_u32(d + QEV_IPD_SIZE_AT, p.size);
        qev_put_u32(d + QEV_IPD_PROTECTED_AT, p.protected_size);
        qev_put_u32(d + QEV_IPD_PAGE_AT, static_cast<uint32_t>(QEV_ANDROID_PAGE));
        qev_put_u32(d + QEV_IPD_PROTECTED2_AT, p.protected_size);
        memcpy(d + QEV_IPD_KEY_HASH_AT, k.hash, QEV_SHA256_SIZE);
    }
}

// Signs page bytes 0 to 1535 into 1536 on and fills the rest of the page
// with random bytes; the signature must verify under the key whose hash the
// descriptors carry.
int sign_page(uint8_t* page, const char* key, const signing_key& k) {
    uint8_t digest[QEV_SHA256_SIZE];
    if (!qev_sha256_of(page, QEV_PAGE_SIGNED_SIZE, digest)) return QEV_IMGSIG_SIGN;
    // Loaded just before the signature: the key-format flag is this key's.
    qev_rsa_context ctx;
    rsa_init(&ctx, 0, 0);
    if (qev_vq_load_rsa_key_file(&ctx, key) != 0) return QEV_IMGSIG_KEY;
    if (ctx.rsa.len != k.length) return QEV_IMGSIG_KEY;
    uint8_t* sig = page + QEV_PAGE_SIGNED_SIZE;
    if (rsa_pkcs1_sign(&ctx, digest, sig) != 0 || !qev_boot_rsa_key_verifies(k.boot_key, digest, sig, k.length)) {
        printf("qev log: error! the signature of the header page does not verify under %s\n", key);
        return QEV_IMGSIG_SIGN;
    }
    qev_rand_fill(sig + k.length, QEV_ANDROID_PAGE - QEV_PAGE_SIGNED_SIZE - k.length);
    return 0;
}

// ---------------------------------------------------------------- binsig

const char* const BIN_PATTERNS[] = {"%s.%d.enc", "%s.%d.enc.sig"};
constexpr int BIN_NUMBER_MASK = 0xFFFF;

// Encrypts and signs the input (open in `in`) into the family's files;
// checks the sizes the steps must give. 0 or QEV_BINSIG_SIGNED_FILE.
int make_signed_binary(qev_stream& in, const char* input, const char* key, temp_family& t) {
    uint8_t head[4] = {};
    size_t got = 0;
    const int64_t size = qev_stream_size(in.f);
    const bool read = size >= 0 && qev_read_some(in.f, head, sizeof head, &got);
    in = qev_stream{};
    // A binary with a load record in front is taken as a stage: the record
    // stays out of the payload and its head goes in front of the signed file.
    const bool ext_header = got == sizeof head && qev_get_u32(head) == QEV_BL3X_EXT_MAGIC;
    const int64_t payload = ext_header ? size - static_cast<int64_t>(SECTOR) : size;
    const int64_t encrypted = static_cast<int64_t>(qev_round_up(payload > 0 ? payload : 0, SECTOR) + SECTOR);
    const int64_t signed_size = (ext_header ? static_cast<int64_t>(QEV_CTRL_LOAD_HEAD_SIZE) : 0) +
                                static_cast<int64_t>(QEV_STAGE_KEY_BLOCK_SIZE) + encrypted;

    const std::string& enc = t.f[0].path;
    const std::string& sig = t.f[1].path;
    int rc = read ? encrypt(input, enc) : -1;
    if (rc == 0 && qev_file_size_of(enc.c_str()) != encrypted) rc = -1;
    if (rc == 0) rc = sign(enc, key, sig);
    if (rc == 0 && qev_file_size_of(sig.c_str()) != signed_size) rc = -1;
    if (rc != 0) {
        printf("qev log: error! %s cannot be encrypted and signed\n", input);
        return QEV_BINSIG_SIGNED_FILE;
    }
    return 0;
}

}  // namespace

int qev_img_sig(int argc, char** argv) {
    qev_slots slots;
    if (!qev_parse_options(argc, argv, OPTIONS, slots) || !qev_option_names_ok(OPTIONS, slots)) return QEV_IMGSIG_ARGS;
    const char* input = slots[SLOT_INPUT];
    const char* key = slots[SLOT_KEY];
    if (!key) return QEV_IMGSIG_ARGS;
    if (!qev_exists(key)) {
        printf("qev log: error! Illegal key [%s]\n", key);
        return QEV_IMGSIG_ARGS;
    }
    if (!input) {
        printf("qev log: error! Please set input first!\n");
        return QEV_IMGSIG_ARGS;
    }
    if (!qev_exists(input)) {
        printf("qev log: error! Illegal [%s] %s\n", "input", input);
        return QEV_IMGSIG_ARGS;
    }
    std::string output;
    if (!output_name(output, slots[SLOT_OUTPUT], input) || names_an_input(output, input, key)) return QEV_IMGSIG_OPEN;

    // The header page is read and tested before anything is made.
    qev_stream in = qev_open(input, "rb");
    if (!in) return QEV_IMGSIG_OPEN;
    const int64_t input_size = qev_stream_size(in.f);
    if (input_size < 0) return QEV_IMGSIG_OPEN;
    uint8_t page[QEV_ANDROID_PAGE] = {};
    size_t got = 0;
    if (!qev_read_some(in.f, page, sizeof page, &got)) return QEV_IMGSIG_OPEN;
    if (memcmp(page, QEV_ANDROID_MAGIC, sizeof QEV_ANDROID_MAGIC) != 0) return QEV_IMGSIG_NOT_ANDROID;
    if (memcmp(page + QEV_SECURE_HEADER_AT, QEV_SECURE_MAGIC, sizeof QEV_SECURE_MAGIC) == 0) return QEV_IMGSIG_SIGNED;
    image_part parts[QEV_ANDROID_PARTS];
    int rc = image_layout(page, input_size, input, parts);
    if (rc != 0) return rc;
    for (size_t i = QEV_PAGE_SIGNED_SIZE; i < QEV_ANDROID_PAGE; ++i)
        if (page[i] != 0) return QEV_IMGSIG_PAGE_TAIL;

    signing_key k;
    const key_verdict verdict = check_key(key, k);
    if (verdict == KEY_NO_LOAD) return QEV_IMGSIG_KEY;
    if (key_refused(verdict, key)) return QEV_IMGSIG_KEY;
    if (!family_names_ok(input, IMG_PATTERNS, 3, INT_MAX)) return QEV_IMGSIG_PART;

    qev_output out;
    if (!qev_output_create(out, output.c_str(), false)) return QEV_IMGSIG_OPEN;
    if (!qev_write(out.s.f, page, sizeof page)) return QEV_IMGSIG_WRITE;
    for (size_t i = 0; i < QEV_ANDROID_PARTS; ++i) {
        if (parts[i].size == 0) continue;
        rc = make_part(in.f, input, i, parts[i], key, k, out.s.f);
        if (rc != 0) return rc;
    }
    in = qev_stream{};

    fill_header(page, parts, k);
    rc = sign_page(page, key, k);
    if (rc != 0) return rc;
    if (fseeko(out.s.f, 0, SEEK_SET) != 0 || !qev_write(out.s.f, page, sizeof page) || fflush(out.s.f) != 0 ||
        ferror(out.s.f))
        return QEV_IMGSIG_WRITE;

    // The upgrade signature goes behind the image in its temporary; a key
    // that is no key package gives an image without one.
    const char* upgrade[QEV_UPGRADE_SIGN_SLOTS] = {out.temp.c_str(), key, nullptr};
    rc = qev_upgrade_sig_staged(upgrade);
    if (rc != 0 && rc != QEV_UPG_NOT_PACKAGE) return rc;
    if (!qev_output_commit(out)) return QEV_IMGSIG_WRITE;
    return 0;
}

int qev_bin_sig(int argc, char** argv) {
    qev_slots slots;
    if (!qev_parse_options(argc, argv, OPTIONS, slots) || !qev_option_names_ok(OPTIONS, slots)) return QEV_BINSIG_ARGS;
    const char* input = slots[SLOT_INPUT];
    const char* key = slots[SLOT_KEY];
    if (!key || !qev_exists(key)) {
        printf("qev log: error! Illegal key [%s]\n", key ? key : "(null)");
        return QEV_BINSIG_ARGS;
    }
    qev_stream in = input && qev_exists(input) ? qev_open(input, "rb") : qev_stream{};
    if (!in) {
        printf("qev log: error! Illegal [%s] %s\n", "input", input ? input : "(null)");
        return QEV_BINSIG_ARGS;
    }
    std::string output;
    if (!output_name(output, slots[SLOT_OUTPUT], input) || names_an_input(output, input, key)) return QEV_BINSIG_ARGS;
    signing_key k;
    if (key_refused(check_key(key, k), key)) return QEV_BINSIG_ARGS;
    if (!family_names_ok(input, BIN_PATTERNS, 2, BIN_NUMBER_MASK)) return QEV_BINSIG_SIGNED_FILE;

    qev_output out;
    {
        temp_family t;
        if (!create_family(input, BIN_PATTERNS, 2, -1, BIN_NUMBER_MASK, t)) {
            printf("qev log: error! no temporary file can be made beside %s\n", input);
            return QEV_BINSIG_SIGNED_FILE;
        }
        if (!qev_close(t.f[0].s) || !qev_close(t.f[1].s)) return QEV_BINSIG_SIGNED_FILE;
        int rc = make_signed_binary(in, input, key, t);
        if (rc != 0) return rc;

        // The output: the signed file from the key hash on.
        qev_stream sig = qev_open(t.f[1].path.c_str(), "rb");
        const int64_t size = sig ? qev_stream_size(sig.f) : -1;
        if (size < static_cast<int64_t>(QEV_BINSIG_FROM) || fseeko(sig.f, QEV_BINSIG_FROM, SEEK_SET) != 0)
            return QEV_BINSIG_SIGNED_FILE;
        if (!qev_output_create(out, output.c_str(), false) ||
            qev_file_copy(sig.f, out.s.f, size - static_cast<int64_t>(QEV_BINSIG_FROM)) != 0 ||
            fflush(out.s.f) != 0 || ferror(out.s.f))
            return QEV_BINSIG_WRITE;
    }

    const char* upgrade[QEV_UPGRADE_SIGN_SLOTS] = {out.temp.c_str(), key, nullptr};
    const int rc = qev_upgrade_sig_staged(upgrade);
    if (rc != 0) {
        printf("qev log : upg fail with Ln=%d\n", rc);
        return rc;
    }
    if (!qev_output_commit(out)) return QEV_BINSIG_WRITE;
    return 0;
}
