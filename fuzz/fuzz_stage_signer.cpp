// The version-3 stage signer on a plain stage of any form (its ext header
// and prefix reading): signed with the key package, and unsigned with an
// LZ4 body.
#include "fuzz_support.h"

#include "stage_signer.h"

#include <cstdio>

int qev_fuzz_stage_signer(const uint8_t* data, size_t size) {
    const qf::fixtures& fx = qf::keys();
    const std::string in = qf::start_run("stage.bin", data, size);
    const std::string out = qf::run_path("stage.sig");
    for (int is_signed = 0; is_signed < 2; ++is_signed) {
        const char* options[QEV_BL3_SIGN_SLOTS] = {};
        options[QEV_BS_INPUT] = in.c_str();
        options[QEV_BS_OUTPUT] = out.c_str();
        options[QEV_BS_TYPE] = "bl31";
        if (is_signed)
            options[QEV_BS_QEVUSERKEY] = fx.package.c_str();
        else
            options[QEV_BS_COMPRESS] = "lz4";
        if (qev_bl3_sig_file_v3(options) == 0)
            qf::expect_only({"stage.bin", "stage.sig"});
        else
            qf::expect_only({"stage.bin"});
        remove(out.c_str());
    }
    return 0;
}
