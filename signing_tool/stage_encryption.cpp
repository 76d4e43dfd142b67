#include "stage_encryption.h"

#include "bytes.h"
#include "cli.h"
#include "commands.h"
#include "crypto.h"
#include "file_ops.h"
#include "file_util.h"
#include "key_file.h"
#include "lz4_block.h"
#include "random_source.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr int64_t SECTOR = 512;
constexpr size_t KEY_IV_SIZE = QEV_AES_KEY_IV_SIZE;

// The AES key of a 32-byte AES key file or of a KeyPackage (its last 32
// bytes), with the caller's codes.
int read_key_file(const char* path, uint8_t* key, int open_code, int size_code) {
    switch (qev_read_aes_key(path, key, QEV_AES_FROM_KEY_OR_PACKAGE)) {
    case 0: return 0;
    case QEV_AES_READ_SIZE: return size_code;
    default: return open_code;
    }
}

// The given output name, or the pattern applied to the input name.
bool output_name(std::string& out, const char* given, const char* pattern, const char* input) {
    if (given) {
        if (!qev_name_ok(given)) return false;
        out = given;
        return true;
    }
    return qev_make_name(out, pattern, input);
}

// Key and IV of a control block: key material, so from the CTR_DRBG.
bool draw_key_iv(uint8_t* key_iv) {
    qev_drbg drbg;
    return qev_drbg_seed(drbg, "qev control block") == 0 && qev_drbg_fill(drbg, key_iv, KEY_IV_SIZE) == 0;
}

// Digest and time stamp stay zero here; qev_bl3_enc_file fills them in later, the digest once the
// payload is encrypted. The three length fields hold the same padded payload length, without the
// block itself.
void build_control_block(uint8_t* blk, uint32_t len, const uint8_t* key_iv, const uint8_t* load_head) {
    memset(blk, 0, QEV_CTRL_BLOCK_SIZE);
    qev_put_u16(blk + 2, QEV_CTRL_BLOCK_SIZE);
    qev_put_u16(blk + 4, 1);
    qev_put_u16(blk + 6, 1);
    qev_put_u32(blk + QEV_CTRL_MAGIC_AT, QEV_CTRL_MAGIC_VALUE);
    qev_put_u32(blk + QEV_CTRL_LENGTH_AT, len);
    qev_put_u32(blk + QEV_CTRL_OFFSET_AT, QEV_CTRL_BLOCK_SIZE);
    qev_put_u32(blk + QEV_CTRL_HASHED_AT, len);
    qev_put_u32(blk + QEV_CTRL_ENCRYPTED_AT, len);
    qev_put_u16(blk + QEV_CTRL_SIZE2_AT, QEV_CTRL_BLOCK_SIZE);
    qev_put_u32(blk + QEV_CTRL_MAGIC2_AT, QEV_CTRL_MAGIC_VALUE);
    memcpy(blk + QEV_CTRL_KEY_IV_AT, key_iv, KEY_IV_SIZE);
    if (load_head) memcpy(blk + QEV_CTRL_LOAD_HEAD_AT, load_head, QEV_CTRL_LOAD_HEAD_SIZE);
}

// The payload's one pass: `len` bytes of src from src_at, zero-filled to
// `padded`, encrypted with the control block's key and IV, digested into the
// block and written to dst from 0 on; then the block goes over the first
// sector, which moves to the end. A read or write that fails below `len`
// answers data_code (the copy of the payload), in the fill the fill's code.
int encrypt_payload(int src, int64_t src_at, int64_t len, int64_t padded, int dst, uint8_t* blk, int data_code) {
    qev_aes_cbc aes;
    qev_sha256 sha;
    if (!qev_aes_cbc_start(aes, blk + QEV_CTRL_KEY_IV_AT, blk + QEV_CTRL_KEY_IV_AT + QEV_AES_KEY_SIZE, true))
        return QEV_AES_LENGTH;
    if (!qev_sha256_start(sha)) return QEV_SHA2_LENGTH;
    uint8_t first[SECTOR];
    bool first_kept = false;
    qev_pass_fault fault;
    const bool passed = qev_file_pass(src, src_at, len, padded - len, dst, 0,
                                      [&](uint8_t* b, size_t n) {
                                          if (!qev_aes_cbc_update(aes, b, b, n) || !qev_sha256_update(sha, b, n))
                                              return false;
                                          if (!first_kept) memcpy(first, b, sizeof first);
                                          first_kept = true;
                                          return true;
                                      },
                                      &fault);
    if (!passed) {
        if (fault.at < 0) return QEV_AES_LENGTH;
        return fault.at < len ? data_code : QEV_ENC_GROW;
    }
    qev_set_blk_time_stamp(0, blk);
    if (!qev_sha256_finish(sha, blk + QEV_CTRL_DIGEST_AT)) return QEV_SHA2_LENGTH;
    if (!qev_pwrite_all(dst, blk, QEV_CTRL_BLOCK_SIZE, 0) || !qev_pwrite_all(dst, first, sizeof first, padded))
        return QEV_ENC_FINISH;
    return 0;
}

}  // namespace

