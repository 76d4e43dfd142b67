#include "signed_block.h"

#include "bytes.h"
#include "crypto.h"
#include "key_file.h"
#include "file_ops.h"
#include "file_util.h"
#include "key_data.h"
#include "keymax.h"
#include "rsa_key.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t KEY_DATA_BUFFER = 8192;
constexpr int MAX_SLOT = 3;
constexpr int MIN_L = 32;  // the digest, the least that stands at the signature offset

uint64_t round16(uint64_t n) { return qev_round_up(n, 16); }

// What a block's signature covers: SHA-256 over its header and the digested
// range from start to end.
bool block_digest(const uint8_t* b, size_t start, size_t end, uint8_t digest[QEV_SHA256_SIZE]) {
    qev_sha256 sha;
    return qev_sha256_start(sha) && qev_sha256_update(sha, b, QEV_BLOCK_HEADER_SIZE) &&
           qev_sha256_update(sha, b + start, end - start) && qev_sha256_finish(sha, digest);
}

}  // namespace

int qev_signed_block_build(qev_signed_block& blk, const uint8_t* payload, size_t payload_size, int slot, int L,
                           int R, const char* key_path) {
    // Emptied first, so after a refused build the seal step finds fewer than 576 bytes and refuses
    // too.
    blk.bytes.clear();
    blk.key_data_size = 0;
    const bool sign = key_path != nullptr;
    if (slot < 0 || slot > MAX_SLOT || L < MIN_L || (sign && L > static_cast<int>(QEV_BLOCK_SIG_AREA)) ||
        (payload_size > 0 && !payload))
        return QEV_BLOCK_BAD_LAYOUT;
    if (R < 0) return QEV_BLOCK_NO_ROOM;
    const uint64_t P = round16(payload_size);
    const uint64_t key_area = QEV_KEY_ENTRY_SIZE + static_cast<uint64_t>(R);
    const uint64_t total = QEV_BLOCK_KEY_AREA_AT + key_area + P;
    // The digested range runs from 64 + L to the end of the block; it may be empty but must not
    // start past the end.
    if (total > static_cast<uint64_t>(QEV_FILE_LIMIT) || QEV_BLOCK_SIG_AT + static_cast<uint64_t>(L) > total)
        return QEV_BLOCK_BAD_LAYOUT;

    uint8_t entry[QEV_KEY_ENTRY_SIZE] = {};
    std::vector<uint8_t> key_data;
    int status = QEV_BLOCK_OK;
    if (sign) {
        qev_key_entry_preset(entry);
        key_data.assign(KEY_DATA_BUFFER, 0);
        int size = qev_create_key_from_file_x(0, key_path, key_data.data(), entry, QEV_BLOCK_KEY_DATA_BASE);
        blk.key_data_size = size;
        // Compared after rounding: with R = 1512, 1500 bytes of key data take 1504 and fit, but
        // 1510 would need 1520 and are refused.
        if (round16(static_cast<uint64_t>(size)) > static_cast<uint64_t>(R)) return QEV_BLOCK_NO_ROOM;
        if (size == 0) status = QEV_BLOCK_NO_KEY_DATA;
    }

    blk.bytes.assign(static_cast<size_t>(total), 0);
    uint8_t* b = blk.bytes.data();
    qev_put_u32(b, QEV_BLOCK_MAGIC);
    qev_put_u32(b + QEV_SBH_TOTAL_AT, static_cast<uint32_t>(total));
    b[QEV_SBH_SIZE_AT] = QEV_BLOCK_HEADER_SIZE;
    b[QEV_SBH_SLOT_AT] = static_cast<uint8_t>(slot);
    b[QEV_SBH_FORMAT_AT] = 1;
    b[QEV_SBH_FORMAT_AT + 1] = 1;
    qev_put_u32(b + QEV_SBH_SIG_TYPE_AT, sign ? 1 : 0);
    qev_put_u32(b + QEV_SBH_SIG_OFFSET_AT, QEV_BLOCK_SIG_AT);
    qev_put_u32(b + QEV_SBH_SIG_SIZE_AT, QEV_BLOCK_SIG_AREA);
    // With a 256-byte modulus the digested range starts at 320, so the unused rest of the 512-byte
    // signature area is hashed as zeros.
    qev_put_u32(b + QEV_SBH_DIGEST_AT, static_cast<uint32_t>(QEV_BLOCK_SIG_AT + L));
    qev_put_u32(b + QEV_SBH_KEY_TYPE_AT, sign ? entry[QEV_KE_TYPE_AT] : 0);
    qev_put_u32(b + QEV_SBH_KEY_AREA_AT, QEV_BLOCK_KEY_AREA_AT);
    qev_put_u32(b + QEV_SBH_KEY_AREA_SIZE_AT, static_cast<uint32_t>(key_area));
    qev_put_u32(b + QEV_SBH_DIGEST_SIZE_AT, static_cast<uint32_t>(total - QEV_BLOCK_SIG_AT - L));
    qev_put_u32(b + QEV_SBH_PAYLOAD_AT, static_cast<uint32_t>(QEV_BLOCK_KEY_AREA_AT + key_area));
    qev_put_u32(b + QEV_SBH_PAYLOAD_SIZE_AT, static_cast<uint32_t>(P));
    if (sign) {
        memcpy(b + QEV_BLOCK_KEY_AREA_AT, entry, sizeof entry);
        memcpy(b + QEV_BLOCK_KEY_DATA_BASE, key_data.data(), static_cast<size_t>(blk.key_data_size));
    }
    if (payload_size > 0) memcpy(b + QEV_BLOCK_KEY_AREA_AT + key_area, payload, payload_size);
    return status;
}

