#include "rsa_key.h"

#include "bytes.h"
#include "crypto.h"
#include "file_util.h"
#include "key_file.h"
#include "random_source.h"

#include <cstring>
#include <vector>

int g_nRZ_RSA_keyFormat = 0;

namespace {

constexpr size_t RECORD = QEV_KEY_RECORD;
constexpr size_t THREE_RECORDS = 3 * RECORD;
constexpr size_t EIGHT_RECORDS = 8 * RECORD;
constexpr size_t TEXT_LINE_LIMIT = 1248;  // characters, line feed included

constexpr int LOAD_FAIL = -1;

// One number of a binary key file: `count` bytes from the record at `offset`
// of the bytes read; fails when they would run past them.
int load_binary_number(qev_rsa_context* ctx, int number, const uint8_t* data, size_t have, size_t offset,
                       uint64_t count) {
    if (offset + count > have) return LOAD_FAIL;
    int rc = mpi_read_binary_x(qev_rsa_mpi(ctx, number), data + offset, static_cast<size_t>(count));
    if (rc != 0) return rc;
    ctx->width[number] = qev_rsa_width_of_bytes(static_cast<size_t>(count));
    return 0;
}

uint64_t word_count(const uint8_t* data, int record) {
    return qev_get_u32(data + record * RECORD + QEV_KEY_RECORD_COUNT_AT);
}

// Exactly n bytes from the stream's start into a buffer that is wiped when
// it goes (the records hold the private numbers).
bool read_records(FILE* f, qev_secret_bytes& data, size_t n) {
    data.b.assign(n, 0);
    size_t got = 0;
    return qev_read_some(f, data.data(), n, &got) && got == n;
}

// The three-record forms: N and D by their own word counts, E from 3 bytes.
int load_three_records(qev_rsa_context* ctx, FILE* f) {
    qev_secret_bytes data;
    if (!read_records(f, data, THREE_RECORDS)) return LOAD_FAIL;
    const uint8_t* d = data.data();
    uint64_t n_words = word_count(d, 0);
    uint64_t d_words = word_count(d, 2);
    if (n_words == 0 || d_words == 0) return LOAD_FAIL;
    int rc = load_binary_number(ctx, QEV_RSA_N, d, THREE_RECORDS, 0, 4 * n_words);
    if (rc == 0) rc = load_binary_number(ctx, QEV_RSA_E, d, THREE_RECORDS, RECORD, 3);
    if (rc == 0) rc = load_binary_number(ctx, QEV_RSA_D, d, THREE_RECORDS, 2 * RECORD, 4 * d_words);
    return rc;
}

// The eight-record forms: every count comes from N's word count.
int load_eight_records(qev_rsa_context* ctx, FILE* f) {
    qev_secret_bytes data;
    if (!read_records(f, data, EIGHT_RECORDS)) return LOAD_FAIL;
    const uint8_t* d = data.data();
    uint64_t w = word_count(d, 0);
    if (w == 0) return LOAD_FAIL;
    for (int i = 0; i < QEV_RSA_NUMBERS; ++i) {
        uint64_t count = i == QEV_RSA_E ? 4 : (i == QEV_RSA_N || i == QEV_RSA_D) ? 4 * w : 4 * (w / 2);
        int rc = load_binary_number(ctx, i, d, EIGHT_RECORDS, i * RECORD, count);
        if (rc != 0) return rc;
    }
    return 0;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// The text form's bytes, at most QEV_KEY_FILE_MAX of them: the eight lines
// that are read take at most 8 x 1247 characters, so what lies beyond
// (the C arrays of a large key) is never needed.
struct text_lines {
    qev_secret_bytes bytes{QEV_KEY_FILE_MAX};
    size_t size = 0;
    size_t pos = 0;
};

// One line of a text key file: the run of hexadecimal digits that ends it.
int load_text_number(qev_rsa_context* ctx, int number, text_lines& t) {
    const char* text = reinterpret_cast<const char*>(t.bytes.data());
    size_t start = t.pos, end = t.pos;
    while (end < t.size && text[end] != '\n') {
        ++end;
        if (end - start >= TEXT_LINE_LIMIT) return MBEDTLS_ERR_MPI_BUFFER_TOO_SMALL;
    }
    if (end < t.size && end + 1 - start >= TEXT_LINE_LIMIT) return MBEDTLS_ERR_MPI_BUFFER_TOO_SMALL;
    if (end == start && end >= t.size) return MBEDTLS_ERR_MPI_FILE_IO_ERROR;
    t.pos = end < t.size ? end + 1 : end;
    if (end > start && text[end - 1] == '\r') --end;
    size_t digits_at = end;
    while (digits_at > start && is_hex_digit(text[digits_at - 1])) --digits_at;
    const size_t digits = end - digits_at;
    mbedtls_mpi* x = qev_rsa_mpi(ctx, number);
    int rc;
    if (digits == 0) {
        rc = mbedtls_mpi_lset(x, 0);
    } else {
        char run[TEXT_LINE_LIMIT];
        memcpy(run, text + digits_at, digits);
        run[digits] = '\0';
        rc = mbedtls_mpi_read_string(x, 16, run);
        qev_wipe(run, sizeof run);
    }
    if (rc != 0) return rc;
    ctx->width[number] = digits == 0 ? 1 : static_cast<int>((digits + 15) / 16);
    return 0;
}

int load_text(qev_rsa_context* ctx, FILE* f) {
    text_lines t;
    if (!qev_read_some(f, t.bytes.data(), t.bytes.size(), &t.size)) return MBEDTLS_ERR_MPI_FILE_IO_ERROR;
    int rc = 0;
    for (int i = 0; i < QEV_RSA_NUMBERS && rc == 0; ++i) rc = load_text_number(ctx, i, t);
    return rc;
}

bool valid_context(const qev_rsa_context* ctx) { return ctx && ctx->initialised; }

}  // namespace

qev_rsa_context::~qev_rsa_context() {
    if (initialised) mbedtls_rsa_free(&rsa);
}

mbedtls_mpi* qev_rsa_mpi(qev_rsa_context* ctx, int number) {
    mbedtls_rsa_context& r = ctx->rsa;
    mbedtls_mpi* numbers[QEV_RSA_NUMBERS] = {&r.N, &r.E, &r.D, &r.P, &r.Q, &r.DP, &r.DQ, &r.QP};
    return numbers[number];
}

void qev_rsa_set_length(qev_rsa_context* ctx) { ctx->rsa.len = (mbedtls_mpi_bitlen(&ctx->rsa.N) + 7) / 8; }

void rsa_init(qev_rsa_context* ctx, int padding, int hash_id) {
    g_nRZ_RSA_keyFormat = 0;
    if (!ctx) return;
    if (ctx->initialised) mbedtls_rsa_free(&ctx->rsa);
    mbedtls_rsa_init(&ctx->rsa, padding, hash_id);
    for (int& w : ctx->width) w = 0;
    ctx->initialised = true;
}

int mpi_read_binary_x(mbedtls_mpi* X, const uint8_t* buf, size_t b) { return mbedtls_mpi_read_binary_le(X, buf, b); }

int qev_vq_load_rsa_key_file(qev_rsa_context* ctx, const char* path) {
    if (!path || !ctx) return LOAD_FAIL;
    if (!ctx->initialised) rsa_init(ctx, 0, 0);
    g_nRZ_RSA_keyFormat = 0;
    qev_stream f = qev_open_key_file(path);
    if (!f) return LOAD_FAIL;
    int64_t size = qev_stream_size(f.f);
    int rc;
    if (size == static_cast<int64_t>(QEV_KEY_FILE_1920) || size == static_cast<int64_t>(QEV_KEY_FILE_1696)) {
        g_nRZ_RSA_keyFormat = 1;
        rc = load_three_records(ctx, f.f);
    } else if (size == static_cast<int64_t>(QEV_BINARY_KEY_FILE) ||
               size == static_cast<int64_t>(QEV_KEY_PACKAGE_SIZE)) {
        g_nRZ_RSA_keyFormat = 1;
        rc = load_eight_records(ctx, f.f);
    } else if (size < 0) {
        rc = LOAD_FAIL;
    } else {
        rc = load_text(ctx, f.f);
    }
    qev_rsa_set_length(ctx);
    return rc;
}

int rsa_private(qev_rsa_context* ctx, const uint8_t* in, uint8_t* out) {
    if (!valid_context(ctx) || !in || !out) return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    mbedtls_rsa_context& r = ctx->rsa;
    const size_t k = r.len;
    qev_mpi t, m1, m2;
    int rc = mbedtls_mpi_read_binary(&t.v, in, k);
    if (rc != 0) return MBEDTLS_ERR_RSA_PRIVATE_FAILED + rc;
    if (mbedtls_mpi_cmp_mpi(&t.v, &r.N) >= 0) return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    if (g_nRZ_RSA_keyFormat) {
        rc = mbedtls_mpi_exp_mod(&t.v, &t.v, &r.D, &r.N, &r.RN);
    } else {
        // m1 = T^DP mod P, m2 = T^DQ mod Q, h = (m1 - m2) QP mod P, T' = m2 + h Q.
        rc = mbedtls_mpi_exp_mod(&m1.v, &t.v, &r.DP, &r.P, &r.RP);
        if (rc == 0) rc = mbedtls_mpi_exp_mod(&m2.v, &t.v, &r.DQ, &r.Q, &r.RQ);
        if (rc == 0) rc = mbedtls_mpi_sub_mpi(&t.v, &m1.v, &m2.v);
        if (rc == 0) rc = mbedtls_mpi_mul_mpi(&m1.v, &t.v, &r.QP);
        if (rc == 0) rc = mbedtls_mpi_mod_mpi(&t.v, &m1.v, &r.P);
        if (rc == 0) rc = mbedtls_mpi_mul_mpi(&m1.v, &t.v, &r.Q);
        if (rc == 0) rc = mbedtls_mpi_add_mpi(&t.v, &m2.v, &m1.v);
    }
    std::vector<uint8_t> result(k);
    if (rc == 0) rc = mbedtls_mpi_write_binary(&t.v, result.data(), k);
    if (rc != 0) return MBEDTLS_ERR_RSA_PRIVATE_FAILED + rc;
    if (k > 0) memcpy(out, result.data(), k);
    return 0;
}

int rsa_public(qev_rsa_context* ctx, const uint8_t* in, uint8_t* out) {
    if (!valid_context(ctx) || !in || !out) return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    mbedtls_rsa_context& r = ctx->rsa;
    const size_t k = r.len;
    qev_mpi t;
    int rc = mbedtls_mpi_read_binary(&t.v, in, k);
    if (rc != 0) return MBEDTLS_ERR_RSA_PUBLIC_FAILED + rc;
    if (mbedtls_mpi_cmp_mpi(&t.v, &r.N) >= 0) return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    rc = mbedtls_mpi_exp_mod(&t.v, &t.v, &r.E, &r.N, &r.RN);
    std::vector<uint8_t> result(k);
    if (rc == 0) rc = mbedtls_mpi_write_binary(&t.v, result.data(), k);
    if (rc != 0) return MBEDTLS_ERR_RSA_PUBLIC_FAILED + rc;
    if (k > 0) memcpy(out, result.data(), k);
    return 0;
}

bool qev_pkcs1_encode(const uint8_t digest[32], uint8_t* em, size_t k) {
    // DER of DigestInfo { sha256, NULL } followed by the 32-byte OCTET STRING header.
    static const uint8_t SHA256_PREFIX[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                              0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    constexpr size_t T_LEN = sizeof SHA256_PREFIX + 32;
    // EM = 00 01 PS 00 T with at least eight FF bytes of PS.
    if (!digest || !em || k < T_LEN + 11) return false;
    memset(em, 0xFF, k);
    em[0] = 0x00;
    em[1] = 0x01;
    em[k - T_LEN - 1] = 0x00;
    memcpy(em + k - T_LEN, SHA256_PREFIX, sizeof SHA256_PREFIX);
    memcpy(em + k - 32, digest, 32);
    return true;
}

int rsa_pkcs1_sign(qev_rsa_context* ctx, const uint8_t digest[32], uint8_t* sig) {
    if (!valid_context(ctx) || !digest || !sig) return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    const size_t k = ctx->rsa.len;
    std::vector<uint8_t> em(k);
    if (!qev_pkcs1_encode(digest, em.data(), k)) return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    return rsa_private(ctx, em.data(), sig);
}

int qev_rsa_private_checked(qev_rsa_context* ctx, const uint8_t* in, uint8_t* out) {
    if (!valid_context(ctx) || !in || !out) return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    const size_t k = ctx->rsa.len;
    // The input may be secret (a block that carries an AES key) and may be
    // the output too: both copies are wiped.
    qev_secret_bytes original(k), back(k);
    if (k > 0) memcpy(original.data(), in, k);
    int rc = rsa_private(ctx, in, out);
    if (rc != 0) return rc;
    if (rsa_public(ctx, out, back.data()) != 0 || memcmp(back.data(), original.data(), k) != 0) return QEV_RSA_MISMATCH;
    return 0;
}

int qev_rsa_sign_checked(qev_rsa_context* ctx, const uint8_t digest[32], uint8_t* sig) {
    int rc = rsa_pkcs1_sign(ctx, digest, sig);
    if (rc != 0) return rc;
    return qev_pkcs1_verify(&ctx->rsa.N, &ctx->rsa.E, digest, sig, ctx->rsa.len) ? 0 : QEV_RSA_MISMATCH;
}

bool qev_pkcs1_verify(const mbedtls_mpi* N, const mbedtls_mpi* E, const uint8_t digest[32], const uint8_t* sig,
                      size_t k) {
    if (!N || !E || !digest || !sig || k == 0 || mbedtls_mpi_size(N) != k) return false;
    if (mbedtls_mpi_cmp_int(E, 2) < 0 || mbedtls_mpi_get_bit(N, 0) == 0) return false;
    qev_mpi s, m, rn;
    std::vector<uint8_t> em(k), got(k);
    if (!qev_pkcs1_encode(digest, em.data(), k)) return false;
    if (mbedtls_mpi_read_binary(&s.v, sig, k) != 0 || mbedtls_mpi_cmp_mpi(&s.v, N) >= 0) return false;
    if (mbedtls_mpi_exp_mod(&m.v, &s.v, E, N, &rn.v) != 0 || mbedtls_mpi_write_binary(&m.v, got.data(), k) != 0)
        return false;
    return memcmp(em.data(), got.data(), k) == 0;
}

int qev_rsa_key_verify(qev_rsa_context* ctx) {
    if (!valid_context(ctx)) return QEV_VERIFY_N;
    const size_t k = ctx->rsa.len;
    if (k != 8 * static_cast<size_t>(ctx->width[QEV_RSA_N])) return QEV_VERIFY_N;
    if (ctx->width[QEV_RSA_E] != 1) return QEV_VERIFY_E;
    if (k != 8 * static_cast<size_t>(ctx->width[QEV_RSA_D])) return QEV_VERIFY_D;
    // Chunks of other lengths would not fit the 512-byte blocks.
    if (!qev_signing_length(k)) return QEV_VERIFY_N;

    uint8_t a[512], b[512] = {}, c[512] = {};
    for (size_t i = 0; i < sizeof a; ++i) a[i] = i % k == 0 ? 0 : qev_rand_byte();
    for (size_t i = 0; i < sizeof a; i += k) rsa_private(ctx, a + i, b + i);
    for (size_t i = 0; i < sizeof a; i += k) rsa_public(ctx, b + i, c + i);
    return memcmp(a, c, sizeof a) == 0 ? 0 : QEV_VERIFY_ROUND_TRIP;
}

int qev_rsa_key_check(qev_rsa_context* ctx, int /*mode: 0, the full check, is the only one*/) {
    if (!valid_context(ctx)) return QEV_CHECK_NO_CONTEXT;
    const size_t k = ctx->rsa.len;
    if (k != 8 * static_cast<size_t>(ctx->width[QEV_RSA_N])) return QEV_CHECK_N;
    if (ctx->width[QEV_RSA_E] != 1) return QEV_CHECK_E;
    if (k != 8 * static_cast<size_t>(ctx->width[QEV_RSA_D])) return QEV_CHECK_D;
    if (!qev_signing_length(k)) return QEV_CHECK_N;
    int rc = qev_rsa_key_verify(ctx);
    if (rc != 0) return rc;
    if (g_nRZ_RSA_keyFormat) return 0;
    const size_t h = k / 2;
    const int codes[5] = {QEV_CHECK_P, QEV_CHECK_Q, QEV_CHECK_DP, QEV_CHECK_DQ, QEV_CHECK_QP};
    for (int i = 0; i < 5; ++i)
        if (h != 8 * static_cast<size_t>(ctx->width[QEV_RSA_P + i])) return codes[i];
    return 0;
}
