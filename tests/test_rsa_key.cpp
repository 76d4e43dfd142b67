// The key loader, the private- and public-key steps, the PKCS#1 signature
// and the key checks, in-process on the shared keys and on files made from
// them.
#include "rsa_key.h"
#include "support.h"

#include <cstring>
#include <gtest/gtest.h>
#include <mbedtls/sha256.h>
#include <sstream>
#include <sys/stat.h>

using namespace qt;

namespace {

// The stride of one number in a binary key file: the number starts the record and its word count
// sits at offset 544. Records follow without gaps, so D, record 2, starts at 1104, and eight
// records end at byte 4416.
constexpr size_t RECORD = 552;

// The buffer is exactly as long as the value needs, so leading zero bytes vanish and two numbers
// compare by value even when their stored widths differ. 65537 gives "010001" and zero gives an
// empty string.
std::string mpi_hex(const mbedtls_mpi* x) {
    bytes b(mbedtls_mpi_size(x));
    mbedtls_mpi_write_binary(x, b.data(), b.size());
    return hex(b);
}

// The eight numbers of a context as hex, N first.
std::vector<std::string> numbers_of(qev_rsa_context& ctx) {
    std::vector<std::string> v;
    for (int i = 0; i < QEV_RSA_NUMBERS; ++i) v.push_back(mpi_hex(qev_rsa_mpi(&ctx, i)));
    return v;
}

// getline drops the line feed and keeps a last line that has none, so "a\nb" and "a\nb\n" both
// give two lines. A carriage return would stay in the line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// The end string also follows the last line, so a text without a final line feed needs it taken
// off afterwards.
std::string join_lines(const std::vector<std::string>& lines, const std::string& end = "\n") {
    std::string s;
    for (const std::string& l : lines) s += l + end;
    return s;
}

// A block below N: a zero byte, then pattern bytes.
bytes block_below_n(size_t k, uint32_t seed) {
    bytes b = pattern_bytes(k, seed);
    // Blocks are read most significant byte first. N has a nonzero byte in the top place, so a
    // zero there puts the block below N whatever the pattern holds, and both key steps accept it.
    b[0] = 0;
    return b;
}

}  // namespace

TEST(RsaLoader, EveryFormOfOneKeyGivesTheSameNumbers) {
    scratch s;
    qev_rsa_context full;
    rsa_init(&full, 0, 0);
    ASSERT_EQ(qev_vq_load_rsa_key_file(&full, test_key("rsa2048_a.ned").c_str()), 0);
    EXPECT_EQ(g_nRZ_RSA_keyFormat, 1);
    EXPECT_EQ(full.rsa.len, 256u);
    // Widths count 8-byte words: a 2048-bit N has 256 bytes, hence 32, the 128-byte primes and CRT
    // values have 16, and E still takes one whole word.
    const int binary_widths[8] = {32, 1, 32, 16, 16, 16, 16, 16};
    for (int i = 0; i < QEV_RSA_NUMBERS; ++i) EXPECT_EQ(full.width[i], binary_widths[i]) << QEV_RSA_NUMBER_NAMES[i];
    std::vector<std::string> expected = numbers_of(full);

    qev_rsa_context text;
    rsa_init(&text, 0, 0);
    ASSERT_EQ(qev_vq_load_rsa_key_file(&text, test_key("rsa2048_a.txt").c_str()), 0);
    EXPECT_EQ(g_nRZ_RSA_keyFormat, 0);
    EXPECT_EQ(numbers_of(text), expected);
    EXPECT_EQ(text.rsa.len, 256u);

    // Word counts of records 1 to 7 are ignored: only N's is used.
    bytes key = read_file(test_key("rsa2048_a.ned"));
    bytes odd = key;
    // Records 1 to 7 get the counts 101 to 107, none of which fits a 2048-bit key. Had the loader
    // used one of them, the number or its width would come out different.
    for (int r = 1; r < 8; ++r) put32(odd, r * RECORD + 544, 100 + r);
    write_file(s.path("odd.ned"), odd);
    // A key package: the user key's binary file, a signed keymax, an AES key.
    bytes package = key;
    bytes rest = pattern_bytes(2264 + 32, 7);
    package.insert(package.end(), rest.begin(), rest.end());
    // 4680 bytes of key file, 2264 of keymax and 32 of AES key make 6976, a size at which the
    // loader also takes the binary path and reads the numbers from the front.
    ASSERT_EQ(package.size(), 6976u);
    write_file(s.path("key.pkg"), package);
    for (const char* name : {"odd.ned", "key.pkg"}) {
        qev_rsa_context ctx;
        rsa_init(&ctx, 0, 0);
        ASSERT_EQ(qev_vq_load_rsa_key_file(&ctx, s.path(name).c_str()), 0) << name;
        EXPECT_EQ(g_nRZ_RSA_keyFormat, 1) << name;
        EXPECT_EQ(numbers_of(ctx), expected) << name;
        EXPECT_EQ(qev_rsa_key_check(&ctx, 0), 0) << name;
    }
}

