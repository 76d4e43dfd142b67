#include "signature_check.h"

#include "boot_image.h"
#include "bytes.h"
#include "cli.h"
#include "commands.h"
#include "crypto.h"
#include "efuse_key.h"
#include "efuse_pattern.h"
#include "file_ops.h"
#include "file_util.h"
#include "key_data.h"
#include "keymax.h"
#include "min_rsa/min_rsa.h"
#include "signed_block.h"
#include "stage_encryption.h"
#include "stage_signer.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

const uint8_t* g_pBL2Key = nullptr;
const uint8_t* g_pFIPHdr = nullptr;
const uint8_t* g_pFIPHdrv3 = nullptr;
const uint8_t* g_pAESKey = nullptr;

namespace {

const qev_option SIGCHK_OPTIONS[] = {
    {"efuse", 'e', true}, {"uboot", 'u', true}, {"kernel", 'k', false}, {"level", 'l', false}};

// The line number the digest-only check prints, as the device's log does.
constexpr int NORMAL_CHECK_LINE = 11505;

constexpr size_t KEY_BYTES = QEV_BOOT_RSA_KEY_SIZE;
constexpr size_t HASH = QEV_SHA256_SIZE;
constexpr size_t CTRL = QEV_CTRL_BLOCK_SIZE;

struct flow_codes {
    int no_file, read, root_hash;
    bool v3;
};
constexpr flow_codes DEFAULT_FLOW = {QEV_SB_NO_FILE, QEV_SB_READ, QEV_SB_ROOT_HASH, false};
constexpr flow_codes V3_FLOW = {QEV_SB3_NO_FILE, QEV_SB3_READ, QEV_SB3_ROOT_HASH, true};

// The process-wide pointers live only while a flow runs.
struct run_pointers {
    run_pointers() = default;
    run_pointers(const run_pointers&) = delete;
    run_pointers& operator=(const run_pointers&) = delete;
    ~run_pointers() {
        g_pBL2Key = nullptr;
        g_pFIPHdr = nullptr;
        g_pFIPHdrv3 = nullptr;
        g_pAESKey = nullptr;
    }
};

// The image in memory; it holds decrypted boot code and the stage keys, so
// it is wiped before it goes.
struct image_buffer {
    uint8_t* p = nullptr;
    size_t n = 0;
    image_buffer() = default;
    image_buffer(const image_buffer&) = delete;
    image_buffer& operator=(const image_buffer&) = delete;
    ~image_buffer() {
        if (!p) return;
        qev_wipe(p, n);
        delete[] p;
    }
};

bool all_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// A key as the verifier reads it; bits for the verdict lines (0 for a
// missing key or a word count beyond the key's arrays).
struct key_view {
    BootRsaKey key{};
    bool ok = false;
    int bits = 0;
    size_t length = 0;  // 4 * nwords when ok
};

key_view view_key(const uint8_t* bytes) {
    key_view v;
    if (!bytes) return v;
    boot_rsa_key_read(bytes, &v.key);
    v.ok = boot_rsa_key_ok(&v.key);
    if (v.key.nwords <= QEV_MIN_RSA_MAX_WORDS) v.bits = static_cast<int>(32 * v.key.nwords);
    if (v.ok) v.length = 4 * static_cast<size_t>(v.key.nwords);
    return v;
}

// The pattern file: exactly one EncryptedEfusePattern, decrypted in memory.
int read_pattern(const char* path, uint8_t plain[QEV_EFUSE_PATTERN_SIZE], int code) {
    std::vector<uint8_t> encrypted;
    if (!qev_read_bounded(path, QEV_EFUSE_ENCRYPTED_SIZE, encrypted) || encrypted.size() != QEV_EFUSE_ENCRYPTED_SIZE) {
        printf("qev log : illegal eFuse file %s: not an encrypted eFuse pattern of %zu bytes\n", path,
               QEV_EFUSE_ENCRYPTED_SIZE);
        return code;
    }
    return qev_efuse_decrypt_pattern(encrypted.data(), plain);
}

// The image, 64 KiB to 2 GiB: its first `n` bytes in memory (the BL2 and
// the FIP header block, or all of it), the rest read where it lies.
struct image_file {
    qev_stream f;
    int64_t size = 0;
    image_buffer head;
};

// Reads the image's first n bytes into memory; bytes already held stay as
// the checks left them.
bool read_head(image_file& img, size_t n) {
    uint8_t* p = new (std::nothrow) uint8_t[n];
    if (!p) return false;
    const size_t kept = img.head.n < n ? img.head.n : n;
    if (kept > 0) memcpy(p, img.head.p, kept);
    const bool read = qev_pread_all(fileno(img.f.f), p + kept, n - kept, static_cast<int64_t>(kept));
    qev_wipe(img.head.p, img.head.n);
    delete[] img.head.p;
    img.head.p = p;
    img.head.n = n;
    return read;
}

int open_image(const char* path, image_file& img, int code) {
    img.f = qev_open(path, "rb");
    if (!img.f) return code;
    const int64_t size = qev_stream_size(img.f.f);
    if (size < 0) return code;
    if (size < QEV_SC_IMAGE_MIN || size > QEV_SC_IMAGE_MAX) {
        printf("qev log : illegal image %s: %lld bytes long, not 64 KiB to 2 GiB\n", path,
               static_cast<long long>(size));
        return code;
    }
    img.size = size;
    return read_head(img, static_cast<size_t>(QEV_SC_IMAGE_MIN)) ? 0 : code;
}

// Root-key hash of the keymax (root table, then user table) in memory:
// zero bytes when its root table is not valid.
void keymax_root_hash(const uint8_t* keymax, uint8_t out[HASH]) {
    memset(out, 0, HASH);
    if (!keymax) return;
    uint8_t image[QEV_SIGNED_KEYMAX_SIZE] = {};
    memcpy(image + QEV_SIGNED_KEYMAX_ROOT_AT, keymax, QEV_KEYMAX_SIZE);
    qev_load_sha2_from_keymax(image, out, 1);
}

// The two hash forms by which a keymax lists a key: version 3, the SHA-256
// of the BootRsaKey; version 2, N at its own width followed by E.
bool key_listed(const uint8_t* table, const uint8_t* key_bytes, const BootRsaKey& key) {
    uint8_t h[HASH];
    if (qev_sha256_of(key_bytes, KEY_BYTES, h) && qev_key_match_check(table, h) == 0) return true;
    qev_sha256 sha;
    return qev_sha256_start(sha) && qev_sha256_update(sha, key_bytes, 4 * static_cast<size_t>(key.nwords)) &&
           qev_sha256_update(sha, key_bytes + QEV_BRK_E_AT, 4) && qev_sha256_finish(sha, h) &&
           qev_key_match_check(table, h) == 0;
}

// A block's digest: its header, then `len` bytes from `from`; false when
// the range lies outside the size bytes of the block.
bool block_digest(const uint8_t* b, size_t size, uint32_t from, uint32_t len, uint8_t out[HASH]) {
    if (from > size || len > size - from) return false;
    qev_sha256 sha;
    return qev_sha256_start(sha) && qev_sha256_update(sha, b, QEV_BLOCK_HEADER_SIZE) &&
           qev_sha256_update(sha, b + from, len) && qev_sha256_finish(sha, out);
}

int signature_rejected() {
    printf("qev log : sig check failed...\n");
    return QEV_CHAIN_SIGNATURE;
}

// Stage names: BL and the two digits of the identifier's stage.
const char* stage_name(const uint8_t* id) {
    static const char* const NAMES[] = {"BL20 ", "BL30 ", "BL31 ", "BL32 ", "BL33 "};
    const uint32_t word = qev_get_u32(id);
    for (size_t e = 0; e < 5; ++e)
        if (word == qev_get_u32(qev_fip_uuid(e))) return NAMES[e];
    return "BL00 ";
}

// A stage's place: `size` bytes from 0xC000 + offset; none when the entry
// does not lie wholly within the image (the stage then fails its first test).
struct extent {
    int64_t at = 0;
    size_t n = 0;
};

extent stage_extent(int64_t image_size, uint64_t offset, uint64_t size) {
    const uint64_t room = static_cast<uint64_t>(image_size) - QEV_SC_FIP_AT;
    if (offset > room || size > room - offset) return {image_size, 0};
    return {static_cast<int64_t>(QEV_SC_FIP_AT + offset), static_cast<size_t>(size)};
}

// The checks change the bytes they test in place (decrypted, or the first
// sector moved back): read from the file, a stage sees what the memory of
// the whole image would show only when no stage shares bytes with the
// header block or with another stage.
bool stages_apart(const extent* e, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (e[i].n == 0) continue;
        if (e[i].at < static_cast<int64_t>(QEV_SC_IMAGE_MIN)) return false;
        for (size_t j = i + 1; j < count; ++j)
            if (e[j].n != 0 && e[i].at < e[j].at + static_cast<int64_t>(e[j].n) &&
                e[j].at < e[i].at + static_cast<int64_t>(e[i].n))
                return false;
    }
    return true;
}

