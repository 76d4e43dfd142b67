#include "efuse_pattern.h"

#include "cli.h"
#include "commands.h"
#include "crypto.h"
#include "efuse_key.h"
#include "file_ops.h"
#include "file_util.h"
#include "key_file.h"
#include "key_package.h"
#include "keymax.h"
#include "signed_block.h"

#include <cstring>
#include <string>

namespace {

constexpr size_t PATTERN = QEV_EFUSE_PATTERN_SIZE;
constexpr size_t ENCRYPTED = QEV_EFUSE_ENCRYPTED_SIZE;

const qev_option EFSGEN_OPTIONS[] = {
    {"qevuserkey", 'q', true}, {"rootkeymax", 'r', true}, {"aeskey", 'a', true},
    {"output", 'o', true},     {"debug", 'd', false},     {"level", 'l', false},
};
enum : size_t { QEVUSERKEY = 0, ROOTKEYMAX = 1, AESKEY = 2, OUTPUT = 3, DEBUG = 4 };

// All entries share one code: a prefix of several names selects the first.
constexpr int EFSPROC_CODE = 'e';
const qev_option EFSPROC_OPTIONS[] = {
    {"input", EFSPROC_CODE, true}, {"output", EFSPROC_CODE, true}, {"option", EFSPROC_CODE, false}};

// efsgen's flag bits (counted from byte 0xB0).
constexpr unsigned FLAG_BITS[] = {17, 18, 19, 48, 54};
constexpr unsigned FLAG_AES = 49;

// Reads a file of exactly `size` bytes; false when it cannot be opened or
// read, or holds another count.
bool read_exact(const char* path, uint8_t* out, size_t size) {
    qev_secret_bytes buf;
    if (!qev_read_secret_file(path, size, buf) || buf.size() != size) return false;
    memcpy(out, buf.data(), size);
    return true;
}

// The given output name, or the pattern applied to the base name.
bool output_name(std::string& out, const char* given, const char* pattern, const char* base) {
    if (given) {
        if (!qev_name_ok(given)) return false;
        out = given;
        return true;
    }
    return qev_make_name(out, pattern, base);
}

bool names_an_input(const char* output, const char* const* inputs, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (qev_same_file(output, inputs[i])) return true;
    return false;
}

// efsproc on a plain pattern: the encrypted form under the output name and,
// with "debug", its decryption beside it; both appear together or neither.
int process_plain(const char* input, const char* given_output, bool debug) {
    std::string out_name, dec_name;
    if (!output_name(out_name, given_output, "%s.efuse", input)) return QEV_DUP_OPEN;
    const char* output = out_name.c_str();
    if (debug && !qev_make_name(dec_name, "%s.dec", output)) return QEV_DUP_OPEN;
    int rc = qev_efuse_encrypt_names(output);
    if (rc != 0) return rc;
    if (qev_same_file(output, input) || qev_efuse_key_input(output)) return QEV_DUP_OPEN;
    if (debug && (qev_same_file(dec_name.c_str(), input) || qev_efuse_key_input(dec_name.c_str()) ||
                  qev_same_output(output, dec_name.c_str())))
        return QEV_DUP_OPEN;

    qev_secret_bytes plain(PATTERN);
    if (!read_exact(input, plain.data(), PATTERN)) return QEV_DUP_OPEN;
    // Both outputs are started before the encryption, as the copy and the
    // decryption make them; they appear only at the end.
    qev_output out, dec;
    if (!qev_output_create(out, output, false)) return QEV_DUP_OPEN;
    if (debug && !qev_output_create(dec, dec_name.c_str(), true)) return QEV_DUP_OPEN;
    uint8_t encrypted[ENCRYPTED];
    rc = qev_efuse_encrypt_pattern(plain.data(), PATTERN, output, encrypted);
    if (rc != 0) return rc;
    if (!qev_write(out.s.f, encrypted, sizeof encrypted)) return QEV_EFENC_REOPEN;
    if (!debug) return qev_output_commit(out) ? 0 : QEV_EFENC_REOPEN;

    // The plain copy holds the AES key.
    qev_secret_bytes back(PATTERN);
    rc = qev_efuse_decrypt_pattern(encrypted, back.data());
    if (rc != 0) return rc;
    if (!qev_write(dec.s.f, back.data(), PATTERN)) return QEV_EFDEC_REOPEN;
    qev_output* both[] = {&out, &dec};
    return qev_output_commit(both, 2) ? 0 : QEV_EFDEC_REOPEN;
}

}  // namespace

