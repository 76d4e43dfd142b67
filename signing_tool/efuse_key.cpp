#include "efuse_key.h"

#include "bytes.h"
#include "crypto.h"
#include "file_ops.h"
#include "file_util.h"
#include "key_file.h"
#include "random_source.h"
#include "rsa_key.h"
#include "stage_encryption.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t BLOCK = QEV_CTRL_BLOCK_SIZE;
constexpr size_t PATTERN = QEV_EFUSE_PATTERN_SIZE;
constexpr size_t ENCRYPTED = QEV_EFUSE_ENCRYPTED_SIZE;

// Ranges of the control block that the encryption changes before the
// transform: four random bytes, a zeroed load head, random filler.
constexpr size_t RANDOM_WORD_AT = 8;
constexpr size_t RANDOM_WORD_SIZE = 4;
constexpr size_t ZERO_AT = 0x100;
constexpr size_t ZERO_SIZE = 0x50;
constexpr size_t FILLER_AT = 0x150;

// The stage encryption's own output: a short numbered name in the folder of
// the final name, independent of that name's length.
constexpr char STAGED_PATTERN[] = "%s.qev-%010d";

// The folder part of a path, with its separator ("" for a bare name).
std::string folder_of(const char* path) {
    std::string s(path);
    size_t slash = s.rfind('/');
    return slash == std::string::npos ? std::string() : s.substr(0, slash + 1);
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Reads the setting: the key file's path (and the settings file's own in
// conf), or, when report is set, one line on standard error and false.
bool efuse_key_setting(std::string& key_path, std::string& conf, bool report = true) {
    std::string folder;
    if (!qev_program_folder(folder)) {
        if (report) fprintf(stderr, "qev log : eFuse key setting not found: the program's folder is unknown\n");
        return false;
    }
    conf = (folder == "/" ? "" : folder) + "/" + QEV_EFUSE_CONF_NAME;
    std::vector<uint8_t> data;
    if (!qev_read_bounded(conf.c_str(), QEV_EFUSE_CONF_MAX, data)) {
        if (report) fprintf(stderr, "qev log : eFuse key setting not found: %s\n", conf.c_str());
        return false;
    }
    const std::string text(data.begin(), data.end());
    std::string value;
    size_t start = 0;
    for (int line_no = 1; start < text.size(); ++line_no) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos || line.find('\0') != std::string::npos ||
            trim(line.substr(0, eq)) != QEV_EFUSE_CONF_KEY) {
            if (report)
                fprintf(stderr, "qev log : eFuse key setting, line %d is no %s entry: %s\n", line_no,
                        QEV_EFUSE_CONF_KEY, conf.c_str());
            return false;
        }
        value = trim(line.substr(eq + 1));
    }
    if (value.empty()) {
        if (report)
            fprintf(stderr, "qev log : eFuse key setting names no key file (%s = PATH): %s\n", QEV_EFUSE_CONF_KEY,
                conf.c_str());
        return false;
    }
    key_path = value[0] == '/' ? value : (folder == "/" ? "" : folder) + "/" + value;
    return true;
}

// Loads the key that the setting names; its path in key_path when known.
int load_setting_key(qev_rsa_context* ctx, std::string& key_path) {
    std::string conf;
    if (!efuse_key_setting(key_path, conf)) return -1;
    int rc = qev_vq_load_rsa_key_file(ctx, key_path.c_str());
    if (rc != 0) fprintf(stderr, "qev log : eFuse key file cannot be loaded: %s\n", key_path.c_str());
    return rc;
}

// A fresh context with the eFuse-file key, which must be a 2048-bit key: the
// transform works on whole 256-byte chunks of the 512-byte block.
int load_efuse_key(qev_rsa_context& ctx, int length_code) {
    rsa_init(&ctx, 0, 0);
    std::string key_path;
    int rc = load_setting_key(&ctx, key_path);
    if (rc != 0) return rc;
    if (ctx.rsa.len != QEV_EFUSE_KEY_LENGTH) {
        fprintf(stderr, "qev log : eFuse key file is not a 2048-bit key: %s\n", key_path.c_str());
        return length_code;
    }
    return 0;
}

