// rsacheck and the reader of PEM-style key files: the RSA section's base64
// text is decoded and its DER parsed for exactly the integer layouts that
// rsagen writes.
#include "pem_key.h"

#include "cli.h"
#include "commands.h"
#include "crypto.h"
#include "file_util.h"
#include "key_file.h"
#include "key_generation.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr size_t TEXT_LIMIT = 16 * 1024;  // each section's text, and the decoded data
constexpr size_t READ_PIECE = 4094;       // characters a line read takes at most

const char* const RSA_BEGIN = "-----BEGIN RSA PRIVATE KEY-----";
const char* const RSA_END = "-----END RSA PRIVATE KEY-----";
const char* const AES_BEGIN = "-----BEGIN AES KEY-----";
const char* const AES_END = "-----END AES KEY-----";

constexpr int PEM_FAIL = -1;
constexpr uint8_t DER_INTEGER = 0x02;

// A section's text: held in the 16 KiB (a terminating zero included)
// reserved for it; false when the piece would not fit.
using section_text = qev_secret_room<std::string>;
bool append_within(section_text& t, const char* p, size_t n) {
    if (t.v.size() + n >= TEXT_LIMIT) return false;
    t.v.append(p, n);
    return true;
}

bool is_line(const char* p, size_t n, const char* boundary) {
    return n == strlen(boundary) && memcmp(p, boundary, n) == 0;
}

// The length form behind the INTEGER tag at pos: the header bytes h from
// the tag to the content and the content bytes n; false for a tag that is
// no INTEGER or a form rsagen does not write. d holds at least pos + 4 bytes.
bool integer_form(const uint8_t* d, size_t pos, size_t* h, size_t* n) {
    if (d[pos] != DER_INTEGER) return false;
    const uint8_t a = d[pos + 1], b = d[pos + 2], c = d[pos + 3];
    if (a == 0x03) {
        *h = 2, *n = 3;
    } else if (a == 0x40) {
        *h = 2, *n = 64;
    } else if (a == 0x41) {
        *h = 3, *n = 64;
    } else if (a == 0x81 && b == 0x80) {
        *h = 3, *n = 128;
    } else if (a == 0x81 && b == 0x81) {
        *h = 4, *n = 128;
    } else if (a == 0x82 && (c == 0x00 || c == 0x01)) {
        // 256 << (HH - 1): 256 for HH = 1, 512 for HH = 2; larger ones run
        // past the 16 KiB anyway.
        if (b == 0 || b > 7) return false;
        *h = c == 0x00 ? 4 : 5;
        *n = size_t{256} << (b - 1);
    } else {
        return false;
    }
    return true;
}

// Width in 64-bit words of a big-endian number, leading zero bytes not counted.
int significant_width(const uint8_t* p, size_t n) {
    size_t skip = 0;
    while (skip < n && p[skip] == 0) ++skip;
    return qev_rsa_width_of_bytes(n - skip);
}

// d holds TEXT_LIMIT bytes, zero behind the decoded ones.
int parse_der(qev_rsa_context* ctx, const uint8_t* d, size_t decoded) {
    const size_t size = 256 * size_t{d[2]} + d[3] + 4;
    size_t pos = 7;
    int number = 0;
    while (pos < size) {
        size_t h = 0, n = 0;
        if (number >= QEV_RSA_NUMBERS || pos + 4 > decoded || !integer_form(d, pos, &h, &n)) return PEM_FAIL;
        if (pos + h + n > decoded) return PEM_FAIL;
        if (mbedtls_mpi_read_binary(qev_rsa_mpi(ctx, number), d + pos + h, n) != 0) return PEM_FAIL;
        ctx->width[number] = significant_width(d + pos + h, n);
        ++number;
        pos += h + n;
    }
    return 0;
}

}  // namespace