TEST(RsaLoader, ThreeRecordFilesSignWithDAlone) {
    scratch s;
    bytes key = read_file(test_key("rsa2048_b.ned"));
    qev_rsa_context full;
    rsa_init(&full, 0, 0);
    ASSERT_EQ(qev_vq_load_rsa_key_file(&full, test_key("rsa2048_b.ned").c_str()), 0);
    bytes in = block_below_n(256, 3), expected(256);
    ASSERT_EQ(rsa_private(&full, in.data(), expected.data()), 0);

    // Three records end at byte 1656, so the two tails give files of 1920 and 1696 bytes. Both
    // sizes must load as a key of N, E and D, with the pattern bytes behind the records left out
    // of the numbers.
    for (size_t tail : {size_t{264}, size_t{40}}) {
        bytes three(key.begin(), key.begin() + 3 * RECORD);
        bytes t = pattern_bytes(tail, static_cast<uint32_t>(tail));
        three.insert(three.end(), t.begin(), t.end());
        write_file(s.path("three"), three);
        qev_rsa_context ctx;
        rsa_init(&ctx, 0, 0);
        ASSERT_EQ(qev_vq_load_rsa_key_file(&ctx, s.path("three").c_str()), 0) << three.size();
        EXPECT_EQ(g_nRZ_RSA_keyFormat, 1);
        EXPECT_EQ(mpi_hex(&ctx.rsa.N), mpi_hex(&full.rsa.N));
        EXPECT_EQ(mpi_hex(&ctx.rsa.E), "010001");
        EXPECT_EQ(mpi_hex(&ctx.rsa.D), mpi_hex(&full.rsa.D));
        // The five missing numbers are zero with width 0. A text line without digits differs from
        // this: its number is also zero but has width 1.
        for (int i = QEV_RSA_P; i <= QEV_RSA_QP; ++i) {
            EXPECT_EQ(mbedtls_mpi_cmp_int(qev_rsa_mpi(&ctx, i), 0), 0);
            EXPECT_EQ(ctx.width[i], 0);
        }
        bytes out(256);
        ASSERT_EQ(rsa_private(&ctx, in.data(), out.data()), 0);
        EXPECT_EQ(out, expected);
        EXPECT_EQ(qev_rsa_key_check(&ctx, 0), 0);

        // Any context initialisation sends the next private step through
        // the CRT path, which a key without P and Q cannot take.
        qev_rsa_context other;
        // The path flag is one global for the whole process, not a field of the context, so
        // setting up an unrelated context changes how ctx behaves.
        rsa_init(&other, 0, 0);
        EXPECT_EQ(g_nRZ_RSA_keyFormat, 0);
        EXPECT_EQ(rsa_private(&ctx, in.data(), out.data()), -17156);
        // The buffer still holds the block of the successful call above, so equality here shows
        // that the failed call wrote nothing.
        EXPECT_EQ(out, expected) << "the output is written only on success";
    }
}

