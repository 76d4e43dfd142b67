#include "key_package.h"

#include "cli.h"
#include "commands.h"
#include "file_ops.h"
#include "file_util.h"
#include "keymax.h"
#include "random_source.h"

#include <cstdio>
#include <cstring>
#include <mbedtls/platform_util.h>
#include <string>

namespace {

const qev_option KEYBND_OPTIONS[] = {
    {"ukey", 'u', true}, {"rootkeymax", 'r', true}, {"aeskey", 'a', true}, {"output", 'o', true}, {"level", 'l', false},
};
enum : size_t { UKEY = 0, ROOTKEYMAX = 1, AESKEY = 2, OUTPUT = 3 };

constexpr size_t AES_KEY_SIZE = 32;
constexpr int64_t AES_KEY_FILE_SIZE = 32;

// A 32-byte AES key that is wiped when it goes.
struct aes_key {
    uint8_t b[AES_KEY_SIZE] = {};
    aes_key() = default;
    aes_key(const aes_key&) = delete;
    aes_key& operator=(const aes_key&) = delete;
    ~aes_key() { mbedtls_platform_zeroize(b, sizeof b); }
};

// The last 32 bytes of a 32-byte AES key file or of a KeyPackage.
bool read_aes_key(const char* path, uint8_t* key) {
    qev_stream f = qev_open(path, "rb");
    if (!f) return false;
    int64_t size = qev_stream_size(f.f);
    if (size != AES_KEY_FILE_SIZE && size != static_cast<int64_t>(QEV_PACKAGE_SIZE)) return false;
    size_t got = 0;
    return fseeko(f.f, size - static_cast<int64_t>(AES_KEY_SIZE), SEEK_SET) == 0 &&
           qev_read_some(f.f, key, AES_KEY_SIZE, &got) && got == AES_KEY_SIZE;
}

// Exactly n bytes of the file: its first n, zero-filled when it is shorter.
bool read_exactly(const char* path, std::string& out, size_t n) {
    out.assign(n, '\0');
    qev_stream f = qev_open(path, "rb");
    size_t got = 0;
    return f && qev_read_some(f.f, out.data(), n, &got);
}

// Writes the package; false on any failure after the output was created.
bool write_package(FILE* out, const char* ukey, const char* keymax, const uint8_t* key) {
    std::string user, table;
    bool ok = read_exactly(ukey, user, QEV_PACKAGE_USER_KEY_SIZE) &&
              read_exactly(keymax, table, QEV_SIGNED_KEYMAX_SIZE) && qev_write(out, user.data(), user.size()) &&
              qev_write(out, table.data(), table.size()) && qev_write(out, key, AES_KEY_SIZE);
    mbedtls_platform_zeroize(user.data(), user.size());
    return ok;
}

}  // namespace

int qev_key_bnd_v3(int argc, char** argv) {
    int result = QEV_KEYBND_INPUT;
    qev_slots slots;
    qev_parse_options(argc, argv, KEYBND_OPTIONS, slots);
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
    // Only the signed form makes a package that its readers accept.
    if (qev_file_size_of(keymax) != static_cast<int64_t>(QEV_SIGNED_KEYMAX_SIZE)) return result;
    if (qev_sig_key_check_v3(keymax, ukey, QEV_KEYMAX_USER, nullptr) != 0) return result;

    aes_key key;
    if (aes_file) {
        if (!read_aes_key(aes_file, key.b)) return result;
    } else {
        qev_drbg drbg;
        if (qev_drbg_seed(drbg, "qev key package") != 0 || qev_drbg_fill(drbg, key.b, sizeof key.b) != 0)
            return result;
    }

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

    // The package holds the user's private key.
    qev_stream out = qev_create_private(output);
    if (!out) return result;
    if (!write_package(out.f, ukey, keymax, key.b) || !qev_close(out)) {
        out = qev_stream{};
        remove(output);
        return result;
    }
    return 0;
}

int qev_key_bnd(int argc, char** argv) {
    qev_slots slots;
    qev_parse_options(argc, argv, KEYBND_OPTIONS, slots);
    qev_rewind_options();
    return qev_key_bnd_v3(argc, argv);
}

int qev_key_blob_check(const char* path) {
    if (!path || !qev_name_ok(path) || !qev_exists(path)) return QEV_BLOB_MISSING;
    qev_stream pkg = qev_open(path, "rb");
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
