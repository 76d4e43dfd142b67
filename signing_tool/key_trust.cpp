#include "key_trust.h"

#include "crypto.h"
#include "file_util.h"
#include "key_data.h"
#include "key_file.h"
#include "keymax.h"
#include "signed_block.h"

int qev_keymax_lists(const uint8_t* keymax, const uint8_t* boot_key) {
    if (!keymax || !boot_key || qev_signed_keymax_verify(keymax, nullptr) != 0) return QEV_TRUST_KEYMAX;
    uint8_t hash[QEV_SHA256_SIZE];
    if (!qev_sha256_of(boot_key, QEV_BOOT_RSA_KEY_SIZE, hash)) return QEV_TRUST_NOT_LISTED;
    return qev_key_match_check(keymax + QEV_SIGNED_KEYMAX_USER_AT, hash) == 0 ? 0 : QEV_TRUST_NOT_LISTED;
}

qev_package_read qev_read_package_keymax(const char* path, uint8_t* keymax) {
    qev_stream f = qev_open_key_file(path);
    if (!f) return QEV_NOT_A_PACKAGE;
    if (qev_stream_size(f.f) != static_cast<int64_t>(QEV_KEY_PACKAGE_SIZE)) return QEV_NOT_A_PACKAGE;
    size_t got = 0;
    // The package: the user BinaryKeyFile, then the signed Keymax.
    if (fseeko(f.f, QEV_BINARY_KEY_FILE, SEEK_SET) != 0 || !qev_read_some(f.f, keymax, QEV_SIGNED_KEYMAX_FILE_SIZE, &got) ||
        got != QEV_SIGNED_KEYMAX_FILE_SIZE)
        return QEV_PACKAGE_UNREADABLE;
    return QEV_PACKAGE;
}