// Undoes the transform of a control block with the public key (the chunks'
// own results are not examined: the block's check is the test).
int restore_block(qev_rsa_context& ctx, uint8_t* block) {
    for (size_t at = 0; at < BLOCK; at += QEV_EFUSE_KEY_LENGTH) rsa_public(&ctx, block + at, block + at);
    return qev_ctrl_blk_check(block);
}

// An intermediate file of the step under its pattern, or, when that name is
// taken, under the numbered form of it. The numbered name is the longer one
// and is checked before anything is created.
bool create_intermediate(qev_temp_file& t, const char* plain_fmt, const char* numbered_fmt, const char* base) {
    if (!qev_temp_name_ok(numbered_fmt, base, true)) return false;
    if (qev_temp_create(t, plain_fmt, base, false)) return true;
    return qev_temp_create(t, numbered_fmt, base, true);
}

// The plain file to encrypt: 1 to 1024 bytes (a longer one cannot give a
// 1024-byte encrypted form).
int read_plain(const char* path, qev_secret_bytes& plain) {
    if (!qev_name_ok(path) || !qev_exists(path)) return QEV_DUP_SOURCE;
    if (!qev_read_secret_file(path, ENCRYPTED, plain)) return QEV_DUP_OPEN;
    if (plain.size() == 0) return QEV_EFENC_NO_PATH;
    if (plain.size() > ENCRYPTED) return QEV_EFENC_SIZE;
    return 0;
}

}  // namespace

bool qev_read_secret_file(const char* path, size_t max, qev_secret_bytes& out) {
    // Unbuffered, as key files are read: no copy in a stream buffer.
    qev_stream f = qev_open_key_file(path);
    if (!f) return false;
    out.b.assign(max + 1, 0);
    size_t total = 0;
    while (total < out.size()) {
        size_t got = 0;
        if (!qev_read_some(f.f, out.data() + total, out.size() - total, &got)) return false;
        if (got == 0) break;
        total += got;
    }
    // Only the bytes read were ever written: the rest of the buffer is zero.
    out.b.resize(total);
    return true;
}

int qev_vq_load_key_internal(qev_rsa_context* ctx) {
    if (!ctx) return QEV_LOADKEY_NO_CONTEXT;
    std::string key_path;
    return load_setting_key(ctx, key_path);
}

bool qev_efuse_key_input(const char* name) {
    std::string key_path, conf;
    if (!name) return false;
    const bool set = efuse_key_setting(key_path, conf, false);
    return (!conf.empty() && qev_same_file(name, conf.c_str())) || (set && qev_same_file(name, key_path.c_str()));
}

int qev_efuse_encrypt_names(const char* name) {
    if (!name) return QEV_EFENC_NO_PATH;
    if (!qev_name_ok(name) || !qev_temp_name_ok("%s.chk-%d", name, true)) return QEV_DUP_OPEN;
    if (!qev_temp_name_ok(STAGED_PATTERN, folder_of(name).c_str(), true)) return QEV_ENC_CREATE;
    return 0;
}

