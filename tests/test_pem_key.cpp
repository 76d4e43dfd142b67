// The PEM-style key reader in-process, and rsacheck as the built tool.
#include "pem_key.h"
#include "support.h"

#include <gtest/gtest.h>
#include <sstream>

using namespace qt;

namespace {

// The test's own base64 (RFC 4648), so that the reader's decoder is not
// checked against itself.
std::string base64(const bytes& b) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < b.size(); i += 3) {
        uint32_t v = static_cast<uint32_t>(b[i]) << 16;
        if (i + 1 < b.size()) v |= static_cast<uint32_t>(b[i + 1]) << 8;
        if (i + 2 < b.size()) v |= b[i + 2];
        out += a[v >> 18 & 63];
        out += a[v >> 12 & 63];
        out += i + 1 < b.size() ? a[v >> 6 & 63] : '=';
        out += i + 2 < b.size() ? a[v & 63] : '=';
    }
    return out;
}

std::string section(const std::string& label, const std::string& text) {
    std::string s = "-----BEGIN " + label + "-----\n";
    for (size_t i = 0; i < text.size(); i += 64) s += text.substr(i, 64) + "\n";
    return s + "-----END " + label + "-----\n";
}

// A SEQUENCE with the 16-bit length form, version 0 and the given integers.
bytes der_of(const std::vector<bytes>& integers) {
    bytes d = {0x30, 0x82, 0, 0, 0x02, 0x01, 0x00};
    for (const bytes& i : integers) d.insert(d.end(), i.begin(), i.end());
    d[2] = static_cast<uint8_t>((d.size() - 4) >> 8);
    d[3] = static_cast<uint8_t>(d.size() - 4);
    return d;
}

bytes integer(const bytes& header, const bytes& content) {
    bytes i = header;
    i.insert(i.end(), content.begin(), content.end());
    return i;
}

// n content bytes: `zeros` leading zero bytes, then pattern bytes with the
// top bit of the first set or clear.
bytes content(size_t n, size_t zeros, bool top) {
    bytes c = pattern_bytes(n, static_cast<uint32_t>(n + zeros));
    for (size_t i = 0; i < zeros; ++i) c[i] = 0;
    if (zeros < n) c[zeros] = top ? (c[zeros] | 0x80) : ((c[zeros] & 0x7F) | 0x01);
    return c;
}

std::string mpi_hex(const mbedtls_mpi* x) {
    bytes b(mbedtls_mpi_size(x));
    mbedtls_mpi_write_binary(x, b.data(), b.size());
    return hex(b);
}

std::string stripped_hex(const bytes& b) {
    size_t i = 0;
    while (i < b.size() && b[i] == 0) ++i;
    return hex(bytes(b.begin() + i, b.end()));
}

int load_pem_text(const scratch& s, const std::string& text, qev_rsa_context& ctx) {
    write_text(s.path("k.pem"), text);
    return qev_q3_load_pem_key(&ctx, s.path("k.pem").c_str());
}

}  // namespace

TEST(PemReader, EveryIntegerFormRsagenWrites) {
    scratch s;
    struct form {
        bytes header;
        bytes content;
        int width;
    };
    // Widths count the bytes behind the leading zero bytes.
    const std::vector<std::vector<form>> files = {
        {
            {{0x02, 0x81, 0x81, 0x00}, content(128, 0, true), 16},
            {{0x02, 0x03}, {0x01, 0x00, 0x01}, 1},
            {{0x02, 0x81, 0x80}, content(128, 9, false), 15},
            {{0x02, 0x40}, content(64, 0, false), 8},
            {{0x02, 0x41, 0x00}, content(64, 0, true), 8},
            {{0x02, 0x82, 0x01, 0x00}, content(256, 2, false), 32},
            {{0x02, 0x82, 0x01, 0x01, 0x00}, content(256, 0, true), 32},
            {{0x02, 0x82, 0x02, 0x00}, content(512, 1, false), 64},
        },
        {
            {{0x02, 0x82, 0x02, 0x01, 0x00}, content(512, 0, true), 64},
            {{0x02, 0x03}, {0x00, 0x00, 0x03}, 1},
        },
    };
    for (const std::vector<form>& f : files) {
        std::vector<bytes> ints;
        for (const form& i : f) ints.push_back(integer(i.header, i.content));
        qev_rsa_context ctx;
        ASSERT_EQ(load_pem_text(s, section("RSA PRIVATE KEY", base64(der_of(ints))), ctx), 0);
        EXPECT_EQ(g_nRZ_RSA_keyFormat, 0);
        for (size_t i = 0; i < 8; ++i) {
            if (i >= f.size()) {
                EXPECT_EQ(ctx.width[i], 0);
                continue;
            }
            EXPECT_EQ(mpi_hex(qev_rsa_mpi(&ctx, static_cast<int>(i))), stripped_hex(f[i].content)) << i;
            EXPECT_EQ(ctx.width[i], f[i].width) << i;
        }
        EXPECT_EQ(ctx.rsa.len, f[0].content.size());
    }
}

