// File primitives, checked in-process and against sha256sum and openssl.
#include "file_ops.h"
#include "file_util.h"
#include "support.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qt;

namespace {

// SHA-256 of zero bytes, written out so that the empty case is also checked without an outside
// tool.
const char EMPTY_SHA256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A stream over a fresh file holding `data`, open for update.
struct file_fixture {
    // Members are built in this order and destroyed in reverse: path needs s to exist already, and
    // f goes away before the scratch directory does.
    scratch s;
    std::string path;
    qev_stream f;
    explicit file_fixture(const bytes& data, const char* name = "f.bin") : path(s.path(name)) {
        // The file has to be written first, because mode "rb+" opens an existing file and does not
        // create one.
        write_file(path, data);
        f = qev_open(path.c_str(), "rb+");
    }
};

// Reads the whole file through the open stream and then puts the position back, so a test can look
// at the contents between two steps that depend on where the stream stands. A short read shrinks
// the result, which makes the caller's comparison fail.
bytes stream_bytes(FILE* f) {
    fflush(f);
    long pos = ftell(f);
    fseek(f, 0, SEEK_END);
    bytes b(static_cast<size_t>(ftell(f)));
    fseek(f, 0, SEEK_SET);
    size_t got = fread(b.data(), 1, b.size(), f);
    b.resize(got);
    fseek(f, pos, SEEK_SET);
    return b;
}

}  // namespace

TEST(FileSha2, WholeFilesAgreeWithSha256sum) {
    scratch s;
    // Empty, one piece, several 64 KiB pieces with a partial last one.
    for (size_t n : {size_t{0}, size_t{48}, size_t{200000}}) {
        // The three sizes are multiples of 16, as the digest functions require. 200000 bytes are
        // three full pieces of 65536 and a last one of 3392.
        std::string p = s.path("f" + std::to_string(n));
        write_file(p, pattern_bytes(n, static_cast<uint32_t>(n)));
        uint8_t d[32];
        ASSERT_EQ(qev_file_sha2_pmb(p.c_str(), d), 0) << n;
        EXPECT_EQ(hex(d, 32), sha256sum(p)) << n;
    }
    uint8_t d[32];
    ASSERT_EQ(qev_file_sha2_pmb(s.path("f0").c_str(), d), 0);
    EXPECT_EQ(hex(d, 32), EMPTY_SHA256);
}

TEST(FileSha2, RefusalsLeaveDigestUntouched) {
    scratch s;
    write_file(s.path("odd"), pattern_bytes(17));
    uint8_t d[32];
    // The fill pattern reveals a digest written by a refused call; the loops below look for a
    // changed byte after each group of refusals.
    memset(d, 0xAA, sizeof d);
    // 17 bytes are not a multiple of 16, which is a different failure from a missing file or a
    // null argument.
    EXPECT_EQ(qev_file_sha2_pmb(s.path("odd").c_str(), d), 5891);
    EXPECT_EQ(qev_file_sha2_pmb(s.path("missing").c_str(), d), 1039);
    EXPECT_EQ(qev_file_sha2_pmb(nullptr, d), 1039);
    EXPECT_EQ(qev_file_sha2_pmb(s.path("odd").c_str(), nullptr), 1039);
    EXPECT_EQ(qev_file_sha2(nullptr, d, 0), 5871);
    for (uint8_t b : d) ASSERT_EQ(b, 0xAA);

    file_fixture fx(pattern_bytes(64));
    EXPECT_EQ(qev_file_sha2(fx.f.f, nullptr, 16), 5871);
    // A length beyond the end fails without a digest.
    EXPECT_EQ(qev_file_sha2(fx.f.f, d, 80), 5891);
    // 20 lies within the 64 bytes but is no multiple of 16, whereas 80 above is a multiple that
    // runs past the end.
    EXPECT_EQ(qev_file_sha2(fx.f.f, d, 20), 5891);
    for (uint8_t b : d) ASSERT_EQ(b, 0xAA);
}

