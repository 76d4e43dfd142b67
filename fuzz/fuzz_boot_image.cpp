// The boot image signer's walk of an unsigned image: the table of contents,
// the stages it names, the UsbBl2Record, the Lz4BlockHeader and LZ4 body of
// the USB BL2; signed with the key package.
#include "fuzz_support.h"

#include "boot_signer.h"

int qev_fuzz_boot_image(const uint8_t* data, size_t size) {
    const qf::fixtures& fx = qf::keys();
    const std::string in = qf::start_run("boot.img", data, size);
    const std::string out = qf::run_path("boot.sig");
    const char* options[QEV_BOOT_SIGN_SLOTS] = {};
    options[QEV_BSO_INPUT] = in.c_str();
    options[QEV_BSO_QEVUSERKEY] = fx.package.c_str();
    options[QEV_BSO_OUTPUT] = out.c_str();
    if (qev_boot_sig_file_v3(options) == 0)
        qf::expect_only({"boot.img", "boot.sig", "boot.sig.usb.bl2", "boot.sig.usb.tpl", "boot.sig.sd.bin"});
    else
        qf::expect_only({"boot.img"});
    return 0;
}