TEST(RsaLoader, FlagDecidesThePathOfTheNextPrivateStep) {
    // A full key file whose D is wrong: D alone gives a wrong block, the CRT
    // values a right one, so the result shows which path ran.
    scratch s;
    bytes key = read_file(test_key("rsa2048_c.ned"));
    // Byte 5 of record 2 is byte 1109 of the file and lies inside D. One flipped bit spoils D
    // while N, E and the CRT values stay as they were.
    key[2 * RECORD + 5] ^= 0x40;
    write_file(s.path("bad_d.ned"), key);
    qev_rsa_context good;
    rsa_init(&good, 0, 0);
    // The text form of the same key clears the flag, so the reference block comes from the CRT
    // values and does not depend on the spoiled file.
    ASSERT_EQ(qev_vq_load_rsa_key_file(&good, test_key("rsa2048_c.txt").c_str()), 0);
    bytes in = block_below_n(256, 9), right(256);
    ASSERT_EQ(rsa_private(&good, in.data(), right.data()), 0);

    qev_rsa_context ctx;
    rsa_init(&ctx, 0, 0);
    ASSERT_EQ(qev_vq_load_rsa_key_file(&ctx, s.path("bad_d.ned").c_str()), 0);
    bytes out(256);
    ASSERT_EQ(rsa_private(&ctx, in.data(), out.data()), 0);
    EXPECT_NE(out, right);
    // This has to stay ahead of the next rsa_init. The flag is still 1 here, and once it is
    // cleared the private step uses the intact CRT values and gives the right block.
    EXPECT_EQ(qev_rsa_key_verify(&ctx), 897);

    qev_rsa_context other;
    rsa_init(&other, 0, 0);
    ASSERT_EQ(rsa_private(&ctx, in.data(), out.data()), 0);
    EXPECT_EQ(out, right);

    // A later load of a text key also leaves the flag cleared.
    g_nRZ_RSA_keyFormat = 1;
    ASSERT_EQ(qev_vq_load_rsa_key_file(&other, test_key("rsa2048_c.txt").c_str()), 0);
    EXPECT_EQ(g_nRZ_RSA_keyFormat, 0);
}

TEST(RsaLoader, WordCountsMustStayInsideTheBytesRead) {
    scratch s;
    bytes key = read_file(test_key("rsa2048_a.ned"));
    struct wc_case {
        size_t size;  // 4680 or 1920
        int record;
        uint32_t count;
        int result;
    };
    // Counts are 4-byte words. In a full file the CRT values get half of N's count, rounded down:
    // 277 gives 138 words or 552 bytes, so QP ends exactly at 3864 + 552 = 4416, while 278 gives
    // 139 and runs over. In a short file N may take 414 words, 1656 bytes, and D, starting at
    // 1104, may take 138.
    const wc_case cases[] = {
        {4680, 0, 0, -1},  {4680, 0, 278, -1},                      // QP would run past byte 4416
        {4680, 0, 277, 0}, {4680, 0, 256, 0},                       // an 8192-bit N still loads
        {1920, 0, 0, -1},  {1920, 2, 0, -1},   {1920, 2, 139, -1},  // D past byte 1656
        {1920, 2, 138, 0}, {1920, 0, 414, 0},  {1920, 0, 415, -1},
    };
    for (const wc_case& c : cases) {
        bytes file = key;
        // Removing records 3 to 7 takes out 5 * 552 = 2760 bytes and keeps the 264-byte tail,
        // which leaves 1920.
        if (c.size == 1920) file.erase(file.begin() + 3 * RECORD, file.begin() + 8 * RECORD);
        ASSERT_EQ(file.size(), c.size);
        put32(file, c.record * RECORD + 544, c.count);
        write_file(s.path("k"), file);
        qev_rsa_context ctx;
        rsa_init(&ctx, 0, 0);
        EXPECT_EQ(qev_vq_load_rsa_key_file(&ctx, s.path("k").c_str()), c.result)
            << c.size << " record " << c.record << " count " << c.count;
        // The flag is 1 even for refused files, so it tells which format was recognised and not
        // whether the load succeeded.
        EXPECT_EQ(g_nRZ_RSA_keyFormat, 1);
    }
}