int qev_efuse_encrypt_pattern(const uint8_t* plain, size_t n, const char* name, uint8_t encrypted[ENCRYPTED]) {
    if (!plain || n == 0 || !name || !encrypted) return QEV_EFENC_NO_PATH;
    if (n > ENCRYPTED) return QEV_EFENC_SIZE;
    // Every name of the step at its longest, before anything is created.
    int rc = qev_efuse_encrypt_names(name);
    if (rc != 0) return rc;
    const std::string folder = folder_of(name);

    // The "%s.chk" copy of the plain pattern is the stage encryption's input.
    qev_temp_file chk;
    if (!create_intermediate(chk, "%s.chk", "%s.chk-%d", name)) return QEV_DUP_OPEN;
    if (!qev_write(chk.s.f, plain, n) || !qev_close(chk.s)) return QEV_DUP_OPEN;
    qev_temp_file staged;
    if (!qev_temp_create(staged, STAGED_PATTERN, folder.c_str(), true) || !qev_close(staged.s)) return QEV_ENC_CREATE;

    const char* request[QEV_STAGE_ENCRYPT_SLOTS] = {};
    request[QEV_SE_INPUT] = chk.path.c_str();
    request[QEV_SE_OUTPUT] = staged.path.c_str();
    rc = qev_bl3_enc_file(request);
    if (rc != 0) return rc;

    qev_rsa_context ctx;
    rc = load_efuse_key(ctx, QEV_EFENC_KEY_LENGTH);
    if (rc != 0) return rc;

    // A 1024-byte stage file: the control block and the one encrypted
    // sector. An input that already was a control block gives none.
    qev_secret_bytes file;
    if (!qev_read_secret_file(staged.path.c_str(), ENCRYPTED, file)) return QEV_EFENC_REOPEN;
    if (file.size() != ENCRYPTED) return QEV_EFENC_SIZE;
    uint8_t* block = file.data();
    rc = qev_ctrl_blk_check(block);
    if (rc == 0) {
        qev_rand_fill(block + RANDOM_WORD_AT, RANDOM_WORD_SIZE);
        memset(block + ZERO_AT, 0, ZERO_SIZE);
        for (size_t i = 0; FILLER_AT + i < BLOCK; ++i)
            block[FILLER_AT + i] = i % QEV_EFUSE_KEY_LENGTH == 0 ? 0 : qev_rand_byte();
        // Each chunk is undone with the public key before it is kept: a
        // failed transform must not leave the AES key in clear.
        for (size_t at = 0; at < BLOCK && rc == 0; at += QEV_EFUSE_KEY_LENGTH)
            if (qev_rsa_private_checked(&ctx, block + at, block + at) != 0) rc = QEV_EFENC_TRANSFORM;
    }
    if (rc == 0) memcpy(encrypted, block, ENCRYPTED);
    return rc;
}

int qev_efuse_encrypt(const char* path) {
    if (!path) return QEV_EFENC_NO_PATH;
    int rc = qev_efuse_encrypt_names(path);
    if (rc != 0) return rc;
    if (qev_efuse_key_input(path)) return QEV_DUP_OPEN;
    qev_secret_bytes plain;
    rc = read_plain(path, plain);
    if (rc != 0) return rc;
    uint8_t encrypted[ENCRYPTED];
    rc = qev_efuse_encrypt_pattern(plain.data(), plain.size(), path, encrypted);
    if (rc != 0) return rc;
    // The file is replaced as a whole: the plain pattern stays until then.
    qev_output out;
    if (!qev_output_create(out, path, false) || !qev_write(out.s.f, encrypted, sizeof encrypted) ||
        !qev_output_commit(out))
        return QEV_EFENC_REOPEN;
    return 0;
}

