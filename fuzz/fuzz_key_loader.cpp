// The RSA key loader on a key file of any size (the binary forms by their
// sizes, any other size the text form), the checks rsacheck and the signers
// run on what it loaded, and the AES key reader on the same file.
#include "fuzz_support.h"

#include "key_file.h"
#include "rsa_key.h"

int qev_fuzz_key_loader(const uint8_t* data, size_t size) {
    const std::string key = qf::start_run("key", data, size);
    {
        qev_rsa_context ctx;
        rsa_init(&ctx, 0, 0);
        if (qev_vq_load_rsa_key_file(&ctx, key.c_str()) == 0) {
            qev_rsa_key_check(&ctx, 0);
            qev_rsa_key_verify(&ctx);
        }
    }
    uint8_t aes[32];
    qev_read_aes_key(key.c_str(), aes, QEV_AES_FROM_KEY_OR_PACKAGE);
    qev_read_aes_key(key.c_str(), aes, QEV_AES_FROM_ANY_KEY_FILE);
    qf::expect_only({"key"});
    return 0;
}
