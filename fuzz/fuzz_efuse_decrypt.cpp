// efsproc's decryption of an encrypted eFuse pattern, file and in-memory,
// on the input as it stands and with its control block transformed with
// the eFuse-file key (as the encryption does), so that the decryption reads
// the fuzzer's own control block.
#include "fuzz_support.h"

#include "efuse_key.h"

int qev_fuzz_efuse_decrypt(const uint8_t* data, size_t size) {
    for (int transformed = 0; transformed < 2; ++transformed) {
        qf::bytes input(data, data + size);
        if (transformed) {
            if (size < 512) break;
            qf::private_transform(qf::efuse_key(), input.data(), 512);
        }
        const std::string in = qf::start_run("pattern", input.data(), input.size());
        if (qev_efuse_decrypt(in.c_str(), qf::run_path("pattern.dec").c_str()) == 0)
            qf::expect_only({"pattern", "pattern.dec"});
        else
            qf::expect_only({"pattern"});
        if (input.size() == QEV_EFUSE_ENCRYPTED_SIZE) {
            uint8_t plain[QEV_EFUSE_PATTERN_SIZE];
            qev_efuse_decrypt_pattern(input.data(), plain);
        }
    }
    return 0;
}
