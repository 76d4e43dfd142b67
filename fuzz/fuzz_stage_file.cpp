// Encrypted stage files: the control-block check, the stage decryption and
// the version-2 stage signer that reads them.
#include "fuzz_support.h"

#include "stage_encryption.h"
#include "stage_signer.h"

#include <cstdio>
#include <cstring>

int qev_fuzz_stage_file(const uint8_t* data, size_t size) {
    const qf::fixtures& fx = qf::keys();
    const std::string in = qf::start_run("stage.enc", data, size);
    if (size >= QEV_CTRL_BLOCK_SIZE) {
        uint8_t block[QEV_CTRL_BLOCK_SIZE];
        memcpy(block, data, sizeof block);
        qev_ctrl_blk_check(block);
    }

    const std::string dec = qf::run_path("stage.dec");
    const char* decrypt[QEV_STAGE_DECRYPT_SLOTS] = {in.c_str(), dec.c_str()};
    if (qev_dec_bl3_file(decrypt) == 0)
        qf::expect_only({"stage.enc", "stage.dec"});
    else
        qf::expect_only({"stage.enc"});
    remove(dec.c_str());

    const std::string sig = qf::run_path("stage.sig");
    const char* sign[QEV_STAGE_SIGN_SLOTS] = {in.c_str(), nullptr, fx.package.c_str(), sig.c_str()};
    if (qev_bl3_sig_file(sign) == 0)
        qf::expect_only({"stage.enc", "stage.sig"});
    else
        qf::expect_only({"stage.enc"});
    return 0;
}
