#include "key_data.h"

#include "bytes.h"
#include "crypto.h"
#include "file_util.h"
#include "key_file.h"
#include "random_source.h"
#include "rsa_key.h"

#include <cstring>
#include <memory>

namespace {

constexpr size_t RECORD = QEV_KEY_RECORD;
constexpr size_t RECORD_COUNT_AT = QEV_KEY_RECORD_COUNT_AT;
constexpr size_t E_RECORD_AT = RECORD;
constexpr size_t EIGHT_RECORDS = 8 * RECORD;
constexpr size_t V3_VALUES_AT = 40;     // five 8-byte headers
constexpr size_t V2_VALUES_AT = 16;     // two 8-byte headers
constexpr size_t MIN_VALUE_SIZE = 512;  // N and R^2 mod N take at least 512 bytes
constexpr uint32_t MAX_E_WORDS = QEV_KEY_COMPONENT_VALUE / 4;

constexpr const char* TAGS[9] = {nullptr, "R1SA", "R2SA", "R4SA", "R8SA", "R1HA", "R2HA", "R4HA", "R8HA"};

// The number records of a key file, as both component builders read them
// (they hold the private numbers too, so they are wiped when they go).
struct key_records {
    qev_secret_bytes data{EIGHT_RECORDS};
    size_t w = 0;  // modulus width in bytes: 4 * N's word count
    size_t v = 0;  // E's value size: 4 * E's word count
};

// Reads the first 4416 bytes (zero behind a shorter file) of a key file of an
// accepted size (4680, 6976 or 1696 bytes); false also when N's word count
// names no key size, or E's count is 0 or would overflow a component slot.
bool read_key_records(const char* path, key_records& k) {
    if (!path) return false;
    qev_stream f = qev_open_key_file(path);
    if (!f) return false;
    int64_t size = qev_stream_size(f.f);
    if (size != static_cast<int64_t>(QEV_BINARY_KEY_FILE) && size != static_cast<int64_t>(QEV_KEY_PACKAGE_SIZE) &&
        size != static_cast<int64_t>(QEV_KEY_FILE_1696))
        return false;
    size_t got = 0;
    if (!qev_read_some(f.f, k.data.data(), EIGHT_RECORDS, &got)) return false;
    const uint64_t w = 4 * static_cast<uint64_t>(qev_get_u32(k.data.data() + RECORD_COUNT_AT));
    const uint32_t e_words = qev_get_u32(k.data.data() + E_RECORD_AT + RECORD_COUNT_AT);
    if (qev_key_type_of_width(static_cast<size_t>(w)) == 0 || w > QEV_KEY_COMPONENT_VALUE) return false;
    if (e_words < 1 || e_words > MAX_E_WORDS) return false;
    k.w = static_cast<size_t>(w);
    k.v = 4 * static_cast<size_t>(e_words);
    return true;
}

void set_component(KeyComponent& c, uint16_t type, size_t offset, size_t size) {
    c.header.type = type;
    c.header.offset = static_cast<uint16_t>(offset);
    c.header.size = static_cast<uint16_t>(size);
    c.header.zero = 0;
}

// -N^-1 mod 2^32 from N's lowest word (odd): Newton's iteration doubles the
// correct low bits from 3 (n0 * n0 = 1 mod 8) to 48.
uint32_t negative_inverse(uint32_t n0) {
    uint32_t x = n0;
    for (int i = 0; i < 4; ++i) x *= 2u - n0 * x;
    return 0u - x;
}

// R^2 mod N with R = 2^(32 W), as w bytes least significant first.
bool r_squared(const uint8_t* n_bytes, size_t w, uint8_t* out) {
    qev_mpi n, rr;
    return mbedtls_mpi_read_binary_le(&n.v, n_bytes, w) == 0 && mbedtls_mpi_lset(&rr.v, 1) == 0 &&
           mbedtls_mpi_shift_l(&rr.v, 2 * 8 * w) == 0 && mbedtls_mpi_mod_mpi(&rr.v, &rr.v, &n.v) == 0 &&
           mbedtls_mpi_write_binary_le(&rr.v, out, w) == 0;
}

// The packer of both versions; count is the component count (5 or 2).
int pack_key(int form, const char* path, uint8_t* buffer, uint8_t* entry, int base, size_t count) {
    if (!entry) return 0;
    std::unique_ptr<KeyComponentList> list(new KeyComponentList());
    int size = 0;
    int type = QEV_KEY_TYPE_NONE;
    if (buffer) {
        type = count == QEV_KEY_COMPONENTS ? qev_create_key_info_from_file_x(path, list.get(), &size)
                                           : qev_create_key_info_from_file(path, list.get(), &size);
    }
    entry[QEV_KE_TYPE_AT] = static_cast<uint8_t>(type);
    const size_t headers = 8 * count;

    if (buffer) {
        uint8_t* p = buffer;
        for (size_t i = 0; i < count; ++i, p += 8) {
            const KeyComponentHeader& h = list->c[i].header;
            qev_put_u16(p, h.type);
            qev_put_u16(p + 2, h.offset);
            qev_put_u16(p + 4, h.size);
            qev_put_u16(p + 6, 0);
        }
        for (size_t i = 0; i < count; ++i) {
            memcpy(p, list->c[i].value, list->c[i].header.size);
            p += list->c[i].header.size;
        }
    }

    if (form != 0) {
        if (qev_key_type_is_data(type)) type += QEV_KEY_TYPE_HASH;
    } else {
        qev_time_number_text(entry + QEV_KE_TIME_AT, QEV_KE_TIME_SIZE, 4);
    }

    int answer = 0;
    if (qev_key_type_is_data(type)) {
        entry[QEV_KE_COUNT_AT] = static_cast<uint8_t>(count);
        entry[QEV_KE_HEADER_SIZE_AT] = 8;
        qev_put_u16(entry + QEV_KE_DATA_AT, static_cast<uint16_t>(base));
        qev_put_u16(entry + QEV_KE_VALUES_AT, static_cast<uint16_t>(base + static_cast<int>(headers)));
        qev_put_u16(entry + QEV_KE_DATA_SIZE_AT, static_cast<uint16_t>(size));
        qev_put_u16(entry + QEV_KE_VALUES_SIZE_AT, static_cast<uint16_t>(static_cast<size_t>(size) - headers));
        qev_put_u32(entry + QEV_KE_SIZE_AT, qev_get_u32(entry + QEV_KE_SIZE_AT) + static_cast<uint32_t>(size));
        answer = size;
    } else if (qev_key_type_is_hash(type)) {
        if (!qev_sha256_of(buffer + headers, static_cast<size_t>(size) - headers, entry + QEV_KE_HASH_AT))
            type = QEV_KEY_TYPE_NONE;
    }
    entry[QEV_KE_TYPE_AT] = static_cast<uint8_t>(type);
    if (const char* tag = qev_key_tag(type)) memcpy(entry + QEV_KE_TAG_AT, tag, 4);
    return answer;
}

}  // namespace