TEST(FileSha2, StretchInMiddleKeepsPosition) {
    bytes data = pattern_bytes(200);
    file_fixture fx(data);
    ASSERT_EQ(fseek(fx.f.f, 32, SEEK_SET), 0);
    uint8_t d[32];
    ASSERT_EQ(qev_file_sha2(fx.f.f, d, 48), 0);
    // The digest covers bytes 32 to 79, yet the stream must stand at 32 again and not at 80.
    EXPECT_EQ(ftell(fx.f.f), 32);
    write_file(fx.s.path("mid"), bytes(data.begin() + 32, data.begin() + 80));
    EXPECT_EQ(hex(d, 32), sha256sum(fx.s.path("mid")));

    // Length 0 at the end: the digest of no bytes.
    ASSERT_EQ(fseek(fx.f.f, 0, SEEK_END), 0);
    ASSERT_EQ(qev_file_sha2(fx.f.f, d, 0), 0);
    EXPECT_EQ(hex(d, 32), EMPTY_SHA256);
}

TEST(FileAes, InPlaceEqualsOneOpensslCbcPass) {
    // Of the 4196 bytes, 50 lie before the encrypted stretch and 50 behind it, so a write outside
    // the stretch shows up in the comparison.
    bytes data = pattern_bytes(4096 + 100, 7);
    file_fixture fx(data);
    // The first 32 bytes are the AES-256 key and the last 16 the initial vector, as the openssl
    // call below splits them.
    uint8_t key_iv[48];
    bytes kiv = pattern_bytes(48, 99);
    memcpy(key_iv, kiv.data(), 48);
    ASSERT_EQ(fseek(fx.f.f, 50, SEEK_SET), 0);
    ASSERT_EQ(qev_file_aes(fx.f.f, 4096, key_iv, 1), 0);
    EXPECT_EQ(ftell(fx.f.f), 50);
    // CBC carries a chaining value from block to block, but the caller's buffer must keep the
    // original vector, because the decryption below uses it again.
    EXPECT_EQ(0, memcmp(key_iv, kiv.data(), 48));

    write_file(fx.s.path("plain"), bytes(data.begin() + 50, data.begin() + 50 + 4096));
    // Without -nopad openssl would add a whole padding block and give 4112 bytes instead of 4096.
    run_result r = sh("openssl enc -aes-256-cbc -nopad -K " + hex(kiv.data(), 32) + " -iv " + hex(kiv.data() + 32, 16) +
                      " -in plain -out cipher",
                      fx.s.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    bytes now = stream_bytes(fx.f.f);
    bytes expected = data;
    bytes cipher = read_file(fx.s.path("cipher"));
    ASSERT_EQ(cipher.size(), 4096u);
    std::copy(cipher.begin(), cipher.end(), expected.begin() + 50);
    EXPECT_EQ(now, expected);

    // No seek is needed here: both the encryption and stream_bytes left the stream at 50.
    ASSERT_EQ(qev_file_aes(fx.f.f, 4096, key_iv, 0), 0);
    EXPECT_EQ(stream_bytes(fx.f.f), data);
}

TEST(FileAes, RefusalsChangeNothing) {
    bytes data = pattern_bytes(64);
    file_fixture fx(data);
    uint8_t key_iv[48] = {};
    // A length of 0 succeeds and does nothing. The next two share a code for different reasons: 20
    // is no whole number of blocks, and 80 exceeds the 64 bytes present.
    EXPECT_EQ(qev_file_aes(fx.f.f, 0, key_iv, 1), 0);
    EXPECT_EQ(qev_file_aes(fx.f.f, 20, key_iv, 1), 1200);
    EXPECT_EQ(qev_file_aes(fx.f.f, 80, key_iv, 1), 1200);
    EXPECT_EQ(qev_file_aes(nullptr, 16, key_iv, 1), 1180);
    EXPECT_EQ(qev_file_aes(fx.f.f, 16, nullptr, 1), 1180);
    EXPECT_EQ(stream_bytes(fx.f.f), data);
}

TEST(FileCopy, CountsAndShortSources) {
    bytes data = pattern_bytes(3000);
    file_fixture src(data, "src");
    qev_stream dst = qev_open(src.s.path("dst").c_str(), "wb+");
    // Unlike the AES step, a copy of 0 bytes is refused, with the same code as a null stream.
    EXPECT_EQ(qev_file_copy(src.f.f, dst.f, 0), 1283);
    EXPECT_EQ(qev_file_copy(nullptr, dst.f, 1), 1283);
    EXPECT_EQ(qev_file_copy(src.f.f, nullptr, 1), 1283);
    // Two copies concatenate: 1025 bytes (two pieces), then 100.
    ASSERT_EQ(qev_file_copy(src.f.f, dst.f, 1025), 0);
    EXPECT_EQ(ftell(src.f.f), 1025);
    ASSERT_EQ(qev_file_copy(src.f.f, dst.f, 100), 0);
    EXPECT_EQ(stream_bytes(dst.f), bytes(data.begin(), data.begin() + 1125));
    // One byte more than remains: nothing copied, source at its end.
    EXPECT_EQ(qev_file_copy(src.f.f, dst.f, 3000 - 1125 + 1), 1291);
    EXPECT_EQ(ftell(src.f.f), 3000);
    EXPECT_EQ(stream_bytes(dst.f).size(), 1125u);
}

TEST(FileAppend, AppendsAndRefuses) {
    scratch s;
    write_file(s.path("a"), pattern_bytes(1500, 1));
    write_file(s.path("b"), pattern_bytes(10, 2));
    write_file(s.path("empty"), {});
    // The first name is the source and the second the file that grows.
    ASSERT_EQ(qev_file_append(s.path("a").c_str(), s.path("b").c_str()), 0);
    bytes expected = pattern_bytes(10, 2);
    bytes a = pattern_bytes(1500, 1);
    expected.insert(expected.end(), a.begin(), a.end());
    EXPECT_EQ(read_file(s.path("b")), expected);

    // An empty source ends in the code qev_file_copy returns for a count of 0, and the destination
    // keeps its contents.
    EXPECT_EQ(qev_file_append(s.path("empty").c_str(), s.path("b").c_str()), 1283);
    EXPECT_EQ(read_file(s.path("b")), expected);
    EXPECT_EQ(qev_file_append(s.path("missing").c_str(), s.path("b").c_str()), 1337);
    EXPECT_EQ(qev_file_append(s.path("a").c_str(), s.path("missing").c_str()), 1337);
    // Appending a file to itself is refused, since the source would grow while it is being read.
    EXPECT_EQ(qev_file_append(s.path("a").c_str(), s.path("a").c_str()), 1337);
    EXPECT_EQ(read_file(s.path("a")), a);
    // A destination that cannot take the bytes fails.
    EXPECT_NE(qev_file_append(s.path("a").c_str(), "/dev/full"), 0);
}

TEST(FilePad, WritesCountFillBytesAtTheEnd) {
    bytes data = pattern_bytes(5);
    file_fixture fx(data);
    EXPECT_EQ(qev_file_pad(fx.f.f, 0, 0x5A), 0);
    EXPECT_EQ(stream_bytes(fx.f.f), data);
    // Rewinding first shows that the padding goes to the end by itself; written at the current
    // position it would overwrite the 5 data bytes.
    ASSERT_EQ(fseek(fx.f.f, 0, SEEK_SET), 0);
    ASSERT_EQ(qev_file_pad(fx.f.f, 2500, 0x5A), 0);
    EXPECT_EQ(ftell(fx.f.f), 2505);
    bytes expected = data;
    expected.resize(2505, 0x5A);
    EXPECT_EQ(stream_bytes(fx.f.f), expected);
    EXPECT_EQ(qev_file_pad(nullptr, 1, 0), 1374);
}

TEST(FileBoom, GrowsToSize) {
    scratch s;
    std::string p = s.path("f");
    write_file(p, pattern_bytes(100));
    EXPECT_EQ(qev_file_boom(p.c_str(), 100, 0), 0);
    EXPECT_EQ(file_size(p), 100);
    ASSERT_EQ(qev_file_boom(p.c_str(), 3000, 0xEE), 0);
    bytes expected = pattern_bytes(100);
    expected.resize(3000, 0xEE);
    EXPECT_EQ(read_file(p), expected);
    EXPECT_EQ(qev_file_boom(p.c_str(), 2999, 0), 1455);
    EXPECT_EQ(qev_file_boom(nullptr, 1, 0), 1429);
    EXPECT_EQ(qev_file_boom(s.path("missing").c_str(), 1, 0), 1438);
    EXPECT_EQ(qev_file_boom(s.dir.c_str(), 1, 0), 1443);
    // Only regular files open: a device is refused at the open.
    EXPECT_EQ(qev_file_boom("/dev/full", 4096, 0), 1443);
}

TEST(FileDuplicate, CopiesAndRefuses) {
    scratch s;
    write_file(s.path("empty"), {});
    int64_t size = -5;
    ASSERT_EQ(qev_file_duplicate(s.path("empty").c_str(), s.path("copy0").c_str(), &size), 0);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(file_size(s.path("copy0")), 0);

    bytes data = pattern_bytes(5000);
    write_file(s.path("src"), data);
    ASSERT_EQ(qev_file_duplicate(s.path("src").c_str(), s.path("copy").c_str(), &size), 0);
    EXPECT_EQ(size, 5000);
    EXPECT_EQ(read_file(s.path("copy")), data);

    EXPECT_EQ(qev_file_duplicate(nullptr, s.path("x").c_str(), nullptr), 5934);
    EXPECT_EQ(qev_file_duplicate(s.path("missing").c_str(), s.path("x").c_str(), nullptr), 5934);
    EXPECT_EQ(qev_file_duplicate(s.path("src").c_str(), nullptr, nullptr), 5934);
    EXPECT_EQ(qev_file_duplicate(s.path("src").c_str(), s.path("no/dir/x").c_str(), nullptr), 5951);
    EXPECT_EQ(qev_file_duplicate(s.path("src").c_str(), "/dev/full", nullptr), 5951);
    // Sources that are no regular files are refused before a read: nothing
    // blocks on a FIFO or copies a device without end.
    ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0600), 0);
    for (const std::string& source : {s.path("fifo"), std::string("/dev/zero")}) {
        EXPECT_EQ(call_with_timeout(20, [&] { return qev_file_duplicate(source.c_str(), s.path("x").c_str(), nullptr); }),
                  5951)
            << source;
        EXPECT_FALSE(exists(s.path("x")));
    }
    // Onto itself, also through a second name: refused, the file intact.
    ASSERT_EQ(link(s.path("src").c_str(), s.path("hard").c_str()), 0);
    EXPECT_EQ(qev_file_duplicate(s.path("src").c_str(), s.path("hard").c_str(), nullptr), 5951);
    EXPECT_EQ(read_file(s.path("src")), data);
}

