#include "keymax.h"

#include "bytes.h"
#include "crypto.h"
#include "file_util.h"
#include "key_data.h"
#include "rsa_key.h"

#include <cstring>
#include <memory>

namespace {

constexpr uint32_t MAX_TABLE_TOTAL = 16384;
constexpr int MAX_SELECTOR = 3;  // 208 * 2^3 still lies inside 2264 bytes

// Entries the lookups compare: the table's count, at most the four it holds.
size_t entry_count(const uint8_t* table) {
    size_t n = table[QEV_KMX_COUNT_AT];
    return n > QEV_KMX_ENTRIES ? QEV_KMX_ENTRIES : n;
}

const uint8_t* entry_hash(const uint8_t* table, size_t i) { return table + QEV_KMX_HASH_AT + QEV_KEY_ENTRY_SIZE * i; }

struct check_codes {
    int no_keymax, no_key, open, size, load, check, not_listed;
};
constexpr check_codes V3_CODES = {QEV_SKC3_NO_KEYMAX, QEV_SKC3_NO_KEY, QEV_SKC3_OPEN,      QEV_SKC3_SIZE,
                                  QEV_SKC3_LOAD,      QEV_SKC3_CHECK,  QEV_SKC3_NOT_LISTED};
constexpr check_codes V2_CODES = {QEV_SKC2_NO_KEYMAX, QEV_SKC2_NO_KEY, QEV_SKC2_OPEN,      QEV_SKC2_SIZE,
                                  QEV_SKC2_LOAD,      QEV_SKC2_CHECK,  QEV_SKC2_NOT_LISTED};

// The signing-key check of both versions.
int sig_key_check(const char* keymax, const char* key, int table, int* slot, bool v3) {
    const check_codes& code = v3 ? V3_CODES : V2_CODES;
    if (!keymax || !qev_exists(keymax)) return code.no_keymax;
    if (!key || !qev_exists(key)) return code.no_key;

    uint8_t t[QEV_KEYMAX_TABLE_SIZE];
    {
        qev_stream f = qev_open(keymax, "rb");
        if (!f) return code.open;
        int64_t size = qev_stream_size(f.f);
        if (size < 0) return code.open;
        if (size != static_cast<int64_t>(QEV_KEYMAX_SIZE) && size != static_cast<int64_t>(QEV_SIGNED_KEYMAX_SIZE))
            return code.size;
        const int64_t back = (table & 1) ? 2 * QEV_KEYMAX_TABLE_SIZE : QEV_KEYMAX_TABLE_SIZE;
        size_t got = 0;
        if (fseeko(f.f, size - back, SEEK_SET) != 0 || !qev_read_some(f.f, t, sizeof t, &got) || got != sizeof t)
            return code.open;
    }

    {
        qev_rsa_context ctx;
        rsa_init(&ctx, 0, 0);
        if (qev_vq_load_rsa_key_file(&ctx, key) != 0) return code.load;
        if (qev_rsa_key_check(&ctx, 0) != 0) return code.check;
    }

    uint8_t entry[QEV_KEY_ENTRY_SIZE] = {};
    std::unique_ptr<uint8_t[]> scratch(new uint8_t[QEV_KEY_DATA_MAX]());
    const int base = static_cast<int>(qev_get_u32(t + QEV_KMX_TOTAL_AT) & 0xFFFF);
    if (v3)
        qev_create_key_from_file_x(1, key, scratch.get(), entry, base);
    else
        qev_create_key_from_file(1, key, scratch.get(), entry, base);
    // A key file that gave no key data carries no hash to look up.
    if (!qev_key_type_is_hash(entry[QEV_KE_TYPE_AT])) return code.not_listed;

    const size_t n = entry_count(t);
    for (size_t i = 0; i < n; ++i) {
        if (memcmp(entry + QEV_KE_HASH_AT, entry_hash(t, i), 32) == 0) {
            if (slot) *slot = static_cast<int>(i);
            return 0;
        }
    }
    return code.not_listed;
}

}  // namespace

int qev_load_sha2_from_keymax(const uint8_t* keymax, uint8_t* out, int selector) {
    if (!keymax || !out) return QEV_KMX_NO_INPUT;
    if (selector < 0 || selector > MAX_SELECTOR) return QEV_KMX_SELECTOR;
    const uint8_t* t = keymax + QEV_SIGNED_KEYMAX_SIZE - (QEV_KEYMAX_TABLE_SIZE << selector);
    if (qev_get_u32(t) != QEV_KEYMAX_MAGIC) return QEV_KMX_MAGIC;
    if (t[QEV_KMX_VERSION_AT] != 1) return QEV_KMX_VERSION;
    const uint16_t header = qev_get_u16(t + QEV_KMX_HEADER_SIZE_AT);
    if (header != QEV_KMX_HEADER_SIZE) return QEV_KMX_HEADER;
    const uint32_t total = qev_get_u32(t + QEV_KMX_TOTAL_AT);
    if (total <= header) return QEV_KMX_TOTAL_LOW;
    if (total > MAX_TABLE_TOTAL) return QEV_KMX_TOTAL_HIGH;
    if (t[QEV_KMX_COUNT_AT] != QEV_KMX_ENTRIES) return QEV_KMX_COUNT;
    if (t[QEV_KMX_ENTRY_SIZE_AT] != QEV_KEY_ENTRY_SIZE) return QEV_KMX_ENTRY_SIZE;

    uint8_t hashes[QEV_KMX_ENTRIES * 32];
    for (size_t i = 0; i < QEV_KMX_ENTRIES; ++i) {
        const uint8_t* e = t + QEV_KMX_HEADER_SIZE + QEV_KEY_ENTRY_SIZE * i;
        if (!qev_key_type_is_hash(e[QEV_KE_TYPE_AT])) return QEV_KMX_KEY_TYPE;
        memcpy(hashes + 32 * i, entry_hash(t, i), 32);
    }
    uint8_t digest[32];
    if (!qev_sha256_of(hashes, sizeof hashes, digest)) return QEV_KMX_NO_INPUT;
    memcpy(out, digest, sizeof digest);
    return 0;
}

int qev_key_match_check(const uint8_t* table, const uint8_t* hash) {
    if (!table || !hash) return -1;
    const size_t n = entry_count(table);
    for (size_t i = 0; i < n; ++i)
        if (memcmp(hash, entry_hash(table, i), 32) == 0) return 0;
    return -1;
}

int qev_sig_key_check_v3(const char* keymax, const char* key, int table, int* slot) {
    return sig_key_check(keymax, key, table, slot, true);
}

int qev_sig_key_check(const char* keymax, const char* key, int table) {
    return sig_key_check(keymax, key, table, nullptr, false);
}