int qev_signed_block_seal(qev_signed_block& blk, qev_rsa_context* key) {
    const size_t total = blk.bytes.size();
    if (total < QEV_BLOCK_KEY_AREA_AT) return QEV_BLOCK_BAD_LAYOUT;
    uint8_t* b = blk.bytes.data();
    const uint32_t start = qev_get_u32(b + QEV_SBH_DIGEST_AT);
    const uint32_t length = qev_get_u32(b + QEV_SBH_DIGEST_SIZE_AT);
    if (start < QEV_BLOCK_SIG_AT + MIN_L || start > total || length != total - start) return QEV_BLOCK_BAD_LAYOUT;

    uint8_t digest[32];
    if (!block_digest(b, start, total, digest)) return QEV_BLOCK_BAD_LAYOUT;

    if (qev_get_u32(b + QEV_SBH_SIG_TYPE_AT) == 0) {
        memcpy(b + QEV_BLOCK_SIG_AT, digest, sizeof digest);
        return 0;
    }
    // The signature must fill exactly the L bytes outside the digest.
    if (!key || key->rsa.len != start - QEV_BLOCK_SIG_AT) return QEV_BLOCK_BAD_LAYOUT;
    int rc = rsa_pkcs1_sign(key, digest, b + QEV_BLOCK_SIG_AT);
    if (rc != 0) return rc;
    // The signature must verify under the key the block carries for it.
    const size_t key_at = QEV_BLOCK_KEY_DATA_BASE + QEV_KEY_DATA_V3_VALUES_AT;
    if (total < key_at + QEV_BOOT_RSA_KEY_SIZE ||
        !qev_boot_rsa_key_verifies(b + key_at, digest, b + QEV_BLOCK_SIG_AT, key->rsa.len)) {
        memset(b + QEV_BLOCK_SIG_AT, 0, key->rsa.len);
        return QEV_BLOCK_SIG_MISMATCH;
    }
    return 0;
}

int qev_signature_file_fix_v3(const char* input, const char* key, const char* output) {
    if (!input) return -1;
    // The output must not name the input or the key, nor be too long a name.
    if (!output || !qev_name_ok(output) || qev_same_file(output, input) || qev_same_file(output, key)) return -1;
    int slot = 0;
    int rc = qev_sig_key_check_v3(input, key, QEV_KEYMAX_ROOT, &slot);
    if (rc != 0) return rc;

    qev_stream in = qev_open(input, "rb");
    if (!in) return -1;
    const int64_t size = qev_stream_size(in.f);
    if (size < 0) return -1;
    const int64_t R = static_cast<int64_t>(QEV_SIGNED_KEYMAX_BLOCK) - QEV_BLOCK_KEY_DATA_BASE -
                      static_cast<int64_t>(round16(static_cast<uint64_t>(size)));
    // A payload that leaves no room is refused below; it need not be read.
    std::vector<uint8_t> payload;
    if (R >= 0) {
        payload.assign(static_cast<size_t>(size), 0);
        size_t got = 0;
        if (!qev_read_some(in.f, payload.data(), payload.size(), &got) || got != payload.size()) return -1;
    }

    qev_rsa_context ctx;
    rsa_init(&ctx, 0, 0);
    if (qev_vq_load_rsa_key_file(&ctx, key) != 0) return -1;
    const int L = static_cast<int>(ctx.rsa.len);

    qev_signed_block blk;
    int st = R < 0 ? static_cast<int>(QEV_BLOCK_NO_ROOM)
                   : qev_signed_block_build(blk, payload.data(), payload.size(), slot, L, static_cast<int>(R), key);
    if (st == QEV_BLOCK_NO_ROOM) {
        printf("qev log : fatal error! block here...\n");
        return -1;
    }
    // No key data (size 0) makes no signed block either.
    if (st != QEV_BLOCK_OK) return -1;
    st = qev_signed_block_seal(blk, &ctx);
    if (st == QEV_BLOCK_SIG_MISMATCH) {
        printf("qev log : keymax signature does not verify under the key it carries!\n");
        return QEV_SIGNED_KEYMAX_MISMATCH;
    }
    if (st != 0) return -1;

    // The file appears only complete: written under a temporary, renamed at the end.
    qev_output out;
    if (!qev_output_create(out, output, false)) return -1;
    const uint8_t lead[QEV_SIGNED_KEYMAX_LEAD] = {};
    if (!qev_write(out.s.f, lead, sizeof lead) || !qev_write(out.s.f, blk.bytes.data(), blk.bytes.size()) ||
        !qev_output_commit(out))
        return -1;
    return 0;
}