TEST(RsaLoader, TextLines) {
    scratch s;
    std::vector<std::string> lines = lines_of(read_text(test_key("rsa2048_a.txt")));
    qev_rsa_context ref;
    rsa_init(&ref, 0, 0);
    ASSERT_EQ(qev_vq_load_rsa_key_file(&ref, test_key("rsa2048_a.txt").c_str()), 0);
    std::vector<std::string> expected = numbers_of(ref);

    auto load_text = [&](const std::string& text, qev_rsa_context& ctx) {
        write_text(s.path("k.txt"), text);
        rsa_init(&ctx, 0, 0);
        return qev_vq_load_rsa_key_file(&ctx, s.path("k.txt").c_str());
    };

    {  // CRLF line ends and lower-case digits read alike.
        std::vector<std::string> lower(lines.begin(), lines.begin() + 8);
        for (std::string& l : lower)
            for (size_t i = l.find('=') + 2; i < l.size(); ++i) l[i] = static_cast<char>(tolower(l[i]));
        qev_rsa_context ctx;
        ASSERT_EQ(load_text(join_lines(lower, "\r\n"), ctx), 0);
        EXPECT_EQ(numbers_of(ctx), expected);
        EXPECT_EQ(qev_rsa_key_check(&ctx, 0), 0);
    }
    {  // Only the digit run at the end counts; a line ending in a blank gives 0.
        std::vector<std::string> v(lines.begin(), lines.begin() + 8);
        v[0] = "modulus: 12 ZZ " + v[0].substr(4);
        v[3] += " ";
        qev_rsa_context ctx;
        ASSERT_EQ(load_text(join_lines(v), ctx), 0);
        EXPECT_EQ(mpi_hex(&ctx.rsa.N), expected[0]);
        EXPECT_EQ(mbedtls_mpi_cmp_int(&ctx.rsa.P, 0), 0);
        EXPECT_EQ(ctx.width[QEV_RSA_P], 1);
        EXPECT_EQ(ctx.width[QEV_RSA_N], 32);
    }
    {  // Three lines: -2 at P, the key length already set, the flag cleared.
        g_nRZ_RSA_keyFormat = 1;
        qev_rsa_context ctx;
        write_text(s.path("k.txt"), join_lines({lines[0], lines[1], lines[2]}));
        rsa_init(&ctx, 0, 0);
        g_nRZ_RSA_keyFormat = 1;
        EXPECT_EQ(qev_vq_load_rsa_key_file(&ctx, s.path("k.txt").c_str()), -2);
        EXPECT_EQ(ctx.rsa.len, 256u);
        EXPECT_EQ(g_nRZ_RSA_keyFormat, 0);
    }
    {  // 1247 characters with the line feed read; 1248 fail with -8.
        std::vector<std::string> v(lines.begin(), lines.begin() + 8);
        for (size_t len : {size_t{1247}, size_t{1248}}) {
            v[1] = "E = " + std::string(len - 1 - 4 - 8, '0') + "00010001";
            ASSERT_EQ(v[1].size() + 1, len);
            qev_rsa_context ctx;
            EXPECT_EQ(load_text(join_lines(v), ctx), len == 1247 ? 0 : -8) << len;
            if (len == 1247) {
                EXPECT_EQ(mpi_hex(&ctx.rsa.E), "010001");
            }
        }
        // Without a line feed at the end of the file, the count is the same.
        v.resize(8);
        v[7] = v[7].substr(0, 5) + std::string(1248 - v[7].size(), '0') + v[7].substr(5);
        std::string text = join_lines(v);
        text.pop_back();
        qev_rsa_context ctx;
        EXPECT_EQ(load_text(text, ctx), -8);
    }
    {  // Only the first lines are read: the text file of a 4096-bit key is
       // longer than the 16 KiB the loader reads of a text file.
        ASSERT_GT(file_size(test_key("rsa4096.txt")), 16384);
        qev_rsa_context big, bin;
        rsa_init(&big, 0, 0);
        ASSERT_EQ(qev_vq_load_rsa_key_file(&big, test_key("rsa4096.txt").c_str()), 0);
        rsa_init(&bin, 0, 0);
        ASSERT_EQ(qev_vq_load_rsa_key_file(&bin, test_key("rsa4096.ned").c_str()), 0);
        EXPECT_EQ(numbers_of(big), numbers_of(bin));
    }
    {  // A text file of a binary size is read as a binary file.
        std::string text = join_lines(lines);
        text.resize(4680, ' ');
        qev_rsa_context ctx;
        load_text(text, ctx);
        EXPECT_EQ(g_nRZ_RSA_keyFormat, 1);
        EXPECT_NE(mpi_hex(&ctx.rsa.N), expected[0]);
    }
}