// A stage's bytes for a check: in memory (avail = size), or its first
// block in memory and the rest in the file at `at`.
struct stage_bytes {
    uint8_t* p = nullptr;
    size_t avail = 0;
    size_t size = 0;
    int fd = -1;
    int64_t at = 0;
};

int check_v2(const stage_bytes& s, int index);
int check_v3(const stage_bytes& s, int index);

int secure_boot(const char* const slots[QEV_SIGCHK_SLOTS], const flow_codes& c) {
    const char* efuse = slots[QEV_SC_EFUSE];
    const char* uboot = slots[QEV_SC_UBOOT];
    if (!qev_exists(efuse) || !qev_exists(uboot)) return c.no_file;

    qev_secret_bytes pattern(QEV_EFUSE_PATTERN_SIZE);
    int rc = read_pattern(efuse, pattern.data(), c.read);
    if (rc != 0) return rc;
    const uint8_t* expected = pattern.data() + QEV_EFUSE_ROOT_HASH_AT;
    qev_secret_bytes aes(QEV_AES_KEY_SIZE + QEV_AES_IV_SIZE);
    memcpy(aes.data(), pattern.data() + QEV_EFUSE_AES_KEY_AT, QEV_AES_KEY_SIZE);

    image_file img;
    rc = open_image(uboot, img, c.read);
    if (rc != 0) return rc;
    run_pointers pointers;
    uint8_t* head = img.head.p;
    if (!qev_aes256_cbc(aes.data(), aes.data() + QEV_AES_KEY_SIZE, false, head, QEV_SC_BL2_SIZE)) return c.read;

    // The keymax whose root-key hash is compared is the one the first
    // block carries, the same table its chain check trusts.
    const uint8_t* first = head + QEV_SC_FIRST_BLOCK_AT;
    const size_t first_size = QEV_SC_BL2_SIZE - QEV_SC_FIRST_BLOCK_AT;
    uint8_t computed[HASH];
    keymax_root_hash(qev_sig_check_keymax(first, first_size), computed);
    if (memcmp(computed, expected, HASH) != 0) return c.root_hash;

    uint32_t entry = 1;
    const uint8_t* bl2_key = nullptr;
    rc = qev_sig_check_buffer_fix_x(first, first_size, nullptr, &entry, !all_zero(expected, HASH), &bl2_key);
    printf("qev log : BL2 check=%d entry=0x%x\n", rc, entry);
    if (rc != 0) return rc;

    g_pBL2Key = bl2_key;
    uint8_t* fip = head + QEV_SC_FIP_AT;
    printf("\nFIP HDR ");
    if (c.v3) {
        g_pAESKey = aes.data();
        g_pFIPHdrv3 = fip;
        rc = qev_sig_check_buffer_v3(fip, QEV_SC_FIP_SIZE, -1);
    } else {
        g_pFIPHdr = fip;
        rc = qev_sig_check_buffer(fip, QEV_SC_FIP_SIZE, -1);
    }
    if (rc != 0) return rc;

    const size_t stages = c.v3 ? QEV_FIP_STAGES : QEV_FIP2_STAGES;
    const size_t toc = c.v3 ? QEV_FIP_TOC_AT : QEV_FIP2_TOC_AT;
    extent extents[QEV_FIP2_STAGES > QEV_FIP_STAGES ? QEV_FIP2_STAGES : QEV_FIP_STAGES];
    for (size_t i = 0; i < stages; ++i) {
        const uint8_t* e = fip + toc + QEV_FIP_ENTRY_SIZE * i;
        const uint64_t size = qev_get_u64(e + QEV_FIP_ENTRY_SIZE_AT);
        if (size != 0) extents[i] = stage_extent(img.size, qev_get_u64(e + QEV_FIP_ENTRY_OFFSET_AT), size);
    }
    // Stages that share bytes are checked in the memory of the whole image,
    // each seeing what the checks before it left.
    const bool in_memory = !stages_apart(extents, stages);
    if (in_memory) {
        const size_t key_at = g_pBL2Key ? static_cast<size_t>(g_pBL2Key - head) : 0;
        if (!read_head(img, static_cast<size_t>(img.size))) return c.read;
        if (g_pBL2Key) g_pBL2Key = img.head.p + key_at;
        head = img.head.p;
        fip = head + QEV_SC_FIP_AT;
        if (c.v3)
            g_pFIPHdrv3 = fip;
        else
            g_pFIPHdr = fip;
    }

    // Every stage is checked and printed; the first failing one decides.
    qev_secret_bytes block(in_memory ? 0 : QEV_FILE_BLOCK);
    int result = 0;
    for (size_t i = 0; i < stages; ++i) {
        const uint8_t* e = fip + toc + QEV_FIP_ENTRY_SIZE * i;
        if (qev_get_u64(e + QEV_FIP_ENTRY_SIZE_AT) == 0) continue;
        printf("%s", stage_name(e));
        const extent& x = extents[i];
        stage_bytes b;
        b.size = x.n;
        if (in_memory) {
            b.p = head + x.at;
            b.avail = x.n;
        } else {
            b.p = block.data();
            b.avail = x.n < block.size() ? x.n : block.size();
            b.fd = fileno(img.f.f);
            b.at = x.at;
            // A stage that cannot be read fails its first test as one beyond the image.
            if (!qev_pread_all(b.fd, b.p, b.avail, x.at)) b.avail = b.size = 0;
        }
        const int index = static_cast<int>(i);
        rc = c.v3 ? check_v3(b, index) : check_v2(b, index);
        if (rc != 0 && result == 0) result = rc;
    }
    return result;
}