const char* qev_key_tag(int key_type) { return key_type >= 1 && key_type <= 8 ? TAGS[key_type] : nullptr; }

int qev_key_type_of_width(size_t width) {
    switch (width) {
        case 128: return 1;
        case 256: return 2;
        case 512: return 3;
        case 1024: return 4;
        default: return QEV_KEY_TYPE_NONE;
    }
}

void qev_key_entry_preset(uint8_t* entry) {
    memset(entry, 0, QEV_KEY_ENTRY_SIZE);
    qev_put_u32(entry, QEV_KEY_ENTRY_MAGIC);
    qev_put_u32(entry + QEV_KE_SIZE_AT, QEV_KEY_ENTRY_SIZE);
    entry[QEV_KE_VERSION_AT] = 1;
    entry[QEV_KE_ENTRY_SIZE_AT] = QEV_KEY_ENTRY_SIZE;
}

int qev_create_key_info_from_file_x(const char* path, KeyComponentList* list, int* size_out) {
    key_records k;
    if (!list || !read_key_records(path, k)) return QEV_KEY_TYPE_NONE;
    const uint8_t* data = k.data.data();
    const size_t w = k.w, v = k.v;
    // n0inv and R^2 mod N need an odd (so non-zero) modulus.
    if ((data[0] & 1) == 0) return QEV_KEY_TYPE_NONE;
    const size_t s = w > MIN_VALUE_SIZE ? w : MIN_VALUE_SIZE;

    memset(list, 0, sizeof *list);
    KeyComponent* c = list->c;
    set_component(c[0], 1, V3_VALUES_AT, s);
    memcpy(c[0].value, data, w);
    set_component(c[1], 2, V3_VALUES_AT + s, v);
    memcpy(c[1].value, data + E_RECORD_AT, 4);
    set_component(c[2], 9, V3_VALUES_AT + s + v, s);
    bool ok = r_squared(data, w, c[2].value);
    const uint32_t n0inv = negative_inverse(qev_get_u32(data));

    // The key loader, and so every signing step, must accept the file too.
    if (ok) {
        qev_rsa_context ctx;
        rsa_init(&ctx, 0, 0);
        ok = qev_vq_load_rsa_key_file(&ctx, path) == 0;
    }
    if (!ok) {
        memset(list, 0, sizeof *list);
        return QEV_KEY_TYPE_NONE;
    }

    set_component(c[3], 13, c[2].header.offset + s, 4);
    qev_put_u32(c[3].value, n0inv);
    set_component(c[4], 2, c[3].header.offset + 4u, 4);
    qev_put_u32(c[4].value, static_cast<uint32_t>(w / 4));
    if (size_out) *size_out = c[4].header.offset + 4;
    return qev_key_type_of_width(w);
}