TEST(FileLimits, FilesOfTwoGibibytesOrMoreFail) {
    scratch s;
    std::string big = s.path("big");
    {
        write_file(big, {});
        // 0x80000000 is one more than the largest signed 32-bit value. Extending with truncate
        // leaves a hole, so on file systems with sparse files this takes hardly any disk space.
        ASSERT_EQ(truncate(big.c_str(), 0x80000000LL), 0);
    }
    uint8_t d[32];
    // The size is a multiple of 16, so the refusal comes from the size itself and not from the
    // length rule.
    EXPECT_EQ(qev_file_sha2_pmb(big.c_str(), d), 1039);
    EXPECT_EQ(qev_file_duplicate(big.c_str(), s.path("copy").c_str(), nullptr), 5951);
    EXPECT_FALSE(exists(s.path("copy")));
    qev_stream f = qev_open(big.c_str(), "rb+");
    uint8_t key_iv[48] = {};
    // The 16 bytes asked for do exist at the start of the file; its total size alone causes the
    // failure.
    EXPECT_EQ(qev_file_aes(f.f, 16, key_iv, 1), 1200);
    EXPECT_EQ(qev_file_boom(s.path("big").c_str(), 0x80000010LL, 0), 1455);
}

TEST(HexDump, PairsBlanksAndLineBreaks) {
    uint8_t b[17];
    // Byte 10 is 0xAB in place of 0x0A, so that upper-case digits are checked in both halves of a
    // byte.
    for (int i = 0; i < 17; ++i) b[i] = static_cast<uint8_t>(i == 10 ? 0xAB : i);
    const std::pair<size_t, std::string> cases[] = {
        {0, ""},
        {3, "00 01 02 "},
        {17, "00 01 02 03 04 05 06 07 08 09 AB 0B 0C 0D 0E 0F\n10 "},
    };
    for (const auto& [n, expected] : cases) {
        testing::internal::CaptureStdout();
        // The line break after the 16th byte replaces its blank, while a last byte that does not
        // fill a line keeps the blank behind it.
        qev_u8_printf(b, n);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    }
}
