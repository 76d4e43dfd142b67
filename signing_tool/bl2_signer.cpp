#include "bl2_signer.h"

#include "bytes.h"
#include "cli.h"
#include "commands.h"
#include "file_ops.h"
#include "file_util.h"
#include "key_data.h"
#include "key_file.h"
#include "key_package.h"
#include "key_trust.h"
#include "keymax.h"
#include "random_source.h"
#include "rsa_key.h"
#include "signed_block.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t KEYMAX_ROOT_WORDS_AT = 1712;  // low byte of the signing root key's word count
constexpr int UNSIGNED_DIGEST = 32;
constexpr int SECTOR = 512;
// Block fields of the unsigned form that read as in the signed one.
constexpr size_t ENTRY_VALUES_AT = QEV_BLOCK_KEY_AREA_AT + 24;  // the key entry's values offset
constexpr size_t KEY_AREA_MIRROR_AT = 2284;
constexpr size_t VALUES_MIRROR_AT = 2848;
constexpr uint16_t VALUES_OFFSET = 664;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The skip count: hexadecimal, an optional 0x in front; anything above 4
// counts as 4. False for text that is no such number.
bool read_skip_count(const char* text, int& n) {
    n = 0;
    if (!text) return true;
    const char* p = text;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    if (*p == '\0') return false;
    for (; *p; ++p) {
        const int d = hex_digit(*p);
        if (d < 0) return false;
        if (n <= QEV_BL2_SKIP_MAX) n = n * 16 + d;  // once above the limit it stays there
    }
    if (n > QEV_BL2_SKIP_MAX) n = QEV_BL2_SKIP_MAX;
    return true;
}

// Reads up to n bytes; false on a stream error.
bool read_up_to(FILE* f, uint8_t* p, size_t n, size_t* total) {
    *total = 0;
    while (*total < n) {
        size_t got = 0;
        if (!qev_read_some(f, p + *total, n - *total, &got)) return false;
        if (got == 0) break;
        *total += got;
    }
    return true;
}

// True when the next n bytes of the stream are all zero.
bool zero_up_to_end(FILE* f, int64_t n) {
    const off_t at = ftello(f);
    return at >= 0 && qev_file_zeros(fileno(f), at, n) == 1;
}

// The payload: the input's first 45056 bytes, or those from 4096 when the
// input already is a package (its block at 16 totals its digested start
// plus its digested size). A longer input that is no package must carry
// nothing but zero padding behind its first 45056 bytes: the device would
// boot a BL2 cut short.
int read_payload(const char* input, std::vector<uint8_t>& payload, int delta) {
    payload.assign(QEV_BL2_PAYLOAD_SIZE, 0);
    qev_stream in = qev_open(input, "rb");
    if (!in) return QEV_BL2SIG_OPEN + delta;
    const int64_t size = qev_stream_size(in.f);
    size_t got = 0;
    if (size < 0 || !read_up_to(in.f, payload.data(), payload.size(), &got)) return QEV_BL2SIG_OPEN + delta;
    const uint8_t* head = payload.data() + QEV_BL2_UNSIGNED_BLOCK_AT;
    const bool package = got >= QEV_BL2_UNSIGNED_BLOCK_AT + QEV_BLOCK_HEADER_SIZE &&
                         qev_get_u32(head) == QEV_BLOCK_MAGIC &&
                         qev_get_u32(head + QEV_SBH_TOTAL_AT) ==
                             static_cast<uint64_t>(qev_get_u32(head + QEV_SBH_DIGEST_AT)) +
                                 qev_get_u32(head + QEV_SBH_DIGEST_SIZE_AT);
    if (package) {
        payload.assign(QEV_BL2_PAYLOAD_SIZE, 0);
        if (fseeko(in.f, QEV_BL2_PAYLOAD_AT, SEEK_SET) != 0 || !read_up_to(in.f, payload.data(), payload.size(), &got))
            return QEV_BL2SIG_OPEN + delta;
        return 0;
    }
    const int64_t beyond = size - static_cast<int64_t>(QEV_BL2_PAYLOAD_SIZE);
    if (beyond > 0 && (size > QEV_FILE_LIMIT || !zero_up_to_end(in.f, beyond))) {
        printf("qev log: error! BL2 %s is %lld bytes long, more than %zu\n", input, static_cast<long long>(size),
               QEV_BL2_PAYLOAD_SIZE);
        return QEV_BL2SIG_TOO_LONG + delta;
    }
    return 0;
}

