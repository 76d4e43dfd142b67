#include "stage_signer.h"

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
#include "random_source.h"
#include "rsa_key.h"
#include "signed_block.h"
#include "stage_encryption.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace {

constexpr size_t SECTOR = 512;
// The temporary of both signers, and the "%s.lz4" of it that compression adds.
constexpr const char* TEMP_LZ4_PATTERN = "%s.%09d.tp.lz4";
constexpr size_t RANDOM_TAIL_AT = 336;  // the control block's filler, 176 bytes
constexpr uint32_t KEY_BLOCK_TOTAL = QEV_SKB_BOOT_KEY_AT + 1080;  // values offset + 1080 = 1168

struct stage_type {
    const char* name;
    uint8_t id[QEV_STAGE_ID_SIZE];
};

// Stage identifiers in header order: the Arm Trusted Firmware FIP UUIDs of
// BL30, BL31, BL32 and BL33, and this system's own BL301 identifier.
constexpr stage_type STAGE_TYPES[] = {
    {"bl30", {0x97, 0x66, 0xfd, 0x3d, 0x89, 0xbe, 0xe8, 0x49, 0xae, 0x5d, 0x78, 0xa1, 0x40, 0x60, 0x82, 0x13}},
    {"bl301", {0xdd, 0xcc, 0xbb, 0xaa, 0xcd, 0xab, 0xef, 0xef, 0xab, 0xcd, 0x12, 0x34, 0x56, 0x78, 0xab, 0xcd}},
    {"bl31", {0x47, 0xd4, 0x08, 0x6d, 0x4c, 0xfe, 0x98, 0x46, 0x9b, 0x95, 0x29, 0x50, 0xcb, 0xbd, 0x5a, 0x00}},
    {"bl32", {0x05, 0xd0, 0xe1, 0x89, 0x53, 0xdc, 0x13, 0x47, 0x8d, 0x2b, 0x50, 0x0a, 0x4b, 0x7a, 0x3e, 0x38}},
    {"bl33", {0xd6, 0xd0, 0xee, 0xa7, 0xfc, 0xea, 0xd5, 0x4b, 0x97, 0x82, 0x99, 0x34, 0xf2, 0x34, 0xb6, 0xe4}},
};

bool names_an_input(const char* output, const char* a, const char* b, const char* c) {
    return qev_same_file(output, a) || qev_same_file(output, b) || qev_same_file(output, c);
}

// The StageKeyBlock of a key file: the data-form entry with base 48, the
// version-3 KeyData behind it, total size 1168 and the key hash at 1136.
// False when the file gives no 1076-byte key data (text and 1920-byte key
// files, and anything the key data builder refuses).
bool build_key_block(const char* key, uint8_t* block) {
    memset(block, 0, QEV_STAGE_KEY_BLOCK_SIZE);
    qev_key_entry_preset(block);
    std::unique_ptr<uint8_t[]> data(new uint8_t[QEV_KEY_DATA_MAX]());
    const int size = qev_create_key_from_file_x(0, key, data.get(), block, QEV_STAGE_KEY_DATA_BASE);
    if (size != static_cast<int>(QEV_KEY_DATA_V3_SIZE) || !qev_key_type_is_data(block[QEV_KE_TYPE_AT])) {
        memset(block, 0, QEV_STAGE_KEY_BLOCK_SIZE);
        return false;
    }
    memcpy(block + QEV_STAGE_KEY_DATA_BASE, data.get(), QEV_KEY_DATA_V3_SIZE);
    qev_put_u32(block + QEV_KE_SIZE_AT, KEY_BLOCK_TOTAL);
    return qev_sha256_of(block + QEV_SKB_BOOT_KEY_AT, QEV_SKB_HASHED_SIZE, block + QEV_SKB_HASH_AT);
}

// The key block of an unsigned stage: only the entry's magic, size 48,
// version 1 and entry size 48.
void minimal_key_block(uint8_t* block) {
    memset(block, 0, QEV_STAGE_KEY_BLOCK_SIZE);
    qev_key_entry_preset(block);
}

