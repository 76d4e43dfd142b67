// The key data builders (version 2 and 3, data and hash form, and the
// component lists) on a key file of any size.
#include "fuzz_support.h"

#include "key_data.h"

#include <memory>

int qev_fuzz_key_data(const uint8_t* data, size_t size) {
    const std::string key = qf::start_run("key", data, size);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[QEV_KEY_DATA_MAX]);
    uint8_t entry[QEV_KEY_ENTRY_SIZE];
    for (int form = 0; form < 2; ++form) {
        qev_key_entry_preset(entry);
        qev_create_key_from_file_x(form, key.c_str(), buffer.get(), entry, 624);
        qev_key_entry_preset(entry);
        qev_create_key_from_file(form, key.c_str(), buffer.get(), entry, 624);
    }
    std::unique_ptr<KeyComponentList> list(new KeyComponentList());
    int n = 0;
    qev_create_key_info_from_file_x(key.c_str(), list.get(), &n);
    qev_create_key_info_from_file(key.c_str(), list.get(), &n);
    qf::expect_only({"key"});
    return 0;
}