// The signed keymax of a key package (at 4680) or of a keymax file, with
// the nonce in place of its 16 leading bytes.
int read_keymax(const char* package, const char* keymax_file, const uint8_t* nonce, std::vector<uint8_t>& keymax,
                int delta) {
    const char* path = package ? package : keymax_file;
    const int open_code = (package ? QEV_BL2SIG_PACKAGE_OPEN : QEV_BL2SIG_KEYMAX_OPEN) + delta;
    const int size_code = (package ? QEV_BL2SIG_PACKAGE_SIZE : QEV_BL2SIG_KEYMAX_SIZE) + delta;
    const int64_t expected = package ? static_cast<int64_t>(QEV_PACKAGE_SIZE) : QEV_SIGNED_KEYMAX_SIZE;
    const int64_t at = package ? static_cast<int64_t>(QEV_PACKAGE_KEYMAX_AT) : 0;
    if (!qev_name_ok(path)) return open_code;
    qev_stream f = qev_open(path, "rb");
    if (!f) return open_code;
    const int64_t size = qev_stream_size(f.f);
    if (size < 0) return open_code;
    if (size != expected) return size_code;
    keymax.assign(QEV_SIGNED_KEYMAX_SIZE, 0);
    size_t got = 0;
    if (fseeko(f.f, at, SEEK_SET) != 0 || !read_up_to(f.f, keymax.data(), keymax.size(), &got) ||
        got != keymax.size())
        return open_code;
    memcpy(keymax.data(), nonce, QEV_BL2_NONCE_SIZE);
    const uint8_t words = keymax[KEYMAX_ROOT_WORDS_AT];
    if (words != 32 && words != 64 && words != 128) return QEV_BL2SIG_ROOT_WORDS + delta;
    // Table magics, the root slot and the signature under the root key that
    // the keymax carries: a keymax the device would reject is never embedded.
    if (qev_signed_keymax_verify(keymax.data(), nullptr) != 0) {
        printf("qev log: error! the keymax of %s does not verify\n", path);
        return QEV_BL2SIG_KEYMAX_BAD + delta;
    }
    return 0;
}

// The signed BL2 block: the key's entry and key data, the signature. The
// key the block carries must be listed in the keymax's user table, and the
// signature must verify under it.
int build_signed(const char* key_path, const std::vector<uint8_t>& keymax, const std::vector<uint8_t>& payload,
                 qev_signed_block& blk, int delta) {
    if (!qev_name_ok(key_path)) return QEV_BL2SIG_KEY + delta;
    qev_rsa_context ctx;
    rsa_init(&ctx, 0, 0);
    if (qev_vq_load_rsa_key_file(&ctx, key_path) != 0) return QEV_BL2SIG_KEY + delta;
    const int L = static_cast<int>(ctx.rsa.len);
    // The layout does not depend on L; a length that no signature area holds
    // is refused below, as a key without key data is.
    const int layout_L = std::clamp(L, UNSIGNED_DIGEST, static_cast<int>(QEV_BLOCK_SIG_AREA));
    // Building the key data loads the same file again, so the key-format flag
    // still belongs to this key when the block is sealed.
    const int st =
        qev_signed_block_build(blk, payload.data(), payload.size(), 0, layout_L, QEV_BL2_SIGNED_ROOM, key_path);
    if (st == QEV_BLOCK_NO_ROOM || st == QEV_BLOCK_BAD_LAYOUT) return QEV_BL2SIG_KEY + delta;
    const uint8_t* b = blk.bytes.data();
    const uint16_t chk3 = qev_get_u16(b + ENTRY_VALUES_AT);
    const uint16_t chk4 = qev_get_u16(b + VALUES_MIRROR_AT);
    // No key data, or a key of a length the device does not know (it checks
    // 1024-, 2048- and 4096-bit keys only): nothing could verify this block.
    if (chk3 != VALUES_OFFSET || !qev_signing_length(static_cast<size_t>(L))) {
        printf("qev log : sig fail! Ln=%d chk3=0x%x chk4 = 0x%x\n", QEV_BL2SIG_FAIL_LINE + delta, chk3, chk4);
        return QEV_BL2SIG_KEY + delta;
    }
    if (qev_keymax_lists(keymax.data(), b + QEV_BLOCK_KEY_DATA_BASE + QEV_KEY_DATA_V3_VALUES_AT) != 0) {
        printf("qev log: error! the keymax does not list the user key %s\n", key_path);
        return QEV_BL2SIG_NOT_LISTED + delta;
    }
    const int rc = qev_signed_block_seal(blk, &ctx);
    if (rc == QEV_BLOCK_SIG_MISMATCH) {
        printf("qev log: error! the signature does not verify under the key of %s\n", key_path);
        return QEV_BL2SIG_MISMATCH + delta;
    }
    if (rc != 0) return QEV_BL2SIG_SIGN + delta;
    return 0;
}