// Loads the signing key, refuses key lengths without a key block form,
// builds the key block of the key-block key, then loads the signing key once
// more: the build loads the key-block key too, and the private operations
// must run with the key-format flag that the signing key's own load sets.
int prepare_keys(qev_rsa_context& ctx, const char* sign_key, const char* block_key, uint8_t* block, int length_code,
                 int block_code) {
    rsa_init(&ctx, 0, 0);
    int rc = qev_vq_load_rsa_key_file(&ctx, sign_key);
    if (rc != 0) return rc;
    if (!qev_signing_length(ctx.rsa.len)) return length_code;
    if (!build_key_block(block_key, block)) return block_code;
    rsa_init(&ctx, 0, 0);
    return qev_vq_load_rsa_key_file(&ctx, sign_key);
}

// Every key package among the key files: its keymax must verify and list
// the key that the stage's key block carries (a bare key file needs no
// listing).
int packages_list_key_block(const char* const* keys, size_t n, const uint8_t* key_block, int keymax_code,
                            int listed_code) {
    for (size_t i = 0; i < n; ++i) {
        uint8_t keymax[QEV_SIGNED_KEYMAX_FILE_SIZE];
        const qev_package_read found = qev_read_package_keymax(keys[i], keymax);
        if (found == QEV_NOT_A_PACKAGE) continue;
        const int trust = found == QEV_PACKAGE ? qev_keymax_lists(keymax, key_block + QEV_SKB_BOOT_KEY_AT)
                                               : static_cast<int>(QEV_TRUST_KEYMAX);
        if (trust == QEV_TRUST_KEYMAX) {
            printf("qev log: error! the keymax of %s does not verify\n", keys[i]);
            return keymax_code;
        }
        if (trust != 0) {
            printf("qev log: error! the keymax of %s does not list the stage's key\n", keys[i]);
            return listed_code;
        }
    }
    return 0;
}

// True when the key block carries the signing key's modulus; the context then
// takes the block's E, so that every chunk is checked with the public key the
// readers will use (a private key file carries no usable E of its own).
bool key_block_is(const uint8_t* key_block, qev_rsa_context& ctx) {
    const uint8_t* k = key_block + QEV_SKB_BOOT_KEY_AT;
    if (4 * static_cast<size_t>(qev_get_u32(k + QEV_BRK_WORDS_AT)) != ctx.rsa.len) return false;
    qev_mpi n, e;
    return mpi_read_binary_x(&n.v, k, ctx.rsa.len) == 0 && mpi_read_binary_x(&e.v, k + QEV_BRK_E_AT, 4) == 0 &&
           mbedtls_mpi_cmp_mpi(&n.v, &ctx.rsa.N) == 0 && mbedtls_mpi_copy(&ctx.rsa.E, &e.v) == 0;
}

void print_mismatch() { printf("qev log: error! the signing key does not match the stage's key block\n"); }

// Creates the output where the signer's temporary used to stand: false when
// its folder takes no file (the temporary's failure). A name that no output
// may take (a folder, a device) only sets `refused`, so that the run fails
// where the output is written.
bool create_output(qev_output& out, const char* output, bool& refused) {
    refused = false;
    if (qev_output_create(out, output, false)) return true;
    struct stat st;
    if (lstat(output, &st) != 0 || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return false;
    refused = true;
    return true;
}

// The prefix of a stage whose input began with a Bl3xExtHeader: the ext
// header's u64s at 8, 16 and 32 and the low halves of those at 24 and 40
// form the LoadInfo (A, B, C, D, E).
void build_prefix(uint8_t* prefix, const uint8_t* ext_head) {
    memset(prefix, 0, QEV_BL3X_PREFIX_SIZE);
    memcpy(prefix, QEV_PREFIX_MAGIC, sizeof QEV_PREFIX_MAGIC);
    qev_put_u32(prefix + QEV_PREFIX_SIZE_AT, QEV_BL3X_PREFIX_SIZE);
    uint8_t* info = prefix + QEV_PREFIX_LOAD_INFO_AT;
    qev_put_u64(info, qev_get_u64(ext_head + 8));
    qev_put_u64(info + 8, qev_get_u64(ext_head + 16));
    qev_put_u64(info + 16, qev_get_u64(ext_head + 32));
    qev_put_u32(info + 24, qev_get_u32(ext_head + 24));
    qev_put_u32(info + 28, qev_get_u32(ext_head + 40));
    memcpy(prefix + QEV_PREFIX_EXT_HEAD_AT, ext_head, QEV_CTRL_LOAD_HEAD_SIZE);
}

}  // namespace

