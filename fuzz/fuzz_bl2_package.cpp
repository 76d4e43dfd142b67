// The BL2 package signer on an input of any form: a BL2, or a Bl2Package
// (signed or unsigned) that it recognises and re-packs; signed with the key
// package and unsigned.
#include "fuzz_support.h"

#include "bl2_signer.h"

#include <cstdio>

int qev_fuzz_bl2_package(const uint8_t* data, size_t size) {
    const qf::fixtures& fx = qf::keys();
    const std::string in = qf::start_run("bl2.bin", data, size);
    const std::string out = qf::run_path("bl2.pkg");
    for (int is_signed = 0; is_signed < 2; ++is_signed) {
        const char* options[QEV_BL2_SIGN_SLOTS] = {};
        options[QEV_B2S_INPUT] = in.c_str();
        options[QEV_B2S_OUTPUT] = out.c_str();
        if (is_signed) options[QEV_B2S_PACKAGE] = fx.package.c_str();
        if (qev_bl2_sig_file_v3(options) == 0)
            qf::expect_only({"bl2.bin", "bl2.pkg"});
        else
            qf::expect_only({"bl2.bin"});
        remove(out.c_str());
    }
    return 0;
}
