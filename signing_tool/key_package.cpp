#include "key_package.h"

#include "cli.h"
#include "commands.h"
#include "crypto.h"
#include "file_ops.h"
#include "file_util.h"
#include "key_file.h"
#include "keymax.h"
#include "random_source.h"
#include "signed_block.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const qev_option KEYBND_OPTIONS[] = {
    {"ukey", 'u', true}, {"rootkeymax", 'r', true}, {"aeskey", 'a', true}, {"output", 'o', true}, {"level", 'l', false},
};
enum : size_t { UKEY = 0, ROOTKEYMAX = 1, AESKEY = 2, OUTPUT = 3 };

// The first n bytes of a regular file, zero-filled when it is shorter.
bool read_first(const char* path, uint8_t* out, size_t n) {
    memset(out, 0, n);
    qev_stream f = qev_open_key_file(path);
    size_t got = 0;
    return f && qev_read_some(f.f, out, n, &got);
}

// The whole file when it is exactly n bytes long.
bool read_exactly(const char* path, uint8_t* out, size_t n) {
    qev_stream f = qev_open_key_file(path);
    if (!f || qev_stream_size(f.f) != static_cast<int64_t>(n)) return false;
    size_t got = 0;
    return qev_read_some(f.f, out, n, &got) && got == n;
}

}  // namespace

int qev_key_bnd_v3(int argc, char** argv) {
    int result = QEV_KEYBND_INPUT;
    qev_slots slots;
    if (!qev_parse_options(argc, argv, KEYBND_OPTIONS, slots)) return result;
    if (!qev_option_names_ok(KEYBND_OPTIONS, slots)) return result;
    for (size_t i : {UKEY, ROOTKEYMAX}) {
        if (!slots[i] || !qev_exists(slots[i])) {
            printf("qev log: error! v3 Illegal input %s\n", KEYBND_OPTIONS[i].name);
            return result;
        }
    }
    const char* ukey = slots[UKEY];
    const char* keymax = slots[ROOTKEYMAX];
    const char* aes_file = slots[AESKEY];

    result = QEV_KEYBND_FAIL;
    std::string name;
    if (slots[OUTPUT]) {
        name = slots[OUTPUT];
    } else {
        // The tag in the default name tells packages apart; it shows nothing of the key.
        char tag[8];
        snprintf(tag, sizeof tag, "%02X-%02X", qev_rand_byte(), qev_rand_byte());
        if (!qev_make_name(name, "%s-%s-%s.key", ukey, keymax, aes_file ? aes_file : tag)) return result;
    }
    const char* output = name.c_str();
    if (qev_same_file(output, ukey) || qev_same_file(output, keymax) || qev_same_file(output, aes_file)) return result;

    if (qev_sig_key_check_v3(keymax, ukey, QEV_KEYMAX_USER, nullptr) != 0) return result;
    // Only a sound signed keymax makes a package that its readers and the
    // device accept: both tables, the root slot and the signature.
    uint8_t table[QEV_SIGNED_KEYMAX_SIZE];
    if (!read_exactly(keymax, table, sizeof table) || qev_signed_keymax_verify(table, nullptr) != 0) return result;

    qev_secret_bytes key(QEV_AES_KEY_SIZE);
    if (aes_file) {
        if (qev_read_aes_key(aes_file, key.data(), QEV_AES_FROM_KEY_OR_PACKAGE) != 0) return result;
    } else {
        qev_drbg drbg;
        if (qev_drbg_seed(drbg, "qev key package") != 0 || qev_drbg_fill(drbg, key.data(), key.size()) != 0)
            return result;
    }
    qev_secret_bytes user(QEV_PACKAGE_USER_KEY_SIZE);
    if (!read_first(ukey, user.data(), user.size())) return result;

    // The package holds the user's private key: mode 0600, written through
    // a buffer that is wiped (declared first, so it outlives the stream).
    qev_secret_bytes buffer;
    qev_output out;
    if (!qev_output_create(out, output, true) || !qev_key_stream_buffer(out.s.f, buffer)) return result;
    if (!qev_write(out.s.f, user.data(), user.size()) || !qev_write(out.s.f, table, sizeof table) ||
        !qev_write(out.s.f, key.data(), key.size()) || !qev_output_commit(out))
        return result;
    return 0;
}

int qev_key_bnd(int argc, char** argv) {
    // A parse that complains fails here, once; keybnd3 is not run.
    qev_slots slots;
    if (!qev_parse_options(argc, argv, KEYBND_OPTIONS, slots)) return QEV_KEYBND_INPUT;
    qev_rewind_options();
    return qev_key_bnd_v3(argc, argv);
}

int qev_key_blob_check(const char* path) {
    if (!path || !qev_name_ok(path) || !qev_exists(path)) return QEV_BLOB_MISSING;
    qev_stream pkg = qev_open_key_file(path);
    if (!pkg) return QEV_BLOB_OPEN;
    // Both temporary files go on every path (mode 0600: one holds the private key).
    qev_temp_file key_file, keymax_file;
    if (!qev_temp_create(key_file, "%s-rsa-%d", path, true) || !qev_temp_create(keymax_file, "%s-kmx-%d", path, true))
        return QEV_BLOB_NOT_LISTED;
    bool filled = qev_file_copy(pkg.f, key_file.s.f, QEV_PACKAGE_USER_KEY_SIZE) == 0 &&
                  qev_file_copy(pkg.f, keymax_file.s.f, QEV_SIGNED_KEYMAX_SIZE) == 0;
    filled = qev_close(key_file.s) && filled;
    filled = qev_close(keymax_file.s) && filled;
    if (!filled) return QEV_BLOB_NOT_LISTED;

    if (qev_sig_key_check(keymax_file.path.c_str(), key_file.path.c_str(), QEV_KEYMAX_USER) == 0) {
        printf("qev log : ERROR ! key file [%s] is v2 but used as v3!\n", path);
        return QEV_BLOB_V2;
    }
    if (qev_sig_key_check_v3(keymax_file.path.c_str(), key_file.path.c_str(), QEV_KEYMAX_USER, nullptr) == 0) return 0;
    return QEV_BLOB_NOT_LISTED;
}