// The key of a version-2 check: the BL2's for the FIP header block, else
// the first key block whose key hash is the stage's.
const uint8_t* v2_key(int index) {
    if (index < 0) return g_pBL2Key;
    if (!g_pFIPHdr || index >= static_cast<int>(QEV_FIP2_STAGES)) return nullptr;
    const uint8_t* want = g_pFIPHdr + QEV_FIP2_STAGE_HASH_AT + HASH * static_cast<size_t>(index);
    for (size_t j = 0; j < QEV_FIP2_STAGES; ++j) {
        const uint8_t* kb = g_pFIPHdr + QEV_FIP2_KEY_BLOCK_AT + QEV_FIP2_KEY_BLOCK_SIZE * j;
        if (memcmp(kb + QEV_FIP2_KEY_HASH_AT, want, HASH) == 0) return kb;
    }
    return nullptr;
}

int v2_verdict(const key_view& k, int code) {
    printf("qev log : R%d", k.bits);
    if (code == 0)
        printf(" check pass!\n");
    else
        printf(" check fail with ERR = %d\n", code);
    return code;
}

}  // namespace

int qev_vq_verify_key_matrix(const uint8_t* table) {
    if (!table) return -1;
    const uint32_t header = qev_get_u16(table + QEV_KMX_HEADER_SIZE_AT);
    const uint32_t total = qev_get_u32(table + QEV_KMX_TOTAL_AT);
    if (qev_get_u32(table) != QEV_KEYMAX_MAGIC || table[QEV_KMX_VERSION_AT] != 1 || header != QEV_KMX_HEADER_SIZE ||
        header >= total || total > 16384 || table[QEV_KMX_COUNT_AT] != QEV_KMX_ENTRIES ||
        table[QEV_KMX_ENTRY_SIZE_AT] != QEV_KEY_ENTRY_SIZE)
        return -1;
    return 0;
}