const uint8_t* qev_stage_identifier(const char* type) {
    if (!type) return nullptr;
    for (const stage_type& t : STAGE_TYPES)
        if (strcmp(type, t.name) == 0) return t.id;
    return nullptr;
}

int qev_bl3_sig_file(const char* const request[QEV_STAGE_SIGN_SLOTS]) {
    const char* input = request[QEV_SS_INPUT];
    const char* key_a = request[QEV_SS_KEY_A];
    const char* key_b = request[QEV_SS_KEY_B];
    const char* output = request[QEV_SS_OUTPUT];
    if (!input || !qev_name_ok(input) || !qev_exists(input)) return QEV_SIG2_NO_INPUT;
    if (!output || !qev_name_ok(output)) return QEV_SIG2_NO_OUTPUT;
    if (!qev_temp_name_ok(QEV_STAGE_SIGN_TEMP, output, true)) return QEV_SIG2_TEMP;
    if (names_an_input(output, input, key_a, key_b)) return QEV_SIG2_CREATE;

    const char* sign_key = key_b ? key_b : key_a;
    const char* block_key = key_a ? key_a : key_b;
    uint8_t key_block[QEV_STAGE_KEY_BLOCK_SIZE];
    qev_rsa_context ctx;
    int rc = prepare_keys(ctx, sign_key, block_key, key_block, QEV_SIG2_KEY_LENGTH, QEV_SIG2_NO_KEY_BLOCK);
    if (rc != 0) return rc;
    const size_t L = ctx.rsa.len;
    // The block's readers undo it with the key of the key block.
    if (!key_block_is(key_block, ctx)) {
        print_mismatch();
        return QEV_SIG2_MISMATCH;
    }
    const char* keys[] = {sign_key, block_key};
    rc = packages_list_key_block(keys, 2, key_block, QEV_SIG2_KEYMAX, QEV_SIG2_NOT_LISTED);
    if (rc != 0) return rc;

    // The input itself stays as it was: the signed file is its copy with the
    // control block transformed, written in one pass into the output, which
    // takes the place of the copy's temporary.
    qev_output out;
    bool out_refused = false;
    if (!create_output(out, output, out_refused)) return QEV_SIG2_TEMP;
    if (!qev_exists(input)) return QEV_DUP_SOURCE;
    qev_stream in = qev_open(input, "rb");
    if (!in) return QEV_DUP_OPEN;
    const int64_t size = qev_stream_size(in.f);
    if (size < 0 || size > QEV_FILE_LIMIT) return QEV_DUP_OPEN;

    // The control block holds the stage's AES key in clear until transformed;
    // a shorter file reads as zero bytes behind its end.
    qev_secret_bytes block_bytes(QEV_CTRL_BLOCK_SIZE);
    uint8_t* block = block_bytes.data();
    const size_t head_read = size < static_cast<int64_t>(SECTOR) ? static_cast<size_t>(size) : SECTOR;
    if (!qev_pread_all(fileno(in.f), block, head_read, 0)) return QEV_SIG2_BLOCK_IO;
    rc = qev_ctrl_blk_check(block);
    if (rc != 0) return rc;

    uint8_t kept[QEV_CTRL_LOAD_HEAD_SIZE];
    memcpy(kept, block + QEV_CTRL_LOAD_HEAD_AT, sizeof kept);
    const bool ext_header = qev_get_u32(kept) == QEV_BL3X_EXT_MAGIC;

    qev_rand_fill(block + 8, 4);
    memset(block + QEV_CTRL_LOAD_HEAD_AT, 0, QEV_CTRL_LOAD_HEAD_SIZE);
    for (size_t i = 0; i < SECTOR - RANDOM_TAIL_AT; ++i)
        block[RANDOM_TAIL_AT + i] = i % L == 0 ? 0 : qev_rand_byte();
    // Every chunk begins with a zero byte, so it lies below N for every key size.
    for (size_t at = 0; at < SECTOR; at += L) block[at] = 0;
    // Each chunk is undone with the public key before it is used, on the one
    // key loaded (the key-format flag stays as its load set it).
    for (size_t at = 0; at < SECTOR; at += L) {
        rc = qev_rsa_private_checked(&ctx, block + at, block + at);
        if (rc == QEV_RSA_MISMATCH) {
            print_mismatch();
            return QEV_SIG2_MISMATCH;
        }
        if (rc != 0) return rc;
    }
    if (out_refused) return QEV_SIG2_CREATE;

    // The head (the ext header's first bytes, the key block), the block,
    // then the rest of the input. A write that comes short at byte X of the
    // signed file answers by X as a file size limit did with the copy in a
    // file of its own: short of the input's size the copy's code, short of
    // the block's end the block's, else the signed file's.
    const int64_t copy_size = size > static_cast<int64_t>(SECTOR) ? size : static_cast<int64_t>(SECTOR);
    auto short_write = [&](int64_t x) {
        return x < size ? static_cast<int>(QEV_DUP_OPEN) : x < copy_size ? QEV_SIG2_BLOCK_IO : QEV_SIG2_WRITE;
    };
    uint8_t head[QEV_CTRL_LOAD_HEAD_SIZE + QEV_STAGE_KEY_BLOCK_SIZE + SECTOR];
    size_t head_size = 0;
    if (ext_header) {
        memcpy(head, kept, sizeof kept);
        head_size = sizeof kept;
    }
    memcpy(head + head_size, key_block, sizeof key_block);
    head_size += sizeof key_block;
    memcpy(head + head_size, block, SECTOR);
    head_size += SECTOR;
    const int dst = fileno(out.s.f);
    size_t put = 0;
    const bool head_written = fflush(out.s.f) == 0 && qev_pwrite_all(dst, head, head_size, 0, &put);
    qev_wipe(head, sizeof head);
    if (!head_written) return short_write(static_cast<int64_t>(put));
    if (size > static_cast<int64_t>(SECTOR) &&
        !qev_copy_range(fileno(in.f), SECTOR, dst, static_cast<int64_t>(head_size), size - static_cast<int64_t>(SECTOR))) {
        // How far the signed file got.
        struct stat st;
        return fstat(dst, &st) == 0 ? short_write(static_cast<int64_t>(st.st_size)) : QEV_SIG2_WRITE;
    }
    if (!qev_output_commit(out)) return QEV_SIG2_WRITE;
    return 0;
}