TEST(PemReader, RefusesWhatRsagenDoesNotWrite) {
    scratch s;
    const bytes e = integer({0x02, 0x03}, {0x01, 0x00, 0x01});
    const bytes n = integer({0x02, 0x81, 0x81, 0x00}, content(128, 0, true));
    bytes cut = der_of({n, e});
    cut.resize(cut.size() - 10);  // the SEQUENCE length stays, the bytes end early
    bytes short_n = der_of({integer({0x02, 0x81, 0x80}, content(100, 0, false))});
    struct refusal {
        const char* what;
        std::string text;
    };
    const std::vector<refusal> cases = {
        {"an unlisted length form",
         section("RSA PRIVATE KEY", base64(der_of({n, integer({0x02, 0x05}, content(5, 0, false))})))},
        {"82 HH with a third byte of 02",
         section("RSA PRIVATE KEY", base64(der_of({integer({0x02, 0x82, 0x01, 0x02}, content(256, 0, false))})))},
        {"82 00",
         section("RSA PRIVATE KEY", base64(der_of({integer({0x02, 0x82, 0x00, 0x00}, content(128, 0, false))})))},
        {"82 03: 1024 bytes past the data",
         section("RSA PRIVATE KEY", base64(der_of({integer({0x02, 0x82, 0x03, 0x00}, content(600, 0, false))})))},
        {"an integer past the decoded data", section("RSA PRIVATE KEY", base64(cut))},
        {"128 bytes announced, 100 there", section("RSA PRIVATE KEY", base64(short_n))},
        {"a ninth integer", section("RSA PRIVATE KEY", base64(der_of(std::vector<bytes>(9, e))))},
        {"a tag that is no INTEGER",
         section("RSA PRIVATE KEY", base64(der_of({n, integer({0x04, 0x03}, {0x01, 0x00, 0x01})})))},
        {"a first tag that is no INTEGER",
         section("RSA PRIVATE KEY", base64(der_of({integer({0x30, 0x81, 0x81, 0x00}, content(128, 0, true)), e})))},
        {"an RSA text beyond 16 KiB", section("RSA PRIVATE KEY", base64(der_of({n, e})) + std::string(16384, 'A'))},
        {"an AES text beyond 16 KiB",
         section("RSA PRIVATE KEY", base64(der_of({n, e}))) + section("AES KEY", std::string(16384, 'A'))},
        {"no boundary line", base64(der_of({n, e})) + "\n"},
        {"a boundary line with a blank behind", "-----BEGIN RSA PRIVATE KEY----- \n" + base64(der_of({n, e})) + "\n"},
    };
    for (const refusal& c : cases) {
        qev_rsa_context ctx;
        EXPECT_EQ(load_pem_text(s, c.text, ctx), -1) << c.what;
    }
    qev_rsa_context ctx;
    EXPECT_EQ(qev_q3_load_pem_key(&ctx, s.path("missing.pem").c_str()), -1);
    EXPECT_EQ(qev_q3_load_pem_key(&ctx, "/dev/zero"), -1);
    EXPECT_EQ(qev_q3_load_pem_key(&ctx, nullptr), -1);
    EXPECT_EQ(qev_q3_load_pem_key(nullptr, s.path("k.pem").c_str()), -1);
}

