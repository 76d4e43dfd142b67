// sigchk in both flows on a boot image of any form, against the sound eFuse
// pattern and against the same pattern without a root-key hash. The input
// is the image as the check sees it once decrypted: the harness stores the
// BL2 area (and, for the version-3 flow, the FIP header block) encrypted
// with the pattern's AES key, and for the default flow transforms the FIP
// header block's control block with the user key, as the signers do.
#include "fuzz_support.h"

#include "crypto.h"
#include "signature_check.h"

int qev_fuzz_sigchk_image(const uint8_t* data, size_t size) {
    const qf::patterns& p = qf::efuse();
    const uint8_t zero_iv[QEV_AES_IV_SIZE] = {};
    for (int v3 = 0; v3 < 2; ++v3) {
        qf::bytes image(data, data + size);
        if (image.size() >= QEV_SC_BL2_SIZE)
            qev_aes256_cbc(p.aes_key.data(), zero_iv, true, image.data(), QEV_SC_BL2_SIZE);
        if (v3 && image.size() >= QEV_SC_FIP_AT + QEV_SC_FIP_SIZE)
            qev_aes256_cbc(p.aes_key.data(), zero_iv, true, image.data() + QEV_SC_FIP_AT, QEV_SC_FIP_SIZE);
        if (!v3 && image.size() >= QEV_SC_FIP_AT + 512)
            qf::private_transform(qf::user_key(), image.data() + QEV_SC_FIP_AT, 512);
        const std::string in = qf::start_run("boot.img", image.data(), image.size());
        for (const std::string* pattern : {&p.encrypted, &p.unhashed}) {
            const char* slots[QEV_SIGCHK_SLOTS] = {pattern->c_str(), in.c_str(), nullptr, v3 ? "v3" : nullptr,
                                                   nullptr};
            if (v3)
                qev_secure_boot_v3(slots);
            else
                qev_secure_boot(slots);
        }
        qf::expect_only({"boot.img"});
    }
    return 0;
}