const uint8_t* qev_sig_check_keymax(const uint8_t* block, size_t size) {
    if (!block || size < QEV_BLOCK_HEADER_SIZE) return nullptr;
    const uint32_t at = qev_get_u32(block + QEV_SBH_PAYLOAD_AT);
    if (at > size || QEV_KEYMAX_SIZE > size - at) return nullptr;
    return block + at;
}

int qev_sig_check_buffer_fix_x(const uint8_t* b, size_t size, const uint8_t* user_table, uint32_t* entry,
                               bool root_hash_set, const uint8_t** key_out) {
    if (!b || size < QEV_BLOCK_HEADER_SIZE || qev_get_u32(b) != QEV_BLOCK_MAGIC) return QEV_CHAIN_MAGIC;
    if (b[QEV_SBH_FORMAT_AT] != 1) return QEV_CHAIN_FORMAT_A;
    if (b[QEV_SBH_FORMAT_AT + 1] != 1) return QEV_CHAIN_FORMAT_B;
    if (b[QEV_SBH_SIZE_AT] != QEV_BLOCK_HEADER_SIZE) return QEV_CHAIN_HEADER_SIZE;
    if (qev_get_u32(b + QEV_SBH_SIG_OFFSET_AT) != QEV_BLOCK_SIG_AT) return QEV_CHAIN_SIG_OFFSET;
    const uint32_t type = qev_get_u32(b + QEV_SBH_SIG_TYPE_AT);
    const uint32_t area = qev_get_u32(b + QEV_SBH_SIG_SIZE_AT);
    if (type > 3 || (type != 0 && area != 128 && area != 256 && area != 512)) return QEV_CHAIN_SIG_TYPE;

    uint8_t digest[HASH];
    const bool in_range =
        block_digest(b, size, qev_get_u32(b + QEV_SBH_DIGEST_AT), qev_get_u32(b + QEV_SBH_DIGEST_SIZE_AT), digest);
    if (type == 0) {
        printf("qev log : normal check Ln = %d\n", NORMAL_CHECK_LINE);
        // A device whose eFuses hold a root-key hash boots signed code only.
        if (root_hash_set) {
            printf("qev log : unsigned block refused: the eFuse pattern holds a root-key hash\n");
            return QEV_CHAIN_UNSIGNED;
        }
        if (!in_range || QEV_BLOCK_SIG_AT + HASH > size || memcmp(digest, b + QEV_BLOCK_SIG_AT, HASH) != 0)
            return QEV_CHAIN_DIGEST;
        if (entry) *entry = qev_get_u32(b + QEV_SBH_PAYLOAD_AT);
        return 0;
    }

    // The key entry, the key its values offset names, and the signature,
    // all within the block's bytes.
    const uint32_t key_entry = qev_get_u32(b + QEV_SBH_KEY_AREA_AT);
    if (key_entry > size || QEV_KEY_ENTRY_SIZE > size - key_entry) return signature_rejected();
    const uint32_t key_at = qev_get_u16(b + key_entry + QEV_KE_VALUES_AT);
    if (key_at > size || KEY_BYTES > size - key_at) return signature_rejected();
    const uint8_t* key_bytes = b + key_at;
    const key_view k = view_key(key_bytes);
    if (!in_range || !k.ok || QEV_BLOCK_SIG_AT + k.length > size) return signature_rejected();
    uint32_t scratch[QEV_MIN_RSA_SCRATCH_WORDS];
    if (rsa_verify(&k.key, b + QEV_BLOCK_SIG_AT, digest, scratch) == 0) return signature_rejected();

    if (user_table) {
        if (!key_listed(user_table, key_bytes, k.key)) return QEV_CHAIN_KEY;
        if (entry) *entry += qev_get_u32(b + QEV_SBH_PAYLOAD_AT);
        if (key_out) *key_out = key_bytes;
        return 0;
    }

    // Root level: the payload is the keymax; the key must be a root key.
    const uint8_t* keymax = qev_sig_check_keymax(b, size);
    if (!keymax || qev_vq_verify_key_matrix(keymax) != 0) {
        printf("qev log: check keymax of root key fail!\n");
        return QEV_CHAIN_KEY;
    }
    if (!key_listed(keymax, key_bytes, k.key)) {
        // The key's hash in the form the keymax entries carry.
        uint8_t h[HASH];
        if (!qev_sha256_of(key_bytes, KEY_BYTES, h)) memset(h, 0, sizeof h);
        printf("qev log: PUK is not a valid root key!\n");
        printf("qev log : keymax...\n");
        qev_u8_printf(keymax, QEV_KEYMAX_TABLE_SIZE);
        printf("qev log : PUK...\n");
        qev_u8_printf(h, sizeof h);
        printf("qev log : \n");
        return QEV_CHAIN_KEY;
    }
    const uint32_t total = qev_get_u32(b + QEV_SBH_TOTAL_AT);
    if (entry) *entry = total;
    const size_t skip = total < size ? total : size;
    return qev_sig_check_buffer_fix_x(b + skip, size - skip, keymax + QEV_KEYMAX_TABLE_SIZE, entry, root_hash_set,
                                      key_out);
}

