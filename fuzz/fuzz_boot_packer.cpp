// The boot image packer's reading of a stage file of any form: its prefix
// (and the LoadInfo it brings), its key and its image header; packed as
// the BL31 of an unsigned image and of one signed with the key package.
#include "fuzz_support.h"

#include "boot_image.h"

int qev_fuzz_boot_packer(const uint8_t* data, size_t size) {
    const qf::fixtures& fx = qf::keys();
    const qf::images& im = qf::stages();
    const std::string in = qf::start_run("bl31.sig", data, size);
    const std::string out = qf::run_path("boot.img");
    for (int is_signed = 0; is_signed < 2; ++is_signed) {
        const char* options[QEV_BOOT_MAKE_SLOTS] = {};
        options[QEV_BM_BL2] = is_signed ? im.bl2_signed.c_str() : im.bl2_unsigned.c_str();
        options[QEV_BM_BL30] = is_signed ? im.stage_signed[0].c_str() : im.stage_unsigned[0].c_str();
        options[QEV_BM_BL30 + 1] = in.c_str();
        options[QEV_BM_OUTPUT] = out.c_str();
        if (is_signed) options[QEV_BM_USERKEY] = fx.package.c_str();
        if (qev_boot_make_file_v3(options) == 0)
            qf::expect_only({"bl31.sig", "boot.img", "boot.img.usb.bl2", "boot.img.usb.tpl", "boot.img.sd.bin"});
        else
            qf::expect_only({"bl31.sig"});
        qf::start_run("bl31.sig", data, size);
    }
    return 0;
}