qev_aes_key_iv::~qev_aes_key_iv() { qev_wipe(b, sizeof b); }

// The tests run in a fixed order and the first that fails picks the code, so a block with a wrong
// magic and a wrong size reports QEV_CTRL_MAGIC.
int qev_ctrl_blk_check(const uint8_t* block) {
    if (!block) return QEV_CTRL_NONE;
    if (qev_get_u32(block + QEV_CTRL_MAGIC_AT) != QEV_CTRL_MAGIC_VALUE ||
        qev_get_u32(block + QEV_CTRL_MAGIC2_AT) != QEV_CTRL_MAGIC_VALUE || qev_get_u16(block + 6) > 1)
        return QEV_CTRL_MAGIC;
    if (qev_get_u16(block + 2) != QEV_CTRL_BLOCK_SIZE || qev_get_u16(block + QEV_CTRL_SIZE2_AT) != QEV_CTRL_BLOCK_SIZE)
        return QEV_CTRL_SIZE;
    if (qev_get_u32(block + QEV_CTRL_OFFSET_AT) != QEV_CTRL_BLOCK_SIZE) return QEV_CTRL_OFFSET;
    return 0;
}

int qev_set_blk_time_stamp(int kind, uint8_t* block) {
    if (kind != 0 || !block) return -1;
    time_t now = time(nullptr);
    struct tm t;
    // Without a local time the stamp field keeps its old content, and the call still counts as a
    // success.
    if (!localtime_r(&now, &t)) return 0;
    // "AES-CBC" and "%04d/%02d/%02d %02d:%02d:%02d": 26 characters and a NUL.
    constexpr size_t STAMP_SIZE = 27;
    char text[64] = {};
    snprintf(text, sizeof text, "%s%04d/%02d/%02d %02d:%02d:%02d", "AES-CBC", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    // A year of more than four digits would make the text longer; the cut keeps the stamp inside
    // its 27 bytes and terminated.
    text[STAMP_SIZE - 1] = '\0';
    memcpy(block + QEV_CTRL_STAMP_AT, text, STAMP_SIZE);
    return 0;
}

int qev_bl3_enc_file(const char* const request[QEV_STAGE_ENCRYPT_SLOTS]) {
    const char* input = request[QEV_SE_INPUT];
    const char* key_file = request[QEV_SE_AESKEY];
    const char* compress = request[QEV_SE_COMPRESS];
    const bool lz4 = compress && strcmp(compress, "lz4") == 0;

    if (!input || !qev_name_ok(input) || !qev_exists(input)) return QEV_ENC_NO_INPUT;

    // A file that already begins with a control block is left alone. The
    // input stays open: the payload is read from the file tested here.
    qev_stream in = qev_open(input, "rb");
    if (!in) return QEV_ENC_INPUT_OPEN;
    uint8_t head[SECTOR] = {};
    size_t got = 0;
    if (!qev_read_some(in.f, head, sizeof head, &got)) return QEV_ENC_INPUT_OPEN;
    if (qev_ctrl_blk_check(head) == 0) return 0;
    const bool ext_header = qev_get_u32(head) == QEV_BL3X_EXT_MAGIC;
    const int64_t payload_start = ext_header ? SECTOR : 0;

    qev_aes_key_iv key_iv;
    if (!draw_key_iv(key_iv.b)) return QEV_ENC_RANDOM;
    // A named key file must be there: a random key in its place would go unnoticed.
    if (key_file) {
        if (!qev_name_ok(key_file) || !qev_exists(key_file)) return QEV_ENC_KEY_OPEN;
        int rc = read_key_file(key_file, key_iv.b, QEV_ENC_KEY_OPEN, QEV_ENC_KEY_SIZE);
        if (rc != 0) return rc;
    }

    // Every name of the run is checked before anything is created.
    std::string out_name;
    if (!output_name(out_name, request[QEV_SE_OUTPUT], "%s.enc", input)) return QEV_ENC_CREATE;
    const char* output = out_name.c_str();
    if (lz4 && !qev_lz4_temp_name_ok(output)) return QEV_LZ4_TEMP_CREATE;
    if (qev_same_file(output, input) || qev_same_file(output, key_file)) return QEV_ENC_CREATE;

    const int64_t size = qev_stream_size(in.f);
    if (size < 0 || fseeko(in.f, payload_start, SEEK_SET) != 0) return QEV_ENC_REOPEN;
    // An empty payload, also an ext header with nothing (or less) behind it.
    if (size <= payload_start) return QEV_COPY_ARGS;

    // The control block carries the AES key in clear.
    qev_output out;
    if (!qev_output_create(out, output, true)) return QEV_ENC_CREATE;
    FILE* f = out.s.f;
    if (size > QEV_FILE_LIMIT) return QEV_COPY_SHORT;
    int64_t len = size - payload_start;
    // The payload comes from the input, or from the temporary that the LZ4
    // step compressed in place; either way in one pass.
    int src = fileno(in.f);
    int64_t src_at = payload_start;
    int data_code = QEV_COPY_SHORT;
    if (lz4) {
        int rc = qev_file_copy(in.f, f, len);
        if (rc != 0) return rc;
        in = qev_stream{};
        if (fflush(f) != 0) return QEV_COPY_SHORT;
        // The "%s.lz4" file is named after the final name, as the step's own.
        rc = qev_lz4_compress_file(out.temp.c_str(), output);
        if (rc != 0) return rc;
        len = qev_stream_size(f);
        src = fileno(f);
        src_at = 0;
        data_code = QEV_AES_LENGTH;
    }
    if (len <= 0 || len > QEV_FILE_LIMIT - SECTOR) return QEV_ENC_GROW;
    const int64_t padded = static_cast<int64_t>(qev_round_up(static_cast<uint64_t>(len), SECTOR));
    if (padded > QEV_FILE_LIMIT - SECTOR) return QEV_ENC_GROW;

    uint8_t block[QEV_CTRL_BLOCK_SIZE];
    build_control_block(block, static_cast<uint32_t>(padded), key_iv.b, ext_header ? head : nullptr);
    int rc = fflush(f) == 0 ? encrypt_payload(src, src_at, len, padded, fileno(f), block, data_code) : QEV_ENC_UPDATE;
    qev_wipe(block, sizeof block);
    if (rc != 0) return rc;
    if (!qev_output_commit(out)) return QEV_ENC_FINISH;
    return 0;
}

int qev_dec_bl3_file(const char* const request[QEV_STAGE_DECRYPT_SLOTS]) {
    const char* input = request[0];
    if (!input || !qev_name_ok(input) || !qev_exists(input)) return QEV_DEC_NO_INPUT;
    if (qev_file_size_of(input) % SECTOR != 0) return QEV_DEC_SIZE;

    std::string out_name;
    if (!output_name(out_name, request[1], "%s.dec", input)) return QEV_DEC_OPEN;
    const char* output = out_name.c_str();
    if (qev_same_file(output, input)) return QEV_DEC_OPEN;

    qev_stream in = qev_open(input, "rb");
    if (!in) return QEV_DEC_OPEN;
    // The counts come from the file opened, and are tested before anything
    // is created.
    const int64_t size = qev_stream_size(in.f);
    if (size < 0 || size % SECTOR != 0) return QEV_DEC_SIZE;
    if (size <= SECTOR) return QEV_COPY_ARGS;
    if (size > QEV_FILE_LIMIT) return QEV_COPY_SHORT;
    qev_aes_key_iv key_iv;
    uint8_t block[QEV_CTRL_BLOCK_SIZE];
    size_t got = 0;
    if (!qev_read_some(in.f, block, sizeof block, &got) || got != sizeof block) return QEV_DEC_OPEN;
    memcpy(key_iv.b, block + QEV_CTRL_KEY_IV_AT, KEY_IV_SIZE);
    const int64_t encrypted = qev_get_u32(block + QEV_CTRL_ENCRYPTED_AT);
    qev_wipe(block, sizeof block);
    if (encrypted == 0 || encrypted % 16 != 0 || encrypted > size - SECTOR) return QEV_AES_LENGTH;

    // The plain payload may be an eFuse pattern holding an AES key.
    qev_output out;
    if (!qev_output_create(out, output, true)) return QEV_DEC_OPEN;
    FILE* f = out.s.f;
    // One pass: the payload with its first sector taken back from the end,
    // decrypted as far as the block says, written to the output.
    uint8_t first[SECTOR];
    if (!qev_pread_all(fileno(in.f), first, sizeof first, size - SECTOR)) return QEV_DEC_FINISH;
    qev_aes_cbc aes;
    if (!qev_aes_cbc_start(aes, key_iv.b, key_iv.b + QEV_AES_KEY_SIZE, false)) return QEV_AES_LENGTH;
    int64_t at = 0;
    qev_pass_fault fault;
    const bool passed = qev_file_pass(fileno(in.f), 0, size - SECTOR, 0, fileno(f), 0,
                                      [&](uint8_t* b, size_t n) {
                                          if (at == 0) memcpy(b, first, sizeof first);
                                          const int64_t left = encrypted - at;
                                          const size_t part = left < static_cast<int64_t>(n)
                                                                  ? static_cast<size_t>(left > 0 ? left : 0)
                                                                  : n;
                                          at += static_cast<int64_t>(n);
                                          return qev_aes_cbc_update(aes, b, b, part);
                                      },
                                      &fault);
    qev_wipe(first, sizeof first);
    if (!passed) return fault.at < 0 ? QEV_AES_LENGTH : QEV_COPY_SHORT;
    if (!qev_output_commit(out)) return QEV_DEC_FINISH;
    return 0;
}

int qev_bl2_enc_file(const char* const request[QEV_BL2_ENCRYPT_SLOTS]) {
    const char* input = request[0];
    const char* key_file = request[1];
    if (!input || !qev_name_ok(input) || !qev_exists(input)) return QEV_BL2ENC_NO_INPUT;
    if (!key_file || !qev_name_ok(key_file) || !qev_exists(key_file)) return QEV_BL2ENC_NO_KEY;

    // The IV is 16 zero bytes.
    qev_aes_key_iv key_iv;
    int rc = read_key_file(key_file, key_iv.b, QEV_BL2ENC_KEY_OPEN, QEV_BL2ENC_KEY_SIZE);
    if (rc != 0) return rc;

    std::string out_name;
    if (!output_name(out_name, request[2], "%s.enc", input)) return QEV_DUP_OPEN;
    const char* output = out_name.c_str();
    // The copy refuses an output that is its source; the key file likewise.
    if (qev_same_file(output, input) || qev_same_file(output, key_file)) return QEV_DUP_OPEN;

    // The copy of the input, in the output's temporary.
    qev_stream in = qev_open(input, "rb");
    if (!in) return QEV_DUP_OPEN;
    const int64_t size = qev_stream_size(in.f);
    if (size < 0 || size > QEV_FILE_LIMIT) return QEV_DUP_OPEN;
    qev_output out;
    if (!qev_output_create(out, output, false)) return QEV_DUP_OPEN;
    if (size > 0 && qev_file_copy(in.f, out.s.f, size) != 0) return QEV_DUP_OPEN;
    in = qev_stream{};
    if (fflush(out.s.f) != 0) return QEV_DUP_OPEN;

    if (fseeko(out.s.f, 0, SEEK_SET) != 0) return QEV_AES_NO_STREAM;
    rc = qev_file_aes(out.s.f, QEV_BL2_ENCRYPTED_SIZE, key_iv.b, 1);
    if (rc != 0) return rc;
    if (!qev_output_commit(out)) return QEV_BL2ENC_STORE;
    return 0;
}

namespace {

// The position in the table is the slot number: input 0, key 1, output 2, as qev_bl2_enc_file
// reads them. Level lands in slot 3, past the three slots of the request.
const qev_option BL2ENC_OPTIONS[] = {
    {"input", 'i', true}, {"aeskey", 'a', true}, {"output", 'o', true}, {"level", 'l', false}};
// Compress must stay fifth to land in slot QEV_SE_COMPRESS (4).
const qev_option BL3ENC_OPTIONS[] = {
    {"input", 'i', true}, {"aeskey", 'a', true}, {"output", 'o', true}, {"uclcompact", 'u', false}, {"compress", 'c', false}};

}  // namespace

int qev_bl2_enc(int argc, char** argv) {
    qev_slots slots;
    if (!qev_parse_options(argc, argv, BL2ENC_OPTIONS, slots)) return QEV_BL2ENC_NO_INPUT;
    // The level is read and not used.
    return qev_bl2_enc_file(slots.v);
}

int qev_bl3_enc(int argc, char** argv) {
    qev_slots slots;
    if (!qev_parse_options(argc, argv, BL3ENC_OPTIONS, slots)) return QEV_ENC_NO_INPUT;
    const char* key_file = slots[QEV_SE_AESKEY];
    if (key_file && !qev_exists(key_file)) {
        printf("qev log: error! Illegal [%s] %s\n", BL3ENC_OPTIONS[QEV_SE_AESKEY].name, key_file);
        return QEV_ENC_KEY_OPEN;
    }
    // uclcompact sits in slot 3 and is not read; slot 5 stays empty.
    return qev_bl3_enc_file(slots.v);
}
