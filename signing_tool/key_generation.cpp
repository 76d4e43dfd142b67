// rsagen: one RSA key pair from the CTR_DRBG, written as the full, public and
// private binary key files, the text key file, the PEM-style key file and
// the AES key file.
#include "key_generation.h"

#include "bytes.h"
#include "cli.h"
#include "commands.h"
#include "crypto.h"
#include "file_util.h"
#include "random_source.h"
#include "rsa_key.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <vector>

const char base64_map[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// clang-format off
const uint8_t B64_offset[256] = {
    64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
    64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
    64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 62, 64, 64, 64, 63,
    52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 64, 64, 64, 64, 64, 64,
    64,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13, 14,
    15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 64, 64, 64, 64, 64,
    64, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40,
    41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 64, 64, 64, 64, 64,
    64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
    64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
    64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
    64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
    64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
    64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
    64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
    64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
};
// clang-format on

void Encrypt(const uint8_t* in, size_t len, char* out) {
    size_t o = 0;
    for (size_t i = 0; i < len; i += 3) {
        size_t n = std::min<size_t>(3, len - i);
        uint32_t v = static_cast<uint32_t>(in[i]) << 16;
        if (n > 1) v |= static_cast<uint32_t>(in[i + 1]) << 8;
        if (n > 2) v |= in[i + 2];
        out[o++] = base64_map[(v >> 18) & 63];
        out[o++] = base64_map[(v >> 12) & 63];
        out[o++] = n > 1 ? base64_map[(v >> 6) & 63] : '=';
        out[o++] = n > 2 ? base64_map[v & 63] : '=';
    }
    out[o] = '\0';
}

size_t Decrypt(const char* in, size_t len, uint8_t* out) {
    const size_t whole = len / 4 * 4;
    size_t o = 0;
    for (size_t i = 0; i < whole; i += 4) {
        uint32_t v = 0;
        for (size_t j = 0; j < 4; ++j) v = v << 6 | B64_offset[static_cast<uint8_t>(in[i + j])];
        out[o++] = static_cast<uint8_t>(v >> 16);
        out[o++] = static_cast<uint8_t>(v >> 8);
        out[o++] = static_cast<uint8_t>(v);
    }
    if (whole >= 4 && in[whole - 2] == '=')
        o -= 2;
    else if (whole >= 4 && in[whole - 1] == '=')
        o -= 1;
    out[o] = 0;
    return o;
}

void get_char_stream(const uint8_t* record, size_t count, std::string& out) {
    static const char digits[] = "0123456789ABCDEF";
    out.clear();
    for (size_t i = count; i-- > 0;) {
        out += digits[record[i] >> 4];
        out += digits[record[i] & 15];
    }
}

void get_char(const uint8_t* record, size_t count, std::string& out) {
    out.clear();
    out += '\n';
    char item[8];
    for (size_t i = 0; i < count; ++i) {
        snprintf(item, sizeof item, "0x%02X,", record[count - 1 - i]);
        out += item;
        if ((i + 1) % 16 == 0) out += '\n';
    }
}

namespace {

const char* const BANNER =
    "\n#\n#\tIMPORTANT: Please DO NOT try to modify any bit of key in this file! Otherwise some uncorrectable "
    "error will come!\n#\n";

// Bytes of a record that its word count covers (at most the magnitude).
size_t counted_bytes(const uint8_t* record) {
    return std::min(QEV_KEY_MAGNITUDE, 4 * static_cast<size_t>(qev_get_u32(record + QEV_KEY_RECORD_COUNT_AT)));
}

bool put_text(FILE* f, const std::string& s) { return qev_write(f, s.data(), s.size()); }

// Room for one number as text: 544 bytes as "0x%02X," items with line feeds.
constexpr size_t NUMBER_TEXT_ROOM = 4096;

bool put_hashes(FILE* f) {
    char h[128];
    memset(h, '#', sizeof h);
    return qev_write(f, h, sizeof h);
}

// "\n\n", 128 '#', the banner, 128 '#', "\n\n".
bool put_banner_block(FILE* f) {
    return qev_write(f, "\n\n", 2) && put_hashes(f) && qev_write(f, BANNER, strlen(BANNER)) && put_hashes(f) &&
           qev_write(f, "\n\n", 2);
}

}  // namespace

bool qev_rsa_gen_txt(const uint8_t (*records)[QEV_KEY_RECORD], FILE* f, int /*key_bits*/, unsigned /*exponent*/) {
    // Written piece by piece: no text of the whole key stands in memory.
    qev_secret_room<std::string> item(NUMBER_TEXT_ROOM);
    bool ok = true;
    for (int i = 0; i < QEV_RSA_NUMBERS && ok; ++i) {
        get_char_stream(records[i], counted_bytes(records[i]), item.v);
        ok = fprintf(f, "%s = ", QEV_RSA_NUMBER_NAMES[i]) > 0 && put_text(f, item.v) && qev_write(f, "\n", 1);
    }
    ok = ok && put_banner_block(f);
    for (int i = 0; i < QEV_RSA_NUMBERS && ok; ++i) {
        get_char(records[i], counted_bytes(records[i]), item.v);
        ok = fprintf(f, "\nunsigned char key_%s[] = {", QEV_RSA_NUMBER_NAMES[i]) > 0 && put_text(f, item.v) &&
             qev_write(f, "};\n", 3);
    }
    return ok && put_banner_block(f);
}

// A KeyNumberRecord: the number least significant byte first, zero up to
// the bytes the key loader reads for it (so a shorter number never picks up
// filler), random filler behind, and the number's own word count.
void qev_build_key_record(const mbedtls_mpi* x, size_t loader_bytes, uint8_t* rec) {
    memset(rec, 0, QEV_KEY_RECORD);
    size_t s = mbedtls_mpi_size(x);
    mbedtls_mpi_write_binary_le(x, rec, s);
    size_t words = (s + 3) / 4;
    size_t zero_end = std::min(QEV_KEY_MAGNITUDE, std::max(4 * words, loader_bytes));
    qev_rand_fill(rec + zero_end, QEV_KEY_MAGNITUDE - zero_end);
    qev_put_u32(rec + QEV_KEY_RECORD_COUNT_AT, static_cast<uint32_t>(words));
}

namespace {

constexpr size_t RECORD = QEV_KEY_RECORD;
// The CTR_DRBG's personalisation text: ten characters, the same every run.
constexpr const char* PERSONALISATION = "qev_rsagen";
constexpr size_t PEM_LINE = 64;
// Room for the PEM-style file's text: a 4096-bit key with its AES section
// takes about 3.6 KiB.
constexpr size_t PEM_TEXT_ROOM = 16384;
constexpr size_t DER_ROOM = 4096;

// All entries share one code: an abbreviation selects the first it begins.
constexpr int RSAGEN_OPTION_CODE = 'g';
const qev_option RSAGEN_OPTIONS[] = {
    {"keylen", RSAGEN_OPTION_CODE, false}, {"exp", RSAGEN_OPTION_CODE, false}, {"ned", RSAGEN_OPTION_CODE, true},
    {"nex", RSAGEN_OPTION_CODE, true},     {"nxd", RSAGEN_OPTION_CODE, true},  {"txt", RSAGEN_OPTION_CODE, true},
    {"aes", RSAGEN_OPTION_CODE, true},
};
enum { OPT_KEYLEN, OPT_EXP, OPT_NED, OPT_NEX, OPT_NXD, OPT_TXT, OPT_AES };

const char* const RSA_BEGIN = "-----BEGIN RSA PRIVATE KEY-----\n";
const char* const RSA_END = "-----END RSA PRIVATE KEY-----\n";
const char* const AES_BEGIN = "-----BEGIN AES KEY-----\n";
const char* const AES_END = "-----END AES KEY-----\n";

// The three binary forms: records taken from the key (true) or the random
// record R (false), in the order N, E, D, P, Q, DP, DQ, QP.
struct binary_form {
    const char* part;
    char size_letter;
    bool secret;
    bool from_key[QEV_RSA_NUMBERS];
};
const binary_form FORMS[3] = {
    {"qev_rsa_key_all_NED", 'a', true, {true, true, true, true, true, true, true, true}},
    {"qev_rsa_key_pub_NEX", 'e', false, {true, true, false, false, false, false, false, false}},
    {"qev_rsa_key_prv_NXD", 'd', true, {true, false, true, true, true, true, true, true}},
};
constexpr const char* TEXT_PART = "qev_rsa_key_all_TXT";

// The run's outputs, in the order the Part creates them.
enum { OUT_NED, OUT_NEX, OUT_NXD, OUT_TXT, OUT_AES, OUT_PEM, OUTPUTS };

int open_error(const std::string& name) {
    printf("File open error: %s\n", name.c_str());
    return QEV_RSAGEN_FAIL;
}

int write_error(const std::string& name) {
    printf("File write error: %s\n", name.c_str());
    return QEV_RSAGEN_WRITE;
}

// Everything written so far has reached the file.
bool flushed(FILE* f) { return fflush(f) == 0 && !ferror(f); }

bool taken(const std::string& name) {
    struct stat st;
    return lstat(name.c_str(), &st) == 0;
}

// The random record R: 544 random bytes, word count 64, 4 random bytes.
void build_random_record(uint8_t* rec) {
    qev_rand_fill(rec, QEV_KEY_MAGNITUDE);
    qev_put_u32(rec + QEV_KEY_RECORD_COUNT_AT, 64);
    qev_rand_fill(rec + QEV_KEY_RECORD_COUNT_AT + 4, 4);
}

// KeyFileTrailer: the path (cut so that the tag and both zero bytes fit),
// a zero byte, the tag, a zero byte, random filler.
void build_trailer(const std::string& path, const std::string& tag, uint8_t* t) {
    memset(t, 0, QEV_KEY_TRAILER);
    size_t room = QEV_KEY_TRAILER - tag.size() - 2;
    size_t n = std::min(path.size(), room);
    memcpy(t, path.data(), n);
    memcpy(t + n + 1, tag.data(), tag.size());
    size_t used = n + 1 + tag.size() + 1;
    qev_rand_fill(t + used, QEV_KEY_TRAILER - used);
}

// A short text of fixed parts and numbers (names are joined on by the caller).
std::string short_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string short_text(const char* fmt, ...) {
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// One INTEGER of the DER encoding over W bytes (W a multiple of 8 of 64,
// 128, 256 or 512), with a zero byte in front when the top bit is set.
bool der_integer(const mbedtls_mpi* x, std::vector<uint8_t>& der, int* width) {
    size_t w = qev_round_up(mbedtls_mpi_size(x), 8);
    *width = static_cast<int>(w);
    if (w != 64 && w != 128 && w != 256 && w != 512) return false;
    qev_secret_bytes v(w);
    mbedtls_mpi_write_binary(x, v.data(), w);
    bool top = (v.data()[0] & 0x80) != 0;
    size_t len = w + (top ? 1 : 0);
    der.push_back(0x02);
    if (w == 64) {
        der.push_back(static_cast<uint8_t>(len));
    } else if (w == 128) {
        der.push_back(0x81);
        der.push_back(static_cast<uint8_t>(len));
    } else {
        der.push_back(0x82);
        der.push_back(static_cast<uint8_t>(len >> 8));
        der.push_back(static_cast<uint8_t>(len));
    }
    if (top) der.push_back(0x00);
    der.insert(der.end(), v.data(), v.data() + w);
    return true;
}

// PKCS#1 RSAPrivateKey with fixed-width integers: a 16-bit SEQUENCE length,
// version 0, E as three bytes and every other number over its width.
bool der_encode(qev_rsa_context* ctx, std::vector<uint8_t>& der, int* bad_width) {
    der.assign({0x30, 0x82, 0x00, 0x00, 0x02, 0x01, 0x00});
    for (int i = 0; i < QEV_RSA_NUMBERS; ++i) {
        const mbedtls_mpi* x = qev_rsa_mpi(ctx, i);
        if (i == QEV_RSA_E) {
            uint8_t e[4];
            mbedtls_mpi_write_binary(x, e, sizeof e);
            der.insert(der.end(), {0x02, 0x03, e[1], e[2], e[3]});
        } else if (!der_integer(x, der, bad_width)) {
            return false;
        }
    }
    size_t len = der.size() - 4;
    der[2] = static_cast<uint8_t>(len >> 8);
    der[3] = static_cast<uint8_t>(len);
    return true;
}

// Base64 of the bytes in lines of 64 characters. The text is decoded again
// and compared; a difference is reported (without the secret bytes) and
// answered false.
bool pem_body(const uint8_t* data, size_t n, std::string& out, const char* what) {
    qev_secret_bytes text(4 * ((n + 2) / 3) + 1);
    char* t = reinterpret_cast<char*>(text.data());
    Encrypt(data, n, t);
    size_t len = strlen(t);
    for (size_t i = 0; i < len; i += PEM_LINE) {
        out.append(t + i, std::min(PEM_LINE, len - i));
        out += '\n';
    }
    qev_secret_bytes back(3 * (len / 4) + 1);
    size_t got = Decrypt(t, len, back.data());
    if (got == n && memcmp(back.data(), data, n) == 0) return true;
    printf("\nqev log : fail to verify %s-> \n", what);
    printf("qev log org: \n");
    printf("qev log verify: \n");
    return false;
}

struct run_time {
    int year, month, day, hour, minute, second;
};

}  // namespace

int qev_rsa_gen(int argc, char** argv) {
    qev_slots slots;
    if (!qev_parse_options(argc, argv, RSAGEN_OPTIONS, slots)) return QEV_RSAGEN_FAIL;
    if (!qev_option_names_ok(RSAGEN_OPTIONS, slots)) return QEV_RSAGEN_FAIL;

    unsigned long bits = slots[OPT_KEYLEN] ? strtoul(slots[OPT_KEYLEN], nullptr, 10) : 2048;
    unsigned long exponent = slots[OPT_EXP] ? strtoul(slots[OPT_EXP], nullptr, 16) : 0x10001;
    if (bits != 1024 && bits != 2048 && bits != 4096) {
        printf("qev log : Illegal RSA key size [%d]!\n\tRecommend key length :  1024, 2048 or 4096!\n",
               static_cast<int>(bits));
        return QEV_RSAGEN_FAIL;
    }
    if (exponent != 3 && exponent != 0x10001 && exponent != 0x1374B) {
        printf("qev log : Illegal exponent for RSA key [0x%X]!\n", static_cast<unsigned>(exponent));
        printf("\t\t  Recommend RSA Exponet : [3] [0x10001]  [0x1374B]\n");
        return QEV_RSAGEN_FAIL;
    }
    const int key_bits = static_cast<int>(bits);
    const unsigned e = static_cast<unsigned>(exponent);

    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    const run_time t{lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec};
    const std::string stamp =
        short_text("%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);

    // Every name is settled and checked before the first file is created. A
    // name the run made up (date-time) never replaces a file: an earlier
    // run's keys stay.
    std::string names[OUTPUTS];
    bool made_up[OUTPUTS] = {};
    const int option_of[OUTPUTS] = {OPT_NED, OPT_NEX, OPT_NXD, OPT_TXT, OPT_AES, OPT_NED};
    for (int i = 0; i < OUT_PEM; ++i) {
        const char* given = slots[option_of[i]];
        made_up[i] = given == nullptr;
        names[i] = given    ? given
                   : i < 3  ? short_text("%s.%s.k%d%c", stamp.c_str(), FORMS[i].part, key_bits / 1024,
                                         FORMS[i].size_letter)
                   : i == 3 ? short_text("%s.%s.txt", stamp.c_str(), TEXT_PART)
                            : stamp + ".qev_aes_key.aes";
    }
    made_up[OUT_PEM] = made_up[OUT_NED];
    if (!qev_make_name(names[OUT_PEM], "%s.pem", names[OUT_NED].c_str())) return QEV_RSAGEN_FAIL;
    const bool secret[OUTPUTS] = {true, false, true, true, true, true};
    const bool aes_section = slots[OPT_AES] != nullptr;

    // Two outputs of the run on one file: refused at the second.
    for (int i = 1; i < OUTPUTS; ++i)
        for (int j = 0; j < i; ++j)
            if (qev_same_output(names[j].c_str(), names[i].c_str())) return open_error(names[i]);
    for (int i = 0; i < OUTPUTS; ++i)
        if (made_up[i] && taken(names[i])) return open_error(names[i]);

    // The six files are made as one set under temporaries beside their
    // names and renamed together once all are complete. Streams that carry
    // key material write through buffers that are wiped afterwards (the
    // buffers outlive the outputs).
    qev_secret_bytes buffers[OUTPUTS];
    qev_output out[OUTPUTS];
    for (int i = 0; i < OUTPUTS; ++i) {
        if (!qev_output_create(out[i], names[i].c_str(), secret[i]) || !qev_key_stream_buffer(out[i].s.f, buffers[i]))
            return open_error(names[i]);
        out[i].keep_existing = made_up[i];
    }

    qev_drbg drbg;
    int rc = qev_drbg_seed(drbg, PERSONALISATION);
    if (rc != 0) {
        printf(" failed\n\t! ctr_drbg_init returned %d\n", rc);
        return rc;
    }
    qev_rsa_context ctx;
    rsa_init(&ctx, 0, 0);
    rc = mbedtls_rsa_gen_key(&ctx.rsa, mbedtls_ctr_drbg_random, &drbg.ctr, static_cast<unsigned>(key_bits),
                             static_cast<int>(e));
    if (rc != 0) {
        printf(" failed\n\t! rsa_gen_key returned %d\n\n", rc);
        return rc;
    }

    // The eight records as the loader will read them: N's word count for N
    // and D, one word for E, half N's count for P to QP.
    qev_secret_bytes record_bytes(QEV_RSA_NUMBERS * RECORD);
    auto records = reinterpret_cast<uint8_t(*)[RECORD]>(record_bytes.data());
    uint8_t random_record[RECORD];
    build_random_record(random_record);
    const size_t n_words = (mbedtls_mpi_size(&ctx.rsa.N) + 3) / 4;
    for (int i = 0; i < QEV_RSA_NUMBERS; ++i) {
        size_t loader_bytes = i == QEV_RSA_E ? 4 : (i == QEV_RSA_N || i == QEV_RSA_D) ? 4 * n_words : 4 * (n_words / 2);
        qev_build_key_record(qev_rsa_mpi(&ctx, i), loader_bytes, records[i]);
    }

    for (int f = 0; f < 3; ++f) {
        FILE* file = out[f].s.f;
        bool ok = true;
        for (int i = 0; i < QEV_RSA_NUMBERS && ok; ++i)
            ok = qev_write(file, FORMS[f].from_key[i] ? records[i] : random_record, RECORD);
        std::string tag = f == 2 ? short_text("@@@@RSA%04d@%s@@@@", key_bits, FORMS[f].part)
                                 : short_text("@@@@RSA%04d#E%04X@%s@@@@", key_bits, e, FORMS[f].part);
        uint8_t trailer[QEV_KEY_TRAILER];
        build_trailer(names[f], tag, trailer);
        if (!ok || !qev_write(file, trailer, sizeof trailer) || !flushed(file)) return write_error(names[f]);
    }

    FILE* txt = out[OUT_TXT].s.f;
    std::string tail = "FILE : " + names[OUT_TXT] + "\n";
    tail += short_text("\nTolvane RSA%04d[E=0x%X] key file\n", key_bits, e);
    tail +=
        short_text("\ncreated on %04d/%02d/%02d %02d:%02d:%02d\n", t.year, t.month, t.day, t.hour, t.minute, t.second);
    if (!qev_rsa_gen_txt(records, txt, key_bits, e) || !put_text(txt, tail) || !flushed(txt))
        return write_error(names[OUT_TXT]);

    qev_secret_bytes aes_key(QEV_AES_KEY_SIZE);
    rc = qev_drbg_fill(drbg, aes_key.data(), aes_key.size());
    if (rc != 0) return rc;
    if (!qev_write(out[OUT_AES].s.f, aes_key.data(), aes_key.size()) || !flushed(out[OUT_AES].s.f))
        return write_error(names[OUT_AES]);

    qev_secret_room<std::string> text(PEM_TEXT_ROOM);
    qev_secret_room<std::vector<uint8_t>> der(DER_ROOM);
    int bad_width = 0;
    if (!der_encode(&ctx, der.v, &bad_width)) {
        printf("qev log : Illegal Tolvnae RSA key file! nBlkSize=%d\n", bad_width);
        return QEV_RSAGEN_PEM;
    }
    text.v += RSA_BEGIN;
    if (!pem_body(der.v.data(), der.v.size(), text.v, "")) return QEV_RSAGEN_PEM;
    text.v += RSA_END;
    if (aes_section) {
        qev_secret_bytes section(96);
        memcpy(section.data(), aes_key.data(), aes_key.size());
        text.v += AES_BEGIN;
        if (!pem_body(section.data(), section.size(), text.v, "AES key ")) return QEV_RSAGEN_PEM;
        text.v += AES_END;
    }
    text.v += "-----BEGIN TOLVANE HELP INFO-----\n";
    text.v += short_text("Tolvane RSA%04d[E=0x%X]%skey file\n", key_bits, e, aes_section ? " and AES " : " ");
    text.v += "File : " + names[OUT_PEM] + "\n";
    text.v += short_text("Date : %04d/%02d/%02d %02d:%02d:%02d\n", t.year, t.month, t.day, t.hour, t.minute, t.second);
    text.v += "-----END TOLVANE HELP INFO-----\n";
    if (!put_text(out[OUT_PEM].s.f, text.v) || !flushed(out[OUT_PEM].s.f)) return write_error(names[OUT_PEM]);

    qev_output* set[OUTPUTS];
    for (int i = 0; i < OUTPUTS; ++i) set[i] = &out[i];
    if (!qev_output_commit(set, OUTPUTS)) {
        for (int i = 0; i < OUTPUTS; ++i)
            if (!out[i].committed) return made_up[i] && taken(names[i]) ? open_error(names[i]) : write_error(names[i]);
        return QEV_RSAGEN_WRITE;
    }
    return 0;
}
