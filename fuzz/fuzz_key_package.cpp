// The key package check on a package of any size, and the trust check that
// the signers run on the keymax it carries.
#include "fuzz_support.h"

#include "key_package.h"
#include "key_trust.h"
#include "upgrade_signature.h"

int qev_fuzz_key_package(const uint8_t* data, size_t size) {
    const std::string pkg = qf::start_run("pkg", data, size);
    qev_key_blob_check(pkg.c_str());
    uint8_t keymax[QEV_SIGNED_KEYMAX_FILE_SIZE];
    if (qev_read_package_keymax(pkg.c_str(), keymax) == QEV_PACKAGE) qev_package_trusted(pkg.c_str(), keymax);
    qf::expect_only({"pkg"});
    return 0;
}