// The unsigned BL2 block: the bare digest, the first n sectors outside it.
int build_unsigned(int skip, const std::vector<uint8_t>& payload, qev_signed_block& blk, int delta) {
    // The digested range then starts at file offset 512 n.
    const int L = skip == 0 ? UNSIGNED_DIGEST
                            : SECTOR * skip - static_cast<int>(QEV_BL2_UNSIGNED_BLOCK_AT + QEV_BLOCK_SIG_AT);
    if (qev_signed_block_build(blk, payload.data(), payload.size(), 0, L, QEV_BL2_UNSIGNED_ROOM, nullptr) !=
        QEV_BLOCK_OK)
        return QEV_BL2SIG_KEY + delta;
    uint8_t* b = blk.bytes.data();
    qev_put_u16(b + ENTRY_VALUES_AT, VALUES_OFFSET);
    qev_put_u32(b + KEY_AREA_MIRROR_AT, QEV_BLOCK_KEY_AREA_AT);
    qev_put_u16(b + VALUES_MIRROR_AT, VALUES_OFFSET);
    if (qev_signed_block_seal(blk, nullptr) != 0) return QEV_BL2SIG_SIGN + delta;
    return 0;
}

int bl2_sign(const char* const opt[QEV_BL2_SIGN_SLOTS], int delta) {
    const char* input = opt[QEV_B2S_INPUT];
    const char* package = opt[QEV_B2S_PACKAGE];
    const char* user_key = opt[QEV_B2S_USERKEY];
    const char* keymax_file = opt[QEV_B2S_KEYMAX];
    if (!input) return QEV_BL2SIG_NO_INPUT + delta;
    // A user key without its keymax, or the reverse, must not pack unsigned.
    if (!package && (user_key != nullptr) != (keymax_file != nullptr)) {
        printf("qev log: error! %s given without %s\n", user_key ? "userkey" : "keymax", user_key ? "keymax" : "userkey");
        return QEV_BL2SIG_KEY + delta;
    }

    const bool sign = package || (user_key && keymax_file);
    int skip = 0;
    if (!read_skip_count(opt[QEV_B2S_SKIPSECTOR], skip)) {
        printf("qev log: error! Illegal [%s] %s\n", "skipsector", opt[QEV_B2S_SKIPSECTOR]);
        return QEV_BL2SIG_SKIP_TEXT + delta;
    }
    if (sign && skip != 0) return QEV_BL2SIG_SKIP_SIGNED + delta;

    std::string out_name;
    if (opt[QEV_B2S_OUTPUT]) {
        if (!qev_name_ok(opt[QEV_B2S_OUTPUT])) return QEV_BL2SIG_OPEN + delta;
        out_name = opt[QEV_B2S_OUTPUT];
    } else if (!qev_make_name(out_name, "%s%s", input, sign ? ".encrypt" : ".pkg")) {
        return QEV_BL2SIG_OPEN + delta;
    }
    const char* output = out_name.c_str();
    for (size_t slot : {QEV_B2S_INPUT, QEV_B2S_PACKAGE, QEV_B2S_USERKEY, QEV_B2S_KEYMAX})
        if (qev_same_file(output, opt[slot])) return QEV_BL2SIG_OPEN + delta;

    std::vector<uint8_t> payload;
    if (!qev_name_ok(input)) return QEV_BL2SIG_OPEN + delta;
    int rc = read_payload(input, payload, delta);
    if (rc != 0) return rc;

    uint8_t nonce[QEV_BL2_NONCE_SIZE];
    qev_rand_fill(nonce, sizeof nonce);

    std::vector<uint8_t> keymax;
    qev_signed_block blk;
    if (sign) {
        rc = read_keymax(package, keymax_file, nonce, keymax, delta);
        if (rc == 0) rc = build_signed(package ? package : user_key, keymax, payload, blk, delta);
    } else {
        rc = build_unsigned(skip, payload, blk, delta);
    }
    if (rc != 0) return rc;

    // Only now is anything of the output's name touched, and only by the
    // rename of a complete package.
    qev_output out;
    if (!qev_output_create(out, output, false)) return QEV_BL2SIG_OPEN + delta;
    const bool written = (sign ? qev_write(out.s.f, keymax.data(), keymax.size())
                               : qev_write(out.s.f, nonce, sizeof nonce)) &&
                         qev_write(out.s.f, blk.bytes.data(), blk.bytes.size()) && qev_output_commit(out);
    return written ? 0 : QEV_BL2SIG_WRITE + delta;
}

