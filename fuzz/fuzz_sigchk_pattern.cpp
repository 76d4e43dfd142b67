// sigchk in both flows on an eFuse pattern of any form, against the sound
// signed and unsigned boot images. A 512-byte input is a plain pattern that
// the harness encrypts with the eFuse-file key first, so that the check
// runs with the fuzzer's root-key hash and AES key; any other input is the
// pattern file itself.
#include "fuzz_support.h"

#include "efuse_key.h"
#include "signature_check.h"

int qev_fuzz_sigchk_pattern(const uint8_t* data, size_t size) {
    const qf::images& im = qf::stages();
    qf::efuse_key();
    qf::bytes pattern(data, data + size);
    if (size == QEV_EFUSE_PATTERN_SIZE) {
        qf::start_run("plain", nullptr, 0);
        uint8_t enc[QEV_EFUSE_ENCRYPTED_SIZE];
        if (qev_efuse_encrypt_pattern(data, size, qf::run_path("pattern").c_str(), enc) != 0)
            qf::fail("a plain pattern cannot be encrypted");
        pattern.assign(enc, enc + sizeof enc);
    }
    const std::string in = qf::start_run("pattern", pattern.data(), pattern.size());
    for (const std::string* image : {&im.boot_signed, &im.boot_unsigned}) {
        for (int v3 = 0; v3 < 2; ++v3) {
            const char* slots[QEV_SIGCHK_SLOTS] = {in.c_str(), image->c_str(), nullptr, v3 ? "v3" : nullptr,
                                                   nullptr};
            if (v3)
                qev_secure_boot_v3(slots);
            else
                qev_secure_boot(slots);
        }
    }
    qf::expect_only({"pattern"});
    return 0;
}