int qev_signed_keymax_verify(const uint8_t* keymax, uint8_t* root_key) {
    if (!keymax) return 1;
    const uint8_t* b = keymax + QEV_SIGNED_KEYMAX_LEAD;
    const uint32_t start = qev_get_u32(b + QEV_SBH_DIGEST_AT);
    const size_t L = start >= QEV_BLOCK_SIG_AT ? start - QEV_BLOCK_SIG_AT : 0;
    if (qev_get_u32(b) != QEV_BLOCK_MAGIC || qev_get_u32(b + QEV_SBH_TOTAL_AT) != QEV_SIGNED_KEYMAX_BLOCK ||
        b[QEV_SBH_SIZE_AT] != QEV_BLOCK_HEADER_SIZE || b[QEV_SBH_SLOT_AT] >= QEV_KMX_ENTRIES ||
        qev_get_u32(b + QEV_SBH_SIG_TYPE_AT) != 1 || qev_get_u32(b + QEV_SBH_SIG_OFFSET_AT) != QEV_BLOCK_SIG_AT ||
        !qev_signing_length(L) || qev_get_u32(b + QEV_SBH_DIGEST_SIZE_AT) != QEV_SIGNED_KEYMAX_BLOCK - start ||
        qev_get_u32(b + QEV_SBH_KEY_AREA_AT) != QEV_BLOCK_KEY_AREA_AT ||
        qev_get_u32(b + QEV_SBH_PAYLOAD_AT) != QEV_SIGNED_KEYMAX_ROOT_AT - QEV_SIGNED_KEYMAX_LEAD ||
        qev_get_u32(b + QEV_SBH_PAYLOAD_SIZE_AT) != QEV_KEYMAX_SIZE)
        return 2;
    // Both tables as the root-key hash reads them.
    uint8_t hash[32];
    if (qev_load_sha2_from_keymax(keymax, hash, 1) != 0 || qev_load_sha2_from_keymax(keymax, hash, 0) != 0) return 3;
    // The signing key: a data-form entry whose values are a BootRsaKey of L bytes.
    const uint8_t* entry = b + QEV_BLOCK_KEY_AREA_AT;
    const size_t key_at = QEV_BLOCK_KEY_DATA_BASE + QEV_KEY_DATA_V3_VALUES_AT;
    if (qev_get_u32(entry) != QEV_KEY_ENTRY_MAGIC || !qev_key_type_is_data(entry[QEV_KE_TYPE_AT]) ||
        qev_get_u16(entry + QEV_KE_VALUES_AT) != key_at)
        return 4;
    const uint8_t* boot_key = b + key_at;
    uint8_t key_hash[32];
    if (!qev_sha256_of(boot_key, QEV_BOOT_RSA_KEY_SIZE, key_hash)) return 4;
    const uint8_t* root_table = keymax + QEV_SIGNED_KEYMAX_ROOT_AT;
    if (memcmp(key_hash, root_table + QEV_KMX_HASH_AT + QEV_KEY_ENTRY_SIZE * b[QEV_SBH_SLOT_AT], 32) != 0) return 5;
    uint8_t digest[32];
    if (!block_digest(b, start, QEV_SIGNED_KEYMAX_BLOCK, digest) ||
        !qev_boot_rsa_key_verifies(boot_key, digest, b + QEV_BLOCK_SIG_AT, L))
        return 6;
    if (root_key) memcpy(root_key, boot_key, QEV_BOOT_RSA_KEY_SIZE);
    return 0;
}