TEST(PemReader, GeneratedFileWithCrlfOrOneLongLine) {
    scratch s;
    qev_rsa_context ref;
    rsa_init(&ref, 0, 0);
    ASSERT_EQ(qev_vq_load_rsa_key_file(&ref, test_key("rsa2048_b.ned").c_str()), 0);
    ASSERT_EQ(g_nRZ_RSA_keyFormat, 1);

    std::string pem = read_text(test_key("rsa2048_b.pem"));
    std::string crlf, one_line;
    std::istringstream in(pem);
    for (std::string l; std::getline(in, l);) {
        crlf += l + "\r\n";
        bool boundary = l.rfind("-----", 0) == 0;
        one_line += boundary ? "\n" + l + "\n" : l;
    }
    for (const std::string& text : {pem, crlf, one_line}) {
        qev_rsa_context ctx;
        ASSERT_EQ(load_pem_text(s, text, ctx), 0);
        // The reader initialises the context itself: the key takes the CRT path.
        EXPECT_EQ(g_nRZ_RSA_keyFormat, 0);
        for (int i = 0; i < QEV_RSA_NUMBERS; ++i)
            EXPECT_EQ(mpi_hex(qev_rsa_mpi(&ctx, i)), mpi_hex(qev_rsa_mpi(&ref, i))) << QEV_RSA_NUMBER_NAMES[i];
        EXPECT_EQ(ctx.width[QEV_RSA_N], 32);
        EXPECT_EQ(ctx.width[QEV_RSA_E], 1);
        EXPECT_EQ(ctx.rsa.len, 256u);
        EXPECT_EQ(qev_rsa_key_check(&ctx, 0), 0);
    }

    // The file is read within 16 KiB: lines outside the sections fill it up
    // to the last byte that passes, and one more fails.
    for (size_t size : {size_t{16384}, size_t{16385}}) {
        std::string padded = pem;
        while (padded.size() + 65 <= size) padded += std::string(64, '#') + "\n";
        padded += std::string(size - padded.size() - 1, '#') + "\n";
        ASSERT_EQ(padded.size(), size);
        qev_rsa_context ctx;
        EXPECT_EQ(load_pem_text(s, padded, ctx), size == 16384 ? 0 : -1) << size;
    }

    // Only an AES section: the load succeeds without numbers, the check fails on E.
    qev_rsa_context ctx;
    ASSERT_EQ(load_pem_text(s, section("AES KEY", base64(bytes(96, 7))), ctx), 0);
    EXPECT_EQ(ctx.rsa.len, 0u);
    EXPECT_EQ(qev_rsa_key_verify(&ctx), 871);
}

TEST(Rsacheck, VerdictsOnTheFilesOfOneRun) {
    scratch s;
    auto verify_text = [](const std::string& path) { return "qev log : verify key [" + path + "] ..."; };
    struct check_case {
        std::vector<std::string> args;
        std::string out;
        int code;
    };
    const std::string ned = test_key("rsa2048_c.ned"), nex = test_key("rsa2048_c.nex"), nxd = test_key("rsa2048_c.nxd"),
                      txt = test_key("rsa2048_c.txt"), pem = test_key("rsa2048_c.pem");
    write_text(s.path("three_lines.txt"), "N = 0D\nE = 03\nD = 07\n");
    write_text(s.path("aes_only.pem"), section("AES KEY", base64(bytes(96, 1))));
    const check_case cases[] = {
        {{"--rsakey", ned}, verify_text(ned) + " pass!\n", 0},
        {{"--rsakey", txt}, verify_text(txt) + " pass!\n", 0},
        {{"--pemkey", pem}, verify_text(pem) + " pass!\n", 0},
        {{"--rsakey", test_key("rsa1024.ned")}, verify_text(test_key("rsa1024.ned")) + " pass!\n", 0},
        {{"--pemkey", test_key("rsa4096.pem")}, verify_text(test_key("rsa4096.pem")) + " pass!\n", 0},
        {{"--rsakey", nex}, verify_text(nex) + " fail!\n", 897},
        {{"--rsakey", nxd}, verify_text(nxd) + " fail!\n", 897},
        // With both, the PEM-style key's verdict is the result.
        {{"--rsakey", nex, "--pemkey", pem}, verify_text(nex) + " fail!\n" + verify_text(pem) + " pass!\n", 0},
        {{"--rsakey", ned, "--pemkey", "aes_only.pem"},
         verify_text(ned) + " pass!\n" + verify_text("aes_only.pem") + " fail!\n",
         871},
        {{}, "", 11112},
        {{"--rsakey", "nope.ned"}, verify_text("nope.ned") + "qev log : load file fail!\n", -1},
        {{"--rsakey", "three_lines.txt"}, verify_text("three_lines.txt") + "qev log : load file fail!\n", -2},
        {{"--rsakey", ned, "--pemkey", "nope.pem"},
         verify_text(ned) + " pass!\n" + verify_text("nope.pem") + "load file fail!\n",
         -1},
    };
    for (const check_case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--rsacheck");
        run_result r = tool(args, s.dir);
        EXPECT_EQ(r.status, c.code & 0xFF) << r.out;
        EXPECT_EQ(r.out, c.out + (c.code ? fail_line("rsacheck", c.code) : ""));
    }
}