int qev_sig_check_buffer(uint8_t* block, size_t size, int index) {
    stage_bytes b;
    b.p = block;
    b.avail = b.size = block ? size : 0;
    return check_v2(b, index);
}

int qev_sig_check_buffer_v3(uint8_t* block, size_t size, int index) {
    stage_bytes b;
    b.p = block;
    b.avail = b.size = block ? size : 0;
    return check_v3(b, index);
}

namespace {

// SHA-256 of bytes [from, to) of a stage: those in memory, then the file's.
bool stage_digest(qev_sha256& sha, const stage_bytes& s, size_t from, size_t to) {
    if (from < s.avail) {
        const size_t end = to < s.avail ? to : s.avail;
        if (!qev_sha256_update(sha, s.p + from, end - from)) return false;
        from = end;
    }
    if (from >= to) return true;
    return qev_file_pass(s.fd, s.at + static_cast<int64_t>(from), static_cast<int64_t>(to - from), 0, -1, 0,
                         [&](uint8_t* b, size_t k) { return qev_sha256_update(sha, b, k); });
}

int check_v2(const stage_bytes& s, int index) {
    uint8_t* block = s.p;
    const size_t size = s.size;
    const uint8_t* key_bytes = v2_key(index);
    if (!key_bytes && index >= 0) {
        printf("qev log : no key block carries the key of stage %d\n", index);
        return QEV_V2_NO_KEY;
    }
    const key_view k = view_key(key_bytes);
    if (!block || size < CTRL) return v2_verdict(k, QEV_CTRL_NONE);

    qev_secret_bytes ctrl(CTRL);
    memcpy(ctrl.data(), block, CTRL);
    if (qev_ctrl_blk_check(ctrl.data()) == 0) return QEV_V2_PLAIN;

    // The public operation undoes the signer's private one, chunk by chunk
    // of the key length; a key unfit for the arithmetic leaves the block.
    if (k.ok) {
        uint32_t scratch[QEV_MIN_RSA_SCRATCH_WORDS];
        for (size_t at = 0; at + k.length <= CTRL; at += k.length) mod_pow_F4(&k.key, block + at, scratch);
    }
    memcpy(ctrl.data(), block, CTRL);
    const int rc = qev_ctrl_blk_check(ctrl.data());
    if (v2_verdict(k, rc) != 0) return rc;

    // The first payload sector back in front, then the payload digest.
    const uint8_t* c = ctrl.data();
    const uint32_t len = qev_get_u32(c + QEV_CTRL_LENGTH_AT);
    const uint32_t hashed = qev_get_u32(c + QEV_CTRL_HASHED_AT);
    const uint32_t encrypted = qev_get_u32(c + QEV_CTRL_ENCRYPTED_AT);
    if (len > size - CTRL || hashed > len) return QEV_V2_DIGEST;
    if (static_cast<size_t>(len) + CTRL <= s.avail)
        memmove(block, block + len, CTRL);
    else if (!qev_pread_all(s.fd, block, CTRL, s.at + len))
        return QEV_V2_DIGEST;
    uint8_t digest[HASH];
    qev_sha256 sha;
    if (!qev_sha256_start(sha) || !stage_digest(sha, s, 0, hashed) || !qev_sha256_finish(sha, digest) ||
        memcmp(digest, c + QEV_CTRL_DIGEST_AT, HASH) != 0)
        return QEV_V2_DIGEST;

    // The FIP header block (in memory) is decrypted for the stages that follow.
    if (index < 0 && qev_get_u16(c + 4) != 0) {
        if (encrypted > len || encrypted % QEV_AES_BLOCK != 0 || encrypted > s.avail) return QEV_V2_DIGEST;
        const uint8_t* key_iv = c + QEV_CTRL_KEY_IV_AT;
        if (!qev_aes256_cbc(key_iv, key_iv + QEV_AES_KEY_SIZE, false, block, encrypted)) return QEV_V2_DIGEST;
    }
    return 0;
}

int check_v3(const stage_bytes& s, int index) {
    uint8_t* block = s.p;
    const size_t size = s.size;
    qev_secret_bytes key_iv(QEV_AES_KEY_SIZE + QEV_AES_IV_SIZE);
    const uint8_t* key_bytes = nullptr;
    uint64_t length = QEV_SC_FIP_SIZE;
    if (index < 0) {
        key_bytes = g_pBL2Key;
        if (g_pAESKey) memcpy(key_iv.data(), g_pAESKey, QEV_AES_KEY_SIZE);
    } else if (g_pFIPHdrv3 && index < static_cast<int>(QEV_FIP_STAGES)) {
        const uint8_t* rec = g_pFIPHdrv3 + QEV_FIP_RECORDS_AT + QEV_FIP_RECORD_SIZE * static_cast<size_t>(index);
        key_bytes = rec + QEV_FIR_BOOT_KEY_AT;
        memcpy(key_iv.data(), rec + QEV_FIR_KEY_IV_AT, key_iv.size());
        length = qev_get_u32(g_pFIPHdrv3 + QEV_FIP_TOC_AT + QEV_FIP_ENTRY_SIZE * static_cast<size_t>(index) +
                             QEV_FIP_ENTRY_SIZE_AT);
    }
    const key_view k = view_key(key_bytes);
    auto verdict = [&](int code) {
        printf("qev log : R-%d check %s!\n", k.bits, code == 0 ? "pass" : "fail");
        return code;
    };

    // What of the block lies in the stage, in whole AES blocks; the part in
    // memory is decrypted first, the rest as the body digest reads it.
    size_t n = length < size ? static_cast<size_t>(length) : size;
    n -= n % QEV_AES_BLOCK;
    const size_t held = n < s.avail ? n : s.avail - s.avail % QEV_AES_BLOCK;
    qev_aes_cbc aes;
    if (!block || !qev_aes_cbc_start(aes, key_iv.data(), key_iv.data() + QEV_AES_KEY_SIZE, false) ||
        !qev_aes_cbc_update(aes, block, block, held))
        return verdict(QEV_V3_SIGNATURE);

    // The header block is signed over bytes 16 to its end less L, with the
    // signature in its last L bytes; a stage's 656-byte header likewise.
    const size_t header = index < 0 ? QEV_SC_FIP_SIZE : QEV_BL3X_HEADER_SIZE;
    if (!k.ok || n < header || k.length > header - QEV_BIH_SIGNED_FROM) return verdict(QEV_V3_SIGNATURE);
    uint8_t digest[HASH];
    uint32_t scratch[QEV_MIN_RSA_SCRATCH_WORDS];
    if (!qev_sha256_of(block + QEV_BIH_SIGNED_FROM, header - k.length - QEV_BIH_SIGNED_FROM, digest) ||
        rsa_verify(&k.key, block + header - k.length, digest, scratch) == 0)
        return verdict(QEV_V3_SIGNATURE);
    if (index < 0) return verdict(0);

    const uint64_t body = qev_get_u64(block + QEV_BIH_BODY_SIZE_AT);
    if (body > n - header) return verdict(QEV_V3_BODY);
    // The body's bytes beyond those held: whole AES blocks, decrypted on the
    // way, and digested as far as the body reaches.
    const size_t end = header + static_cast<size_t>(body);
    size_t at = held;
    qev_sha256 sha;
    bool ok = qev_sha256_start(sha) && stage_digest(sha, s, header, end < held ? end : held);
    if (ok && end > held) {
        const size_t rounded = static_cast<size_t>(qev_round_up(end, QEV_AES_BLOCK));
        ok = qev_file_pass(s.fd, s.at + static_cast<int64_t>(held), static_cast<int64_t>(rounded - held), 0, -1, 0,
                           [&](uint8_t* b, size_t k) {
                               if (!qev_aes_cbc_update(aes, b, b, k)) return false;
                               const size_t take = at + k > end ? end - at : k;
                               at += k;
                               return qev_sha256_update(sha, b, take);
                           });
    }
    if (!ok || !qev_sha256_finish(sha, digest) || memcmp(digest, block + QEV_BIH_BODY_DIGEST_AT, HASH) != 0)
        return verdict(QEV_V3_BODY);
    return verdict(0);
}

}  // namespace

