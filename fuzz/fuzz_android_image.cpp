// Android boot images: sha's header walk and imgsig's header tests and part
// layout, signing with the key package.
#include "fuzz_support.h"

int qev_fuzz_android_image(const uint8_t* data, size_t size) {
    const qf::fixtures& fx = qf::keys();
    const std::string in = qf::start_run("boot.img", data, size);
    if (qf::command({"--sha", in}) == 0)
        qf::expect_only({"boot.img", "boot.img.sha"});
    else
        qf::expect_only({"boot.img"});
    if (qf::command({"--imgsig", "--input", in, "--qevuserkey", fx.package, "--output", qf::run_path("boot.sec")}) ==
        0)
        qf::expect_only({"boot.img", "boot.img.sha", "boot.sec"});
    else
        qf::expect_only({"boot.img", "boot.img.sha"});
    return 0;
}
