// upgsig's check of an image's upgrade signature block, on the block as it
// stands and on the block transformed with the package's user key (as the
// signer does), so that the check reads the fuzzer's own fields. The check
// never changes the image.
#include "fuzz_support.h"

#include "upgrade_signature.h"

#include <cstring>

int qev_fuzz_upgrade_check(const uint8_t* data, size_t size) {
    const qf::fixtures& fx = qf::keys();
    for (int transformed = 0; transformed < 2; ++transformed) {
        qf::bytes image(data, data + size);
        if (transformed) {
            if (size < 512) break;
            qf::private_transform(qf::user_key(), image.data() + size - 512, 512);
        }
        const std::string in = qf::start_run("image", image.data(), image.size());
        const char* request[QEV_UPGRADE_SIGN_SLOTS] = {in.c_str(), fx.package.c_str(), "chk"};
        qev_upgrade_sig_file(request);
        qf::expect_only({"image"});
        if (qf::read_file(in) != image) qf::fail("the check changed the image");
    }
    return 0;
}