namespace {

// The version-3 signer over the input file (range null) or a stretch of an
// open file.
int sign_v3(const char* const options[QEV_BL3_SIGN_SLOTS], const qev_stage_range* range) {
    const char* input = options[QEV_BS_INPUT];
    const char* qevuserkey = options[QEV_BS_QEVUSERKEY];
    const char* userkey = options[QEV_BS_USERKEY];
    const char* output = options[QEV_BS_OUTPUT];
    const char* compress = options[QEV_BS_COMPRESS];
    const bool lz4 = compress && strcmp(compress, "lz4") == 0;
    if (!input || !qev_name_ok(input) || !qev_exists(input)) return QEV_SIG3_NO_INPUT;
    // A named key that is not there must not turn a signed stage into an unsigned one.
    for (const char* key : {qevuserkey, userkey})
        if (key && (!qev_name_ok(key) || !qev_exists(key))) return QEV_SIG3_KEY_MISSING;
    if (!output || !qev_name_ok(output)) return QEV_SIG3_NO_OUTPUT;
    // The temporary's name (and its "%s.lz4") at its widest number, so that
    // the run never succeeds or fails by the number drawn.
    if (!qev_temp_name_ok(QEV_STAGE_SIGN_TEMP, output, true)) return QEV_SIG3_TEMP;
    if (lz4 && !qev_temp_name_ok(TEMP_LZ4_PATTERN, output, true)) return QEV_LZ4_TEMP_CREATE;
    if (names_an_input(output, input, qevuserkey, userkey)) return QEV_SIG3_CREATE;

    const char* sign_key = userkey ? userkey : qevuserkey;
    const char* block_key = qevuserkey ? qevuserkey : userkey;
    const bool sign = sign_key != nullptr;

    uint8_t key_block[QEV_STAGE_KEY_BLOCK_SIZE];
    // The one AES key of the run: stored in the header and used for the body.
    qev_aes_key_iv key_iv;
    qev_rsa_context ctx;
    size_t L = 0;
    const uint8_t* stage_id = nullptr;
    if (sign) {
        int rc = prepare_keys(ctx, sign_key, block_key, key_block, QEV_SIG3_KEY_LENGTH, QEV_SIG3_NO_KEY_BLOCK);
        if (rc != 0) return rc;
        L = ctx.rsa.len;
        const char* keys[] = {sign_key, block_key};
        rc = packages_list_key_block(keys, 2, key_block, QEV_SIG3_KEYMAX, QEV_SIG3_NOT_LISTED);
        if (rc != 0) return rc;
        if (qev_read_aes_key(sign_key, key_iv.b, QEV_AES_FROM_ANY_KEY_FILE) != 0) return QEV_SIG3_AES_KEY;
        if (!options[QEV_BS_TYPE]) return QEV_SIG3_NO_TYPE;
        stage_id = qev_stage_identifier(options[QEV_BS_TYPE]);
        if (!stage_id) return QEV_SIG3_BAD_TYPE;
    } else {
        minimal_key_block(key_block);
    }

    // The stage: the input file, or the stretch of the range behind its ext
    // header (which then is in memory).
    qev_stream in;
    qev_stage_range whole;
    if (!range) {
        in = qev_open(input, "rb");
        if (!in) return QEV_SIG3_INPUT_OPEN;
        whole.fd = fileno(in.f);
        whole.size = qev_stream_size(in.f);
        range = &whole;
    }
    const int64_t ext_size = range->ext ? static_cast<int64_t>(SECTOR) : 0;
    const int64_t input_size = range->size < 0 ? -1 : ext_size + range->size;
    uint8_t ext_head[QEV_CTRL_LOAD_HEAD_SIZE] = {};
    if (input_size < 0 || input_size > QEV_FILE_LIMIT) return QEV_SIG3_INPUT_OPEN;
    if (range->ext)
        memcpy(ext_head, range->ext, sizeof ext_head);
    else if (!qev_pread_all(range->fd, ext_head, static_cast<size_t>(input_size < 80 ? input_size : 80), range->at))
        return QEV_SIG3_INPUT_OPEN;
    const bool ext_header = qev_get_u32(ext_head) == QEV_BL3X_EXT_MAGIC;
    // An ext header in memory is one: the stretch is all body.
    if (range->ext && !ext_header) return QEV_SIG3_INPUT_OPEN;
    const int64_t body_start = ext_header ? static_cast<int64_t>(SECTOR) : 0;
    const size_t header_at = ext_header ? QEV_SIG3_PREFIXED_HEADER_AT : QEV_SIG3_HEADER_AT;
    // The stage file's head: prefix, key block and image header, which holds
    // the AES key in clear until it is encrypted.
    qev_secret_bytes head_bytes(QEV_SIG3_PREFIXED_HEADER_AT + QEV_BL3X_HEADER_SIZE);
    uint8_t* head = head_bytes.data();
    if (ext_header) build_prefix(head, ext_head);
    memcpy(head + header_at - QEV_STAGE_KEY_BLOCK_SIZE, key_block, QEV_STAGE_KEY_BLOCK_SIZE);
    const size_t head_size = header_at + QEV_BL3X_HEADER_SIZE;

    // The body is read where it lies: in the input, or with compression in
    // the temporary that the LZ4 step rewrites. Without compression the
    // stage's own output takes the temporary's place.
    qev_output out;
    bool out_refused = false;
    qev_temp_file body;
    qev_stream body_in;
    int src = range->fd;
    int64_t src_at = range->at + (body_start - ext_size);
    int64_t n = input_size > body_start ? input_size - body_start : 0;
    int read_code = QEV_SIG3_BODY;
    if (lz4) {
        if (!qev_temp_create(body, QEV_STAGE_SIGN_TEMP, output, true)) return QEV_SIG3_TEMP;
        if ((n > 0 && !qev_copy_range(src, src_at, fileno(body.s.f), 0, n)) || !qev_close(body.s))
            return QEV_SIG3_BODY;
        in = qev_stream{};
        int rc = qev_lz4_compress_file(body.path.c_str());
        if (rc != 0) return rc;
        body_in = qev_open(body.path.c_str(), "rb");
        n = body_in ? qev_stream_size(body_in.f) : -1;
        if (n < 0) return QEV_SIG3_GROW;
        src = fileno(body_in.f);
        src_at = 0;
        read_code = QEV_SIG3_DIGEST;
    } else if (!create_output(out, output, out_refused)) {
        return QEV_SIG3_TEMP;
    }

    // B: the body zero-filled until B + 656 is a multiple of 512.
    const int64_t B =
        static_cast<int64_t>(qev_round_up(static_cast<uint64_t>(n) + QEV_BL3X_HEADER_SIZE, SECTOR)) -
        static_cast<int64_t>(QEV_BL3X_HEADER_SIZE);
    if (B + static_cast<int64_t>(head_size) > QEV_FILE_LIMIT) return QEV_SIG3_GROW;

    uint8_t* header = head + header_at;
    qev_put_u32(header + QEV_BIH_MAGIC_AT, QEV_BLOCK_MAGIC);
    qev_put_u32(header + QEV_BIH_VERSION_AT, 1);
    qev_put_u64(header + QEV_BIH_BODY_SIZE_AT, static_cast<uint64_t>(B));
    qev_put_u64(header + QEV_BIH_HEADER_SIZE_AT, QEV_BL3X_HEADER_SIZE);
    if (sign) {
        memcpy(header + QEV_BIH_STAGE_ID_AT, stage_id, QEV_STAGE_ID_SIZE);
        memcpy(header + QEV_BIH_KEY_IV_AT, key_iv.b, QEV_AES_KEY_IV_SIZE);
    }
    // First pass: the digest of the filled body.
    {
        qev_sha256 sha;
        qev_pass_fault fault;
        if (!qev_sha256_start(sha)) return QEV_SIG3_DIGEST;
        if (!qev_file_pass(src, src_at, n, B - n, -1, 0,
                           [&](uint8_t* b, size_t k) { return qev_sha256_update(sha, b, k); }, &fault))
            return fault.at < 0 ? QEV_SIG3_DIGEST : read_code;
        if (!qev_sha256_finish(sha, header + QEV_BIH_BODY_DIGEST_AT)) return QEV_SIG3_DIGEST;
    }
    if (sign) {
        const size_t sig_at = QEV_BL3X_HEADER_SIZE - L;
        uint8_t digest[QEV_SHA256_SIZE];
        if (!qev_sha256_of(header + QEV_BIH_SIGNED_FROM, sig_at - QEV_BIH_SIGNED_FROM, digest)) return QEV_SIG3_DIGEST;
        int rc = rsa_pkcs1_sign(&ctx, digest, header + sig_at);
        if (rc != 0) return rc;
        // The signature must verify under the key that the stage carries.
        if (!qev_boot_rsa_key_verifies(key_block + QEV_SKB_BOOT_KEY_AT, digest, header + sig_at, L)) {
            print_mismatch();
            return QEV_SIG3_MISMATCH;
        }
    } else if (!qev_sha256_of(header + QEV_BIH_SIGNED_FROM, QEV_BIH_DIGEST_AT - QEV_BIH_SIGNED_FROM,
                              header + QEV_BIH_DIGEST_AT)) {
        return QEV_SIG3_DIGEST;
    }

    if (out_refused || (lz4 && !qev_output_create(out, output, false))) return QEV_SIG3_CREATE;
    const int dst = fileno(out.s.f);
    // A write that comes short at byte X of the stage answers by X as a file
    // size limit did with the body in a file of its own: short of the body's
    // size the body's code, short of the filled body's the fill's, else the
    // stage's.
    auto short_write = [&](int64_t x) {
        if (range->staged_code != 0 && x < input_size) return range->staged_code;
        return x < n ? static_cast<int>(QEV_SIG3_BODY) : x < B ? QEV_SIG3_GROW : QEV_SIG3_WRITE;
    };

    // Second pass. Signed: header and body are one AES-256-CBC chain with a
    // zero IV.
    qev_aes_cbc aes;
    if (sign && (!qev_aes_cbc_start(aes, key_iv.b, nullptr, true) ||
                 !qev_aes_cbc_update(aes, header, header, QEV_BL3X_HEADER_SIZE)))
        return QEV_SIG3_ENCRYPT;
    size_t put = 0;
    if (fflush(out.s.f) != 0 || !qev_pwrite_all(dst, head, head_size, 0, &put))
        return short_write(static_cast<int64_t>(put));
    qev_pass_fault fault;
    qev_block_step encrypt;
    if (sign) encrypt = [&](uint8_t* b, size_t k) { return qev_aes_cbc_update(aes, b, b, k); };
    if (!qev_file_pass(src, src_at, n, B - n, dst, static_cast<int64_t>(head_size), encrypt, &fault)) {
        if (fault.at < 0) return QEV_SIG3_ENCRYPT;
        return fault.in_write ? short_write(static_cast<int64_t>(head_size) + fault.at) : QEV_SIG3_WRITE;
    }
    if (!qev_output_commit(out)) return QEV_SIG3_WRITE;
    return 0;
}

}  // namespace