const qev_option BL2SIG_OPTIONS[] = {
    {"input", 'i', true},  {"qevuserkey", 'q', true}, {"userkey", 'u', true},
    {"keymax", 'k', true}, {"aeskey", 'a', false},    {"output", 'o', true},
    {"efuse", 'e', false}, {"skipsector", 's', false}, {"level", 'l', false},
};
static_assert(sizeof BL2SIG_OPTIONS / sizeof BL2SIG_OPTIONS[0] + 1 == QEV_BL2_SIGN_SLOTS);

// Both handlers: at least one option with its value; with a key package, at
// least two.
constexpr int ARGUMENT_FLOOR = 3;
constexpr int PACKAGE_FLOOR = 5;

}  // namespace

int qev_bl2_sig_file_v3(const char* const options[QEV_BL2_SIGN_SLOTS]) { return bl2_sign(options, 0); }

int qev_bl2_sig_file(const char* const options[QEV_BL2_SIGN_SLOTS]) {
    return bl2_sign(options, QEV_BL2SIG_FILE_OFFSET);
}

int qev_bl2_sig_v3(int argc, char** argv) {
    if (argc <= ARGUMENT_FLOOR) return QEV_BL2SIG3_ARGS;
    qev_slots slots;
    if (!qev_parse_options(argc, argv, BL2SIG_OPTIONS, slots)) return QEV_BL2SIG3_ARGS;
    if (slots[QEV_B2S_PACKAGE] && argc <= PACKAGE_FLOOR) return QEV_BL2SIG3_CHECK;
    if (!qev_option_names_ok(BL2SIG_OPTIONS, slots)) return QEV_BL2SIG3_CHECK;
    if (!qev_option_files_exist(BL2SIG_OPTIONS, slots,
                                {QEV_B2S_INPUT, QEV_B2S_PACKAGE, QEV_B2S_USERKEY, QEV_B2S_KEYMAX}))
        return QEV_BL2SIG3_CHECK;
    if (!slots[QEV_B2S_INPUT]) {
        printf("qev log: error! Please set input first!\n");
        return QEV_BL2SIG3_CHECK;
    }
    std::string output;
    if (!slots[QEV_B2S_OUTPUT]) {
        if (!qev_make_name(output, "%s.sig", slots[QEV_B2S_INPUT])) return QEV_BL2SIG3_CHECK;
        slots[QEV_B2S_OUTPUT] = output.c_str();
    }
    return qev_bl2_sig_file_v3(slots.v);
}

int qev_bl2_sig(int argc, char** argv) {
    if (argc <= ARGUMENT_FLOOR) return QEV_BL2SIG_ARGS;
    qev_slots slots;
    if (!qev_parse_options(argc, argv, BL2SIG_OPTIONS, slots)) return QEV_BL2SIG_ARGS;
    if (slots[QEV_B2S_PACKAGE] && argc <= PACKAGE_FLOOR) return QEV_BL2SIG_PACKAGE_ARGS;
    // No checks of its own: the signer's codes and default name apply.
    return qev_bl2_sig_file_v3(slots.v);
}