int qev_secure_boot(const char* const slots[QEV_SIGCHK_SLOTS]) { return secure_boot(slots, DEFAULT_FLOW); }

int qev_secure_boot_v3(const char* const slots[QEV_SIGCHK_SLOTS]) { return secure_boot(slots, V3_FLOW); }

int qev_sig_check(int argc, char** argv) {
    qev_slots slots;
    if (!qev_parse_options(argc, argv, SIGCHK_OPTIONS, slots)) return QEV_SIGCHK_ILLEGAL_FILE;
    if (!qev_option_names_ok(SIGCHK_OPTIONS, slots)) return QEV_SIGCHK_ILLEGAL_FILE;
    for (size_t i : {QEV_SC_EFUSE, QEV_SC_UBOOT}) {
        if (!slots[i] || !qev_exists(slots[i])) {
            printf("qev log : illegal file %s\n", slots[i] ? slots[i] : "(null)");
            return QEV_SIGCHK_ILLEGAL_FILE;
        }
    }
    const char* request[QEV_SIGCHK_SLOTS] = {slots[QEV_SC_EFUSE], slots[QEV_SC_UBOOT], slots[QEV_SC_KERNEL],
                                             slots[QEV_SC_LEVEL], nullptr};
    const char* level = slots[QEV_SC_LEVEL];
    if (level && strcmp(level, "v3") == 0) return qev_secure_boot_v3(request);
    return qev_secure_boot(request);
}