int qev_efuse_decrypt(const char* input, const char* output) {
    if (!input) return QEV_EFDEC_NO_INPUT;
    std::string out_name;
    if (output) {
        if (!qev_name_ok(output)) return QEV_DUP_OPEN;
        out_name = output;
    } else if (!qev_make_name(out_name, "%s.dec", input)) {
        return QEV_DUP_OPEN;
    }
    const char* out_path = out_name.c_str();
    if (!qev_temp_name_ok("%s.out-%d", out_path, true)) return QEV_DEC_OPEN;

    // The copy of the input, under the output's temporary.
    if (!qev_name_ok(input) || !qev_exists(input)) return QEV_DUP_SOURCE;
    if (qev_same_file(input, out_path) || qev_efuse_key_input(out_path)) return QEV_DUP_OPEN;
    qev_stream in = qev_open(input, "rb");
    if (!in) return QEV_DUP_OPEN;
    const int64_t size = qev_stream_size(in.f);
    if (size < 0 || size > QEV_FILE_LIMIT) return QEV_DUP_OPEN;
    if (size == 0) return QEV_EFDEC_NO_INPUT;
    qev_output out;
    if (!qev_output_create(out, out_path, true)) return QEV_DUP_OPEN;
    FILE* f = out.s.f;
    int rc = qev_file_copy(in.f, f, size);
    if (rc != 0) return rc;
    in = qev_stream{};

    qev_rsa_context ctx;
    rc = load_efuse_key(ctx, QEV_EFDEC_KEY_LENGTH);
    if (rc != 0) return rc;

    // The restored control block goes over the copy's first 512 bytes.
    uint8_t block[BLOCK] = {};
    size_t got = 0;
    if (fflush(f) != 0 || fseeko(f, 0, SEEK_SET) != 0 || !qev_read_some(f, block, sizeof block, &got))
        return QEV_EFDEC_REOPEN;
    rc = restore_block(ctx, block);
    const bool stored = rc == 0 && fseeko(f, 0, SEEK_SET) == 0 && qev_write(f, block, sizeof block) && fflush(f) == 0;
    qev_wipe(block, sizeof block);
    if (rc != 0) return rc;
    if (!stored) return QEV_EFDEC_REOPEN;

    // The stage decryption of the restored copy into "%s.out", which then
    // replaces the copy.
    qev_temp_file plain;
    if (!create_intermediate(plain, "%s.out", "%s.out-%d", out_path) || !qev_close(plain.s)) return QEV_DEC_OPEN;
    const char* request[QEV_STAGE_DECRYPT_SLOTS] = {out.temp.c_str(), plain.path.c_str()};
    rc = qev_dec_bl3_file(request);
    if (rc != 0) return rc;
    qev_stream p = qev_open(plain.path.c_str(), "rb");
    if (!p) return QEV_DUP_OPEN;
    const int64_t plain_size = qev_stream_size(p.f);
    if (plain_size <= 0 || ftruncate(fileno(f), 0) != 0 || fseeko(f, 0, SEEK_SET) != 0) return QEV_DUP_OPEN;
    rc = qev_file_copy(p.f, f, plain_size);
    if (rc != 0) return rc;
    if (!qev_output_commit(out)) return QEV_EFDEC_REOPEN;
    return 0;
}

int qev_efuse_decrypt_pattern(const uint8_t encrypted[ENCRYPTED], uint8_t plain[PATTERN]) {
    if (!encrypted || !plain) return QEV_EFDEC_NO_INPUT;
    memset(plain, 0, PATTERN);
    qev_rsa_context ctx;
    int rc = load_efuse_key(ctx, QEV_EFDEC_KEY_LENGTH);
    if (rc != 0) return rc;

    uint8_t block[BLOCK];
    memcpy(block, encrypted, sizeof block);
    rc = restore_block(ctx, block);
    if (rc == 0) {
        // The stage decryption of a 1024-byte file: its one sector, the
        // encrypted length of the block decrypted under its key and IV.
        const uint32_t length = qev_get_u32(block + QEV_CTRL_ENCRYPTED_AT);
        if (length == 0 || length % QEV_AES_BLOCK != 0 || length > PATTERN) {
            rc = QEV_AES_LENGTH;
        } else {
            memcpy(plain, encrypted + BLOCK, PATTERN);
            const uint8_t* key_iv = block + QEV_CTRL_KEY_IV_AT;
            if (!qev_aes256_cbc(key_iv, key_iv + QEV_AES_KEY_SIZE, false, plain, length)) rc = QEV_AES_LENGTH;
        }
    }
    qev_wipe(block, sizeof block);
    if (rc != 0) qev_wipe(plain, PATTERN);
    return rc;
}