TEST(RsaLoader, MissingPathOrFile) {
    qev_rsa_context ctx;
    rsa_init(&ctx, 0, 0);
    g_nRZ_RSA_keyFormat = 1;
    EXPECT_EQ(qev_vq_load_rsa_key_file(&ctx, nullptr), -1);
    EXPECT_EQ(g_nRZ_RSA_keyFormat, 1);
    EXPECT_EQ(qev_vq_load_rsa_key_file(&ctx, "/nonexistent/key.ned"), -1);
    EXPECT_EQ(g_nRZ_RSA_keyFormat, 0);
    // Neither a device nor a FIFO is read: no load blocks or runs without end.
    scratch s;
    ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0600), 0);
    for (const std::string& path : {std::string("/dev/zero"), s.path("fifo")})
        EXPECT_EQ(qev_vq_load_rsa_key_file(&ctx, path.c_str()), -1) << path;
}

TEST(RsaLoader, BinaryNumbersReadLeastSignificantByteFirst) {
    mbedtls_mpi x;
    mbedtls_mpi_init(&x);
    const uint8_t b[] = {0x00, 0x34, 0x12, 0x00, 0x00};
    ASSERT_EQ(mpi_read_binary_x(&x, b, sizeof b), 0);
    // Read from the last byte down, 00 34 12 00 00 is 0x123400, and the two zero bytes at the end
    // are its leading zeros. A length of 0 then replaces the old value with zero.
    EXPECT_EQ(mpi_hex(&x), "123400");
    ASSERT_EQ(mpi_read_binary_x(&x, b, 0), 0);
    EXPECT_EQ(mbedtls_mpi_cmp_int(&x, 0), 0);
    mbedtls_mpi_free(&x);
    // Widths round up to 8-byte words and are at least 1: 252 bytes are 31.5 words and give 32.
    EXPECT_EQ(qev_rsa_width_of_bytes(0), 1);
    EXPECT_EQ(qev_rsa_width_of_bytes(3), 1);
    EXPECT_EQ(qev_rsa_width_of_bytes(252), 32);
}

TEST(RsaPrivate, MatchesOpensslRawOnBothPaths) {
    scratch s;
    for (const char* key : {"rsa1024", "rsa2048_d", "rsa4096"}) {
        std::string pem = test_key(std::string(key) + ".pem");
        for (const char* form : {".ned", ".txt"}) {
            qev_rsa_context ctx;
            rsa_init(&ctx, 0, 0);
            ASSERT_EQ(qev_vq_load_rsa_key_file(&ctx, test_key(key + std::string(form)).c_str()), 0);
            const size_t k = ctx.rsa.len;
            bytes in = block_below_n(k, static_cast<uint32_t>(k));
            bytes expected = openssl_raw_private(pem, in);
            ASSERT_EQ(expected.size(), k);
            bytes block = in;  // in place
            ASSERT_EQ(rsa_private(&ctx, block.data(), block.data()), 0) << key << form;
            EXPECT_EQ(block, expected) << key << form;
            ASSERT_EQ(rsa_public(&ctx, block.data(), block.data()), 0);
            EXPECT_EQ(block, in);

            // Input not below N: -16512, the output untouched.
            bytes high(k, 0xFF), out(k, 0x5A);
            EXPECT_EQ(rsa_private(&ctx, high.data(), out.data()), -16512);
            EXPECT_EQ(rsa_public(&ctx, high.data(), out.data()), -16512);
            EXPECT_EQ(out, bytes(k, 0x5A));
        }
    }
}

