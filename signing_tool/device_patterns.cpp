#include "device_patterns.h"

#include "bytes.h"
#include "cli.h"
#include "commands.h"
#include "crypto.h"
#include "efuse_key.h"
#include "efuse_pattern.h"
#include "file_ops.h"
#include "file_util.h"
#include "password_chain.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t PATTERN = QEV_EFUSE_PATTERN_SIZE;
constexpr size_t PASSWORD_LENGTH = 16;

const qev_option MKPSD_OPTIONS[] = {{"password", 'p', false}, {"output", 'o', true}, {"option", 'x', false}};
const qev_option MKCUSID_OPTIONS[] = {{"customerid", 'c', false}, {"output", 'o', true}};

// One lock of mkpsd: its lock bits (counted from byte 0), the block mask and
// the place of the password pattern.
struct lock_kind {
    const char* option;
    unsigned bits[2];
    size_t bit_count;
    uint32_t mask;
    size_t field_at;
};
const lock_kind LOCKS[] = {
    {"jtag", {52, 0}, 1, 0x300, QEV_EFUSE_PASSWORD_AT},
    {"usb", {65, 0}, 1, 0x300, QEV_EFUSE_PASSWORD_AT},
    {"scan", {51, 0}, 1, 0xC00, QEV_EFUSE_SCAN_PASSWORD_AT},
    {"jtagusb", {52, 65}, 2, 0x300, QEV_EFUSE_PASSWORD_AT},
};
constexpr uint32_t CUSTOMER_ID_MASK = 0x10000;

// Writes the plain pattern and its copy "%s.dec" (mode 0600) together;
// `code` for every failure.
int write_plain_pattern(const uint8_t* pattern, const char* output, int code) {
    std::string dec_name;
    if (!qev_name_ok(output) || !qev_make_name(dec_name, "%s.dec", output)) return code;
    if (qev_same_output(output, dec_name.c_str())) return code;
    qev_output out, dec;
    if (!qev_output_create(out, output, false) || !qev_output_create(dec, dec_name.c_str(), true)) return code;
    if (!qev_write(out.s.f, pattern, PATTERN) || !qev_write(dec.s.f, pattern, PATTERN)) return code;
    qev_output* both[] = {&out, &dec};
    return qev_output_commit(both, 2) ? 0 : code;
}

bool hex_value(char c, unsigned& v) {
    if (c >= '0' && c <= '9') v = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') v = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    return true;
}

// The number form of a customer id: "0x" or "0X" and hexadecimal digits up
// to the first other character (at most 16 in 18 characters), read as a
// 64-bit value whatever the platform's long.
uint64_t customer_number(const char* id, size_t n) {
    if (n < 3 || n > 18 || id[0] != '0' || (id[1] != 'x' && id[1] != 'X')) return 0;
    uint64_t value = 0;
    unsigned digit = 0;
    for (size_t i = 2; i < n && hex_value(id[i], digit); ++i) value = value << 4 | digit;
    return value;
}

}  // namespace

int qev_mk_password(int argc, char** argv) {
    qev_slots slots;
    if (!qev_parse_options(argc, argv, MKPSD_OPTIONS, slots)) return QEV_MKPSD_NO_PASSWORD;
    const char* password = slots[0];
    const char* output = slots[1];
    const char* option = slots[2];
    if (!password) return QEV_MKPSD_NO_PASSWORD;
    if (strlen(password) != PASSWORD_LENGTH) {
        printf("qev log : Invalid password ! [16 chars]\n");
        return QEV_MKPSD_PASSWORD_LENGTH;
    }
    if (!option) return QEV_MKPSD_NO_OPTION;
    const lock_kind* lock = nullptr;
    for (const lock_kind& k : LOCKS)
        if (strcmp(option, k.option) == 0) lock = &k;
    if (!lock) return QEV_MKPSD_OPTION;

    // The salt: one value of the C library's generator, little-endian.
    uint8_t salt[QEV_SALT_SIZE];
    qev_put_u32(salt, static_cast<uint32_t>(rand()));
    qev_u8_printf(salt, sizeof salt);
    uint8_t field[QEV_PASSWORD_PATTERN_SIZE];
    {
        qev_secret_bytes bytes(PASSWORD_LENGTH);
        memcpy(bytes.data(), password, PASSWORD_LENGTH);
        qev_password_pattern(bytes.data(), PASSWORD_LENGTH, salt, field);
    }
    qev_u8_printf(field, sizeof field);
    if (!output) {
        qev_wipe(field, sizeof field);
        return QEV_MKPSD_NO_OUTPUT;
    }

    uint8_t pattern[PATTERN] = {};
    qev_put_u32(pattern + QEV_EFUSE_BLOCK_MASK_AT, lock->mask);
    for (size_t i = 0; i < lock->bit_count; ++i) qev_efuse_set_bit(pattern, 0, lock->bits[i]);
    memcpy(pattern + lock->field_at, field, sizeof field);
    qev_wipe(field, sizeof field);
    int rc = write_plain_pattern(pattern, output, QEV_MKPSD_CREATE);
    qev_wipe(pattern, sizeof pattern);
    return rc;
}

int qev_mk_customer_id(int argc, char** argv) {
    qev_slots slots;
    if (!qev_parse_options(argc, argv, MKCUSID_OPTIONS, slots)) return QEV_MKCUSID_NO_ID;
    const char* id = slots[0];
    const char* output = slots[1];
    if (!id) return QEV_MKCUSID_NO_ID;
    const size_t n = strlen(id);
    const uint64_t number = customer_number(id, n);
    if (number == 0 && (n < 5 || n > 8)) {
        printf("qev log : Invalid customer ID  ! [5-8 chars]\n");
        return QEV_MKCUSID_ID;
    }
    if (!output) return QEV_MKCUSID_NO_OUTPUT;

    uint8_t pattern[PATTERN] = {};
    qev_put_u32(pattern + QEV_EFUSE_BLOCK_MASK_AT, CUSTOMER_ID_MASK);
    if (number != 0)
        qev_put_u64(pattern + QEV_EFUSE_CUSTOMER_ID_AT, number);
    else
        memcpy(pattern + QEV_EFUSE_CUSTOMER_ID_AT, id, n);  // the zero byte behind it is there
    return write_plain_pattern(pattern, output, QEV_MKCUSID_CREATE);
}
