#include "fuzz_support.h"

int qev_fuzz_key_loader(const uint8_t* data, size_t size);
int qev_fuzz_pem_key(const uint8_t* data, size_t size);
int qev_fuzz_key_data(const uint8_t* data, size_t size);
int qev_fuzz_keymax(const uint8_t* data, size_t size);
int qev_fuzz_key_package(const uint8_t* data, size_t size);
int qev_fuzz_stage_file(const uint8_t* data, size_t size);
int qev_fuzz_bl2_package(const uint8_t* data, size_t size);
int qev_fuzz_stage_signer(const uint8_t* data, size_t size);
int qev_fuzz_android_image(const uint8_t* data, size_t size);
int qev_fuzz_boot_image(const uint8_t* data, size_t size);
int qev_fuzz_boot_packer(const uint8_t* data, size_t size);
int qev_fuzz_upgrade_check(const uint8_t* data, size_t size);
int qev_fuzz_efuse_decrypt(const uint8_t* data, size_t size);
int qev_fuzz_sigchk_image(const uint8_t* data, size_t size);
int qev_fuzz_sigchk_pattern(const uint8_t* data, size_t size);
int qev_fuzz_min_rsa(const uint8_t* data, size_t size);

namespace qf {

const harness HARNESSES[] = {
    {"key_loader", qev_fuzz_key_loader},
    {"pem_key", qev_fuzz_pem_key},
    {"key_data", qev_fuzz_key_data},
    {"keymax", qev_fuzz_keymax},
    {"key_package", qev_fuzz_key_package},
    {"stage_file", qev_fuzz_stage_file},
    {"bl2_package", qev_fuzz_bl2_package},
    {"stage_signer", qev_fuzz_stage_signer},
    {"android_image", qev_fuzz_android_image},
    {"boot_image", qev_fuzz_boot_image},
    {"boot_packer", qev_fuzz_boot_packer},
    {"upgrade_check", qev_fuzz_upgrade_check},
    {"efuse_decrypt", qev_fuzz_efuse_decrypt},
    {"sigchk_image", qev_fuzz_sigchk_image},
    {"sigchk_pattern", qev_fuzz_sigchk_pattern},
    {"min_rsa", qev_fuzz_min_rsa},
};
const size_t HARNESS_COUNT = sizeof HARNESSES / sizeof HARNESSES[0];

}  // namespace qf