int qev_efuse_gen(int argc, char** argv) {
    qev_slots slots;
    if (!qev_parse_options(argc, argv, EFSGEN_OPTIONS, slots)) return QEV_EFSGEN_MEMORY;
    if (!qev_option_names_ok(EFSGEN_OPTIONS, slots)) return QEV_EFSGEN_MEMORY;
    const char* package = slots[QEVUSERKEY];
    const char* keymax = slots[ROOTKEYMAX];
    const char* aes = slots[AESKEY];
    const bool debug = slots[DEBUG] && strcmp(slots[DEBUG], "enable") == 0;

    // eFuses cannot be burnt again: a named key source that is not there
    // fails instead of giving a pattern without the AES key.
    if (aes && !qev_exists(aes)) return QEV_EFSGEN_AES_MISSING;

    // Which form applies is known from the files' sizes; nothing is read yet.
    enum { FROM_PACKAGE, FROM_KEYMAX_AES, FROM_KEYMAX } form;
    const char* base;
    if (package) {
        if (!qev_exists(package) || qev_file_size_of(package) != static_cast<int64_t>(QEV_KEY_PACKAGE_SIZE))
            return QEV_EFSGEN_NO_PACKAGE;
        form = FROM_PACKAGE;
        base = package;
    } else if (!keymax || !qev_exists(keymax)) {
        return QEV_EFSGEN_NO_KEYMAX;
    } else if (aes) {
        if (qev_file_size_of(keymax) != static_cast<int64_t>(QEV_SIGNED_KEYMAX_FILE_SIZE))
            return QEV_EFSGEN_KEYMAX_AES_SIZE;
        if (qev_file_size_of(aes) != static_cast<int64_t>(QEV_AES_KEY_FILE_SIZE)) return QEV_EFSGEN_AES_SIZE;
        form = FROM_KEYMAX_AES;
        base = keymax;
    } else {
        if (qev_file_size_of(keymax) != static_cast<int64_t>(QEV_SIGNED_KEYMAX_FILE_SIZE))
            return QEV_EFSGEN_KEYMAX_SIZE;
        form = FROM_KEYMAX;
        base = keymax;
    }

    // The output names, before any file is read or made.
    std::string out_name, debug_name;
    if (!output_name(out_name, slots[OUTPUT], "%s.efuse", base)) return QEV_EFSGEN_CREATE;
    const char* output = out_name.c_str();
    if (debug && !qev_make_name(debug_name, "%s.debug", output)) return QEV_DUP_OPEN;
    int rc = qev_efuse_encrypt_names(output);
    if (rc != 0) return rc;
    const char* inputs[] = {package, keymax, aes};
    // The eFuse-file key and its setting are inputs too.
    if (names_an_input(output, inputs, 3) || qev_efuse_key_input(output)) return QEV_EFSGEN_CREATE;
    if (debug && (names_an_input(debug_name.c_str(), inputs, 3) || qev_efuse_key_input(debug_name.c_str()) ||
                  qev_same_output(output, debug_name.c_str())))
        return QEV_DUP_OPEN;

    uint8_t signed_keymax[QEV_SIGNED_KEYMAX_SIZE];
    qev_secret_bytes aes_key(QEV_AES_KEY_SIZE);
    bool with_aes = false;
    if (form == FROM_PACKAGE) {
        qev_secret_bytes pkg(QEV_PACKAGE_SIZE);
        if (!read_exact(package, pkg.data(), pkg.size())) return QEV_EFSGEN_PACKAGE_OPEN;
        memcpy(signed_keymax, pkg.data() + QEV_PACKAGE_KEYMAX_AT, sizeof signed_keymax);
        memcpy(aes_key.data(), pkg.data() + QEV_PACKAGE_AES_AT, QEV_AES_KEY_SIZE);
        with_aes = true;
        rc = qev_key_blob_check(package);
        if (rc != 0) return rc;
    } else if (form == FROM_KEYMAX_AES) {
        if (!read_exact(keymax, signed_keymax, sizeof signed_keymax)) return QEV_EFSGEN_KEYMAX_AES_OPEN;
        switch (qev_read_aes_key(aes, aes_key.data(), QEV_AES_FROM_KEY_OR_PACKAGE)) {
        case 0: break;
        case QEV_AES_READ_SIZE: return QEV_EFSGEN_AES_SIZE;
        default: return QEV_EFSGEN_AES_OPEN;
        }
        with_aes = true;
    } else {
        if (!read_exact(keymax, signed_keymax, sizeof signed_keymax)) return QEV_EFSGEN_KEYMAX_OPEN;
    }

    qev_secret_bytes pattern(PATTERN);
    rc = qev_load_sha2_from_keymax(signed_keymax, pattern.data() + QEV_EFUSE_ROOT_HASH_AT, QEV_KEYMAX_ROOT);
    if (rc != 0) return rc;
    // The root-key hash is burnt for good: it comes only from a keymax whose
    // tables, root slot and signature hold, never from a damaged one.
    if (qev_signed_keymax_verify(signed_keymax, nullptr) != 0) {
        printf("qev log: error! the keymax of %s does not verify\n", base);
        return QEV_EFSGEN_KEYMAX_BAD;
    }
    for (unsigned bit : FLAG_BITS) qev_efuse_set_bit(pattern.data(), QEV_EFUSE_FLAGS_AT, bit);
    if (with_aes) {
        memcpy(pattern.data() + QEV_EFUSE_AES_KEY_AT, aes_key.data(), QEV_AES_KEY_SIZE);
        qev_efuse_set_bit(pattern.data(), QEV_EFUSE_FLAGS_AT, FLAG_AES);
    }

    // The output and, on request, its plain copy (which holds the AES key)
    // are started before the encryption and appear together at the end.
    qev_output out, plain;
    if (!qev_output_create(out, output, false)) return QEV_EFSGEN_CREATE;
    if (debug && !qev_output_create(plain, debug_name.c_str(), true)) return QEV_DUP_OPEN;
    if (debug && !qev_write(plain.s.f, pattern.data(), PATTERN)) return QEV_DUP_OPEN;
    uint8_t encrypted[ENCRYPTED];
    rc = qev_efuse_encrypt_pattern(pattern.data(), PATTERN, output, encrypted);
    if (rc != 0) return rc;
    if (!qev_write(out.s.f, encrypted, sizeof encrypted)) return QEV_EFSGEN_CREATE;
    if (!debug) return qev_output_commit(out) ? 0 : QEV_EFSGEN_CREATE;
    qev_output* both[] = {&out, &plain};
    return qev_output_commit(both, 2) ? 0 : QEV_EFSGEN_CREATE;
}

int qev_efuse_gen_v3(int argc, char** argv) {
    qev_rewind_options();
    return qev_efuse_gen(argc, argv);
}

int qev_efuse_process(int argc, char** argv) {
    qev_slots slots;
    if (!qev_parse_options(argc, argv, EFSPROC_OPTIONS, slots)) return QEV_EFSPROC_INPUT;
    if (!qev_option_names_ok(EFSPROC_OPTIONS, slots)) return QEV_EFSPROC_INPUT;
    const char* input = slots[0];
    const char* option = slots[2];
    if (!input || !qev_exists(input)) return QEV_EFSPROC_INPUT;
    const int64_t size = qev_file_size_of(input);
    if (size == static_cast<int64_t>(PATTERN)) return process_plain(input, slots[1], option && !strcmp(option, "debug"));
    if (size == static_cast<int64_t>(ENCRYPTED)) {
        if (option && strcmp(option, "decrypt") == 0) return qev_efuse_decrypt(input, slots[1]);
        return 0;
    }
    return QEV_EFSPROC_SIZE;
}
