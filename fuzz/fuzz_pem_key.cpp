// The reader of PEM-style key files, directly and through rsacheck.
#include "fuzz_support.h"

#include "pem_key.h"
#include "rsa_key.h"

int qev_fuzz_pem_key(const uint8_t* data, size_t size) {
    const std::string key = qf::start_run("key.pem", data, size);
    {
        qev_rsa_context ctx;
        if (qev_q3_load_pem_key(&ctx, key.c_str()) == 0) qev_rsa_key_check(&ctx, 0);
    }
    qf::command({"--rsacheck", "--pemkey", key});
    qf::expect_only({"key.pem"});
    return 0;
}