int qev_q3_load_pem_key(qev_rsa_context* ctx, const char* path) {
    if (!ctx || !path) return PEM_FAIL;
    // The whole file, within the bound of a key file: rsagen's PEM-style file
    // of a 4096-bit key with its AES section takes less than 4 KiB.
    qev_secret_bytes file(QEV_KEY_FILE_MAX + 1);
    size_t size = 0;
    {
        qev_stream f = qev_open_key_file(path);
        if (!f || !qev_read_some(f.f, file.data(), file.size(), &size) || size > QEV_KEY_FILE_MAX) return PEM_FAIL;
    }

    section_text rsa_text(TEXT_LIMIT), aes_text(TEXT_LIMIT);
    bool in_rsa = false, in_aes = false, seen = false, within_limits = true;
    const char* text = reinterpret_cast<const char*>(file.data());
    // Line by line, as a line read of at most READ_PIECE characters gives
    // them: a longer line arrives in pieces.
    for (size_t pos = 0; pos < size;) {
        size_t len = 0;
        while (pos + len < size && len < READ_PIECE) {
            ++len;
            if (text[pos + len - 1] == '\n') break;
        }
        const char* line = text + pos;
        pos += len;
        if (len > 0 && line[len - 1] == '\n') --len;
        if (len > 0 && line[len - 1] == '\r') --len;
        if (is_line(line, len, RSA_BEGIN)) {
            in_rsa = seen = true;
        } else if (is_line(line, len, RSA_END)) {
            in_rsa = false;
        } else if (is_line(line, len, AES_BEGIN)) {
            in_aes = seen = true;
        } else if (is_line(line, len, AES_END)) {
            in_aes = false;
        } else if (in_rsa) {
            within_limits = within_limits && append_within(rsa_text, line, len);
        } else if (in_aes) {
            // The AES text is collected but not used.
            within_limits = within_limits && append_within(aes_text, line, len);
        }
    }
    if (!seen) return PEM_FAIL;

    // Zero behind the decoded data, so the header bytes of a short text read as 0.
    qev_secret_bytes decoded(TEXT_LIMIT);
    size_t got = Decrypt(rsa_text.v.data(), rsa_text.v.size(), decoded.data());
    rsa_init(ctx, 0, 0);
    int rc = within_limits ? parse_der(ctx, decoded.data(), got) : PEM_FAIL;
    qev_rsa_set_length(ctx);
    return rc;
}

namespace {

const qev_option RSACHECK_OPTIONS[] = {{"rsakey", 'r', true}, {"pemkey", 'p', true}};
enum { OPT_RSAKEY, OPT_PEMKEY };

const char* verdict(int rc) { return rc == 0 ? "pass" : "fail"; }

}  // namespace

int qev_rsa_check(int argc, char** argv) {
    qev_slots slots;
    if (!qev_parse_options(argc, argv, RSACHECK_OPTIONS, slots)) return QEV_RSACHECK_NO_KEY;
    if (!qev_option_names_ok(RSACHECK_OPTIONS, slots)) return QEV_RSACHECK_NO_KEY;
    const char* rsakey = slots[OPT_RSAKEY];
    const char* pemkey = slots[OPT_PEMKEY];
    if (!rsakey && !pemkey) return QEV_RSACHECK_NO_KEY;

    qev_rsa_context ctx;
    rsa_init(&ctx, 0, 0);
    int rc = 0;
    if (rsakey) {
        printf("qev log : verify key [%s] ...", rsakey);
        rc = qev_vq_load_rsa_key_file(&ctx, rsakey);
        if (rc != 0) {
            printf("qev log : load file fail!\n");
            return rc;
        }
        rc = qev_rsa_key_verify(&ctx);
        printf(" %s!\n", verdict(rc));
    }
    if (!pemkey) return rc;

    printf("qev log : verify key [%s] ...", pemkey);
    if (qev_q3_load_pem_key(&ctx, pemkey) != 0) {
        printf("load file fail!\n");
        return -1;
    }
    rc = qev_rsa_key_verify(&ctx);
    printf(" %s!\n", verdict(rc));
    return rc;
}
