// The device-side verifier on arbitrary key words and signatures: the input
// is a stored BootRsaKey (1036 bytes), a signature block (512) and a digest
// (32), zero-filled when shorter.
#include "fuzz_support.h"

#include "min_rsa/min_rsa.h"

#include <cstring>

int qev_fuzz_min_rsa(const uint8_t* data, size_t size) {
    constexpr size_t SIG_AT = QEV_MIN_RSA_KEY_BYTES, DIGEST_AT = SIG_AT + 512;
    uint8_t in[DIGEST_AT + 32] = {};
    memcpy(in, data, size < sizeof in ? size : sizeof in);
    BootRsaKey key;
    boot_rsa_key_read(in, &key);
    uint32_t scratch[QEV_MIN_RSA_SCRATCH_WORDS];
    rsa_verify(&key, in + SIG_AT, in + DIGEST_AT, scratch);
    uint8_t block[512];
    memcpy(block, in + SIG_AT, sizeof block);
    mod_pow_F4(&key, block, scratch);
    const int words = key.nwords <= QEV_MIN_RSA_MAX_WORDS ? static_cast<int>(key.nwords) : 0;
    check_padding(block, 4 * words - 32);
    return 0;
}