TEST(RsaPkcs1Sign, OpensslVerifiesAndSignsAlike) {
    scratch s;
    bytes message = pattern_bytes(3000, 11);
    write_file(s.path("msg"), message);
    uint8_t digest[32];
    ASSERT_EQ(mbedtls_sha256_ret(message.data(), message.size(), digest, 0), 0);
    for (const char* key : {"rsa1024", "rsa2048_a", "rsa4096"}) {
        run_result theirs = sh(
            "openssl dgst -sha256 -sign " + quote(test_key(std::string(key) + ".pem")) + " -out theirs.sig msg", s.dir);
        ASSERT_EQ(theirs.status, 0);
        for (const char* form : {".ned", ".txt"}) {
            qev_rsa_context ctx;
            rsa_init(&ctx, 0, 0);
            ASSERT_EQ(qev_vq_load_rsa_key_file(&ctx, test_key(key + std::string(form)).c_str()), 0);
            bytes sig(ctx.rsa.len);
            ASSERT_EQ(rsa_pkcs1_sign(&ctx, digest, sig.data()), 0);
            // Verified under the public numbers of the key file itself.
            EXPECT_TRUE(openssl_verifies_key_file(test_key(std::string(key) + ".nex"), message, sig)) << key << form;
            EXPECT_EQ(sig, read_file(s.path("theirs.sig"))) << key << form;
        }
    }
}

TEST(RsaCheckedSteps, ResultsAreUndoneWithThePublicKey) {
    // A sound key passes; a D with one flipped bit (D alone, binary key) or
    // a DP with one flipped bit (CRT, text key) gives a result that E does
    // not undo. The flag stays as the load left it, chunk after chunk.
    scratch s;
    bytes ned = read_file(test_key("rsa2048_c.ned"));
    ned[2 * RECORD + 30] ^= 0x08;
    write_file(s.path("bad_d.ned"), ned);
    std::vector<std::string> text = lines_of(read_text(test_key("rsa2048_c.txt")));
    text.resize(8);
    text[5].back() = text[5].back() == '1' ? '3' : '1';
    write_text(s.path("bad_dp.txt"), join_lines(text));
    struct checked_case {
        std::string key;
        int flag;
        int result;
    };
    const checked_case cases[] = {
        {test_key("rsa2048_c.ned"), 1, 0},
        {test_key("rsa2048_c.txt"), 0, 0},
        {s.path("bad_d.ned"), 1, QEV_RSA_MISMATCH},
        {s.path("bad_dp.txt"), 0, QEV_RSA_MISMATCH},
    };
    uint8_t digest[32];
    ASSERT_EQ(mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>("qev"), 3, digest, 0), 0);
    for (const checked_case& c : cases) {
        qev_rsa_context ctx;
        rsa_init(&ctx, 0, 0);
        ASSERT_EQ(qev_vq_load_rsa_key_file(&ctx, c.key.c_str()), 0);
        for (uint32_t chunk = 0; chunk < 3; ++chunk) {
            bytes in = block_below_n(256, chunk + 1), out(256), plain(256);
            EXPECT_EQ(qev_rsa_private_checked(&ctx, in.data(), out.data()), c.result) << c.key << " " << chunk;
            EXPECT_EQ(g_nRZ_RSA_keyFormat, c.flag) << c.key;
            if (c.result == 0) {
                ASSERT_EQ(rsa_private(&ctx, in.data(), plain.data()), 0);
                EXPECT_EQ(out, plain);
            }
        }
        bytes sig(256);
        EXPECT_EQ(qev_rsa_sign_checked(&ctx, digest, sig.data()), c.result) << c.key;
        if (c.result == 0) {
            EXPECT_TRUE(openssl_verifies_key_file(test_key("rsa2048_c.nex"), bytes{'q', 'e', 'v'}, sig));
        }
    }
}