int qev_create_key_info_from_file(const char* path, KeyComponentList* list, int* size_out) {
    key_records k;
    if (!list || !read_key_records(path, k)) return QEV_KEY_TYPE_NONE;
    const uint8_t* data = k.data.data();
    const size_t w = k.w, v = k.v;

    memset(list, 0, sizeof *list);
    KeyComponent* c = list->c;
    set_component(c[0], 1, V2_VALUES_AT, w);
    memcpy(c[0].value, data, w);
    set_component(c[1], 2, V2_VALUES_AT + w, v);
    memcpy(c[1].value, data + E_RECORD_AT, v);
    if (size_out) *size_out = static_cast<int>(V2_VALUES_AT + w + v);
    return qev_key_type_of_width(w);
}

int qev_create_key_from_file_x(int form, const char* path, uint8_t* buffer, uint8_t* entry, int base) {
    return pack_key(form, path, buffer, entry, base, QEV_KEY_COMPONENTS);
}

int qev_create_key_from_file(int form, const char* path, uint8_t* buffer, uint8_t* entry, int base) {
    return pack_key(form, path, buffer, entry, base, 2);
}

bool qev_boot_rsa_key_verifies(const uint8_t* boot_key, const uint8_t digest[32], const uint8_t* sig, size_t k) {
    if (!boot_key) return false;
    const uint32_t words = qev_get_u32(boot_key + QEV_BRK_WORDS_AT);
    if (words == 0 || words > 128 || 4 * static_cast<size_t>(words) != k) return false;
    qev_mpi n, e;
    if (mpi_read_binary_x(&n.v, boot_key, k) != 0 || mpi_read_binary_x(&e.v, boot_key + QEV_BRK_E_AT, 4) != 0)
        return false;
    return qev_pkcs1_verify(&n.v, &e.v, digest, sig, k);
}
