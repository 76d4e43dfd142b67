// Keymax lookups on a keymax file of any size: the signing-key checks of
// both versions with sound keys, and on a 2264-byte file the signed-keymax
// check, the root-key hash at every selector and the user-table lookup.
#include "fuzz_support.h"

#include "key_trust.h"
#include "keymax.h"
#include "signed_block.h"

int qev_fuzz_keymax(const uint8_t* data, size_t size) {
    const qf::fixtures& fx = qf::keys();
    static const qf::bytes user_boot_key = qf::boot_key(fx.user_ned);
    const std::string keymax = qf::start_run("keymax", data, size);
    int slot = -1;
    qev_sig_key_check_v3(keymax.c_str(), fx.user_ned.c_str(), QEV_KEYMAX_USER, &slot);
    qev_sig_key_check_v3(keymax.c_str(), fx.root_ned.c_str(), QEV_KEYMAX_ROOT, &slot);
    qev_sig_key_check(keymax.c_str(), fx.user_ned.c_str(), QEV_KEYMAX_USER);
    qev_sig_key_check(keymax.c_str(), fx.root_txt.c_str(), QEV_KEYMAX_ROOT);
    if (size == QEV_SIGNED_KEYMAX_SIZE) {
        uint8_t root_key[1036];
        qev_signed_keymax_verify(data, root_key);
        uint8_t hash[32];
        for (int selector = 0; selector < 5; ++selector) qev_load_sha2_from_keymax(data, hash, selector);
        qev_keymax_lists(data, user_boot_key.data());
    }
    qf::expect_only({"keymax"});
    return 0;
}