TEST(RsaKeyChecks, WidthsAndRoundTrip) {
    scratch s;
    std::vector<std::string> lines = lines_of(read_text(test_key("rsa2048_b.txt")));
    lines.resize(8);
    // Sixteen hex digits are 8 bytes, one width word. Put in front of the digits they leave the
    // value alone and raise the width by one, for N of this key from 32 to 33.
    const std::string zeros(16, '0');
    auto widen = [&](std::vector<std::string>& v, int i) { v[i].insert(v[i].find('=') + 2, zeros); };
    struct check_case {
        const char* what;
        int line;  // -1: unchanged
        bool widen;
        int verify, check;
    };
    // The verify step tests the widths of N, E and D and then a round trip, so a wider P passes it
    // with 0. The full check has a code of its own for each of the eight widths. A wrong DP has
    // the right width and fails in the round trip, with 897 from both.
    const check_case cases[] = {
        {"sound", -1, false, 0, 0},       {"N wider", 0, true, 864, 928}, {"E wider", 1, true, 871, 932},
        {"D wider", 2, true, 875, 936},   {"P wider", 3, true, 0, 948},   {"Q wider", 4, true, 0, 952},
        {"DP wider", 5, true, 0, 956},    {"DQ wider", 6, true, 0, 960},  {"QP wider", 7, true, 0, 964},
        {"DP wrong", 5, false, 897, 897},
    };
    for (const check_case& c : cases) {
        std::vector<std::string> v = lines;
        if (c.line >= 0 && c.widen) widen(v, c.line);
        // A last digit 1 becomes 3 and any other becomes 1, so the digit is certain to change and
        // the line keeps its length and width.
        if (c.line >= 0 && !c.widen) v[c.line].back() = v[c.line].back() == '1' ? '3' : '1';
        write_text(s.path("k.txt"), join_lines(v));
        qev_rsa_context ctx;
        rsa_init(&ctx, 0, 0);
        ASSERT_EQ(qev_vq_load_rsa_key_file(&ctx, s.path("k.txt").c_str()), 0);
        EXPECT_EQ(qev_rsa_key_verify(&ctx), c.verify) << c.what;
        EXPECT_EQ(qev_rsa_key_check(&ctx, 0), c.check) << c.what;
    }
    EXPECT_EQ(qev_rsa_key_verify(nullptr), 864);
    EXPECT_EQ(qev_rsa_key_check(nullptr, 0), 911);
}

TEST(RsaKeyChecks, KeyLengthsOutsideTheBlocks) {
    // Real keys of 1000 bits (125 bytes, no multiple of 8) and 1536 bits
    // (192 bytes: widths fit, chunks would cross the 512-byte blocks).
    scratch s;
    for (int bits : {1000, 1536}) {
        // w is the number of hex digits of N and D, and h that of the primes and CRT values: 1000
        // bits give 250 and 125. The %0*X format pads to that length, so a value with leading
        // zeros still gets the full width.
        std::string py = std::string(python3_path()) +
                         " -c 'import sys\n"
                         "from cryptography.hazmat.primitives.asymmetric import rsa\n"
                         "b = int(sys.argv[1]); k = rsa.generate_private_key(65537, b); p = k.private_numbers()\n"
                         "w = (b + 3) // 4; h = w // 2\n"
                         "v = [(\"N\", p.public_numbers.n, w), (\"E\", 65537, 8), (\"D\", p.d, w), (\"P\", p.p, h),\n"
                         "     (\"Q\", p.q, h), (\"DP\", p.dmp1, h), (\"DQ\", p.dmq1, h), (\"QP\", p.iqmp, h)]\n"
                         "open(\"k.txt\", \"w\").write(\"\".join(\"%s = %0*X\\n\" % (n, d, x) for n, x, d in v))' " +
                         std::to_string(bits);
        run_result r = sh(py, s.dir);
        ASSERT_EQ(r.status, 0) << r.out;
        qev_rsa_context ctx;
        rsa_init(&ctx, 0, 0);
        ASSERT_EQ(qev_vq_load_rsa_key_file(&ctx, s.path("k.txt").c_str()), 0);
        ASSERT_EQ(ctx.rsa.len, static_cast<size_t>((bits + 7) / 8));
        EXPECT_EQ(qev_rsa_key_verify(&ctx), 864) << bits;
        EXPECT_EQ(qev_rsa_key_check(&ctx, 0), 928) << bits;
        // The private step itself works at any length.
        bytes in = block_below_n(ctx.rsa.len, 5), out(ctx.rsa.len), back(ctx.rsa.len);
        ASSERT_EQ(rsa_private(&ctx, in.data(), out.data()), 0);
        ASSERT_EQ(rsa_public(&ctx, out.data(), back.data()), 0);
        EXPECT_EQ(back, in);
    }
}