int qev_bl3_sig_file_v3(const char* const options[QEV_BL3_SIGN_SLOTS]) { return sign_v3(options, nullptr); }

int qev_bl3_sig_range_v3(const char* const options[QEV_BL3_SIGN_SLOTS], const qev_stage_range& range) {
    return sign_v3(options, &range);
}

namespace {

const qev_option BL3SIG_OPTIONS[] = {
    {"input", 'i', true},       {"qevuserkey", 'q', true}, {"userkey", 'u', true}, {"output", 'o', true},
    {"skipsector", 's', false}, {"level", 'l', false},     {"type", 't', false},   {"compress", 'c', false},
};
// bl3sig3 has no compress option; its slot 7 stays empty.
const qev_option BL3SIG3_OPTIONS[] = {
    {"input", 'i', true},       {"qevuserkey", 'q', true}, {"userkey", 'u', true}, {"output", 'o', true},
    {"skipsector", 's', false}, {"level", 'l', false},     {"type", 't', false},
};

// The handlers' common part: floor, parse, existence tests, default output.
// sig_or_pkg picks ".sig" for a signed and ".pkg" for an unsigned stage;
// otherwise the default is "%s.sig".
template <size_t N>
int bl3_sig_handler(int argc, char** argv, const qev_option (&table)[N], int floor_code, int code, bool sig_or_pkg) {
    if (argc <= 3) return floor_code;
    qev_slots slots;
    if (!qev_parse_options(argc, argv, table, slots)) return floor_code;
    if (!qev_option_names_ok(table, slots)) return code;
    const char* input = slots[QEV_BS_INPUT];
    if (!input || !qev_exists(input)) return code;
    if (!qev_option_files_exist(table, slots, {QEV_BS_QEVUSERKEY, QEV_BS_USERKEY})) return code;
    // skipsector and level are read and not used.
    std::string output;
    if (!slots[QEV_BS_OUTPUT]) {
        const bool keyed = slots[QEV_BS_QEVUSERKEY] || slots[QEV_BS_USERKEY];
        if (!qev_make_name(output, "%s%s", input, sig_or_pkg && !keyed ? ".pkg" : ".sig")) return code;
        slots[QEV_BS_OUTPUT] = output.c_str();
    }
    return qev_bl3_sig_file_v3(slots.v);
}

}  // namespace

int qev_bl3_sig(int argc, char** argv) {
    return bl3_sig_handler(argc, argv, BL3SIG_OPTIONS, QEV_BL3SIG_ARGS, QEV_BL3SIG_INPUT, true);
}

int qev_bl3_sig_v3(int argc, char** argv) {
    return bl3_sig_handler(argc, argv, BL3SIG3_OPTIONS, QEV_BL3SIG3_ARGS, QEV_BL3SIG3_INPUT, false);
}
