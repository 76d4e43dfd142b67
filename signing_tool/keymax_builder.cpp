#include "keymax_builder.h"

#include "bytes.h"
#include "cli.h"
#include "commands.h"
#include "file_util.h"
#include "key_data.h"
#include "keymax.h"
#include "signed_block.h"

#include <cerrno>
#include <cstdio>
#include <memory>

namespace {

const qev_option KEYSIG_OPTIONS[] = {
    {"rkey1", 'a', true}, {"rkey2", 'b', true},  {"rkey3", 'c', true},  {"rkey4", 'd', true},
    {"ukey1", 'e', true}, {"ukey2", 'f', true},  {"ukey3", 'g', true},  {"ukey4", 'h', true},
    {"skey", 's', true},  {"output", 'o', true}, {"level", 'l', false},
};
static_assert(sizeof KEYSIG_OPTIONS / sizeof KEYSIG_OPTIONS[0] == QEV_KEYSIG_SLOTS);

constexpr int KEYSIG_FLOOR = 7;
// The unsigned Keymax's temporary beside the output.
constexpr const char* TEMP_PLAIN = "%s.tmp";
constexpr const char* TEMP_NUMBERED = "%s.tmp.%d";

// One KeymaxTable of the four key files from `first` on, in hash form.
void build_table(const char* const options[QEV_KEYSIG_SLOTS], size_t first, uint8_t* table, uint8_t* scratch) {
    for (size_t i = 0; i < QEV_KEYMAX_TABLE_SIZE; ++i) table[i] = 0;
    qev_put_u32(table, QEV_KEYMAX_MAGIC);
    table[QEV_KMX_VERSION_AT] = 1;
    qev_put_u16(table + QEV_KMX_HEADER_SIZE_AT, QEV_KMX_HEADER_SIZE);
    qev_put_u32(table + QEV_KMX_TOTAL_AT, QEV_KEYMAX_TABLE_SIZE);
    table[QEV_KMX_COUNT_AT] = QEV_KMX_ENTRIES;
    table[QEV_KMX_ENTRY_SIZE_AT] = QEV_KEY_ENTRY_SIZE;
    for (size_t j = 0; j < QEV_KMX_ENTRIES; ++j) {
        uint8_t* entry = table + QEV_KMX_HEADER_SIZE + QEV_KEY_ENTRY_SIZE * j;
        qev_key_entry_preset(entry);
        // A key file that gives no key data leaves its entry at type 0.
        qev_create_key_from_file_x(1, options[first + j], scratch, entry, QEV_KEYMAX_TABLE_SIZE);
    }
}

// The handlers of keysig and keysig3: they differ only in their first code.
int key_sig(int argc, char** argv, int first_code) {
    if (argc <= KEYSIG_FLOOR) return first_code;
    qev_slots slots;
    if (!qev_parse_options(argc, argv, KEYSIG_OPTIONS, slots)) return first_code;
    if (!qev_option_names_ok(KEYSIG_OPTIONS, slots)) return first_code;
    std::unique_ptr<uint8_t[]> scratch(new uint8_t[QEV_KEY_DATA_MAX]());
    for (size_t i = 0; i < 8; ++i) {
        const size_t lead = i < QEV_KS_UKEY1 ? QEV_KS_RKEY1 : QEV_KS_UKEY1;
        if (!slots[i]) slots[i] = slots[lead];
        // A key file must give key data: an empty entry would make a keymax
        // that the device refuses (an empty root entry) or that lists no key.
        bool usable = slots[i] && qev_exists(slots[i]);
        if (usable) {
            uint8_t entry[QEV_KEY_ENTRY_SIZE];
            qev_key_entry_preset(entry);
            qev_create_key_from_file_x(1, slots[i], scratch.get(), entry, QEV_KEYMAX_TABLE_SIZE);
            usable = qev_key_type_is_hash(entry[QEV_KE_TYPE_AT]);
        }
        if (!usable) {
            printf("qev log: error! Illegal key file %s\n", slots[i] ? slots[i] : "(null)");
            return first_code;
        }
    }
    return qev_key_max_sig_v3(slots.v);
}

}  // namespace

int qev_key_max_sig_v3(const char* const options[QEV_KEYSIG_SLOTS]) {
    const char* skey = options[QEV_KS_SKEY];
    const char* output = options[QEV_KS_OUTPUT];
    if (!skey || !output) return -1;
    // The output must not replace one of the key files.
    for (size_t i = 0; i <= QEV_KS_SKEY; ++i)
        if (qev_same_file(output, options[i])) return -1;

    // "<output>.tmp", or a numbered one beside it when that name is taken (a
    // run that was killed leaves its temporary, which stays untouched). The
    // name is checked at its longest, the numbered form, before anything.
    if (!qev_temp_name_ok(TEMP_NUMBERED, output, true)) return -1;
    qev_temp_file tmp;
    if (!qev_temp_create(tmp, TEMP_PLAIN, output, false)) {
        if (errno != EEXIST || !qev_temp_create(tmp, TEMP_NUMBERED, output, true)) return -1;
    }
    uint8_t keymax[QEV_KEYMAX_SIZE];
    std::unique_ptr<uint8_t[]> scratch(new uint8_t[QEV_KEY_DATA_MAX]());
    build_table(options, QEV_KS_RKEY1, keymax, scratch.get());
    build_table(options, QEV_KS_UKEY1, keymax + QEV_KEYMAX_TABLE_SIZE, scratch.get());
    if (!qev_write(tmp.s.f, keymax, sizeof keymax) || !qev_close(tmp.s)) return -1;

    int rc = qev_sig_key_check_v3(tmp.path.c_str(), skey, QEV_KEYMAX_ROOT, nullptr);
    if (rc != 0) return rc;
    return qev_signature_file_fix_v3(tmp.path.c_str(), skey, output);
}

int qev_key_sig(int argc, char** argv) { return key_sig(argc, argv, QEV_KEYSIG_FAIL); }

int qev_key_sig_v3(int argc, char** argv) { return key_sig(argc, argv, QEV_KEYSIG3_FAIL); }
