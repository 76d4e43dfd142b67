// Encrypted stage files, control blocks, LZ4 blocks and BL2 encryption:
// bl3enc, bl2enc and bl2enc3 run as the built tool, the decryption, the
// block test and the LZ4 builder in-process; files are checked with openssl,
// sha256sum, python3's hashlib and the lz4 decoders.
#include "lz4_block.h"
#include "stage_encryption.h"
#include "support.h"

#include <cstring>
#include <gtest/gtest.h>
#include <lz4.h>
#include <lz4hc.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using namespace qt;

namespace {

// The encrypted payload of an EncryptedStageFile in payload order: the moved
// first sector put back in front of the rest.
bytes encrypted_payload(const bytes& file) {
    // The control block takes the place of the first payload sector, which moves to the end; the
    // other sectors keep their payload offsets. For a 1536-byte file len is 1024: sector 0 is at
    // 1024 and sector 1 at 512. With a single sector the inserted range is empty.
    size_t len = file.size() - 512;
    bytes p = slice(file, len, 512);
    p.insert(p.end(), file.begin() + 512, file.begin() + static_cast<long>(len));
    return p;
}

// openssl's AES-256-CBC decryption of the payload with the block's key and IV.
bytes openssl_decrypt(const scratch& s, const bytes& file) {
    write_file(s.path("payload.enc"), encrypted_payload(file));
    // Key and IV stand in the control block at 64 and 96. -nopad is needed because the payload is
    // filled with zeros to whole sectors and carries no padding block that openssl could remove.
    run_result r = sh("openssl enc -d -aes-256-cbc -nopad -K " + hex(file.data() + 64, 32) + " -iv " +
                          hex(file.data() + 96, 16) + " -in payload.enc -out payload.dec",
                      s.dir);
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(s.path("payload.dec"));
}

bytes padded(bytes b) {
    // Rounds up to whole 512-byte sectors: 1 byte becomes 512, 1000 become 1024, and 512 stay 512.
    b.resize((b.size() + 511) / 512 * 512, 0);
    return b;
}

// The lz4 command's decoding of a raw block, framed in the legacy format.
bytes lz4_command_decode(const scratch& s, const bytes& block) {
    // The legacy frame is a 4-byte magic number followed by the compressed length of the block,
    // both least significant byte first. The length is not known until the block is there, so it
    // is put in at offset 4 afterwards.
    bytes framed = {0x02, 0x21, 0x4C, 0x18, 0, 0, 0, 0};
    put32(framed, 4, static_cast<uint32_t>(block.size()));
    framed.insert(framed.end(), block.begin(), block.end());
    write_file(s.path("legacy.lz4"), framed);
    run_result r = sh("lz4 -d -f -q legacy.lz4 legacy.out", s.dir);
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(s.path("legacy.out"));
}

// Checks the fixed fields of a control block as bl3enc writes them.
void expect_control_block(const bytes& f, uint32_t len, const std::string& what) {
    // Digest, key and IV at 32 to 111 and the header copy at 256 to 335 depend on the input or the
    // run, so they are left to the calling tests.
    SCOPED_TRACE(what);
    EXPECT_EQ(get16(f, 0), 0);
    EXPECT_EQ(get16(f, 2), 512);
    EXPECT_EQ(get16(f, 4), 1);
    EXPECT_EQ(get16(f, 6), 1);
    EXPECT_EQ(std::string(f.begin() + 12, f.begin() + 16), "QEVC");
    EXPECT_EQ(get32(f, 16), len);
    EXPECT_EQ(get32(f, 20), 512u);
    EXPECT_EQ(get32(f, 24), len);
    EXPECT_EQ(get32(f, 28), len);
    EXPECT_EQ(get16(f, 250), 512);
    EXPECT_EQ(std::string(f.begin() + 252, f.begin() + 256), "QEVC");
    // The stamp is read as a C string, so it needs its zero byte: 7 characters of "AES-CBC" and 19
    // of date and time end at 161, the terminator is at 162, and the zero range tested below
    // starts at 163.
    std::string stamp(reinterpret_cast<const char*>(f.data() + 136));
    EXPECT_TRUE(std::regex_match(stamp, std::regex("AES-CBC[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")))
        << stamp;
    EXPECT_TRUE(all_zero(f, 4 + 4, 12));
    EXPECT_TRUE(all_zero(f, 112, 136));
    EXPECT_TRUE(all_zero(f, 163, 250));
    EXPECT_TRUE(all_zero(f, 336, 512));
}

}  // namespace

TEST(Bl3enc, EncryptedStageFileAgreesWithOpensslAndSha256sum) {
    scratch s;
    // (input size, payload length): a partial sector, whole sectors, several pieces.
    const std::pair<size_t, uint32_t> cases[] = {{1, 512}, {512, 512}, {1000, 1024}, {5000, 5120}, {8192, 8192}};
    for (auto [n, len] : cases) {
        SCOPED_TRACE(n);
        bytes in = pattern_bytes(n, static_cast<uint32_t>(n));
        write_file(s.path("stage.bin"), in);
        run_result r = tool({"--bl3enc", "--input", "stage.bin"}, s.dir);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "");
        bytes f = read_file(s.path("stage.bin.enc"));
        ASSERT_EQ(f.size(), len + 512u);
        expect_control_block(f, len, "size " + std::to_string(n));
        EXPECT_TRUE(all_zero(f, 256, 336));

        EXPECT_EQ(openssl_decrypt(s, f), padded(in));
        EXPECT_EQ(hex(f.data() + 32, 32), sha256sum(s.path("payload.enc")));
        EXPECT_EQ(file_mode(s.path("stage.bin.enc")), 0600) << "the block holds the key in clear";
    }
}

TEST(Bl3enc, ExtHeaderKeepsItsHeadAndStartsThePayloadBehindIt) {
    scratch s;
    bytes in = pattern_bytes(2048, 7);
    put32(in, 0, 0x12348765);
    write_file(s.path("bl31.bin"), in);
    run_result r = tool({"--bl3enc", "--input", "bl31.bin", "--output", "bl31.enc"}, s.dir);
    ASSERT_EQ(r.status, 0) << r.out;
    bytes f = read_file(s.path("bl31.enc"));
    ASSERT_EQ(f.size(), 2048u);
    expect_control_block(f, 1536, "ext header");
    EXPECT_EQ(slice(f, 256, 80), slice(in, 0, 80));
    EXPECT_EQ(openssl_decrypt(s, f), slice(in, 512, 1536));

    // The mark without a payload behind it: exactly one sector, or fewer
    // bytes. Nothing is created, not even an empty output.
    for (size_t n : {size_t{512}, size_t{300}, size_t{4}}) {
        bytes shorter = slice(in, 0, n);
        write_file(s.path("short.bin"), shorter);
        const folder_state before = snapshot(s);
        r = tool({"--bl3enc", "--input", "short.bin", "--output", "short.enc"}, s.dir);
        EXPECT_EQ(r.out, fail_line("bl3enc", 1283)) << n;
        EXPECT_EQ(changes_since(s, before), "") << n;
    }
}

TEST(Bl3enc, LeavesAnEncryptedStageFileAlone) {
    scratch s;
    write_file(s.path("a"), pattern_bytes(700));
    ASSERT_EQ(tool({"--bl3enc", "--input", "a"}, s.dir).status, 0);
    bytes before = read_file(s.path("a.enc"));
    // An input that already is an encrypted stage file counts as success: no second file is made,
    // nothing is encrypted twice and the compression request has no effect.
    run_result r = tool({"--bl3enc", "--input", "a.enc", "--compress", "lz4"}, s.dir);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(exists(s.path("a.enc.enc")));
    EXPECT_EQ(read_file(s.path("a.enc")), before);
}

TEST(Bl3enc, KeyFiles) {
    scratch s;
    bytes in = pattern_bytes(3000, 3);
    write_file(s.path("in"), in);
    bytes package = pattern_bytes(6976, 9);
    write_file(s.path("package.bin"), package);
    bytes aes = pattern_bytes(32, 11);
    write_file(s.path("aes.bin"), aes);

    // The key is the file's last 32 bytes; the IV stays random.
    for (const char* key : {"package.bin", "aes.bin"}) {
        SCOPED_TRACE(key);
        const bytes& kf = std::string(key) == "aes.bin" ? aes : package;
        ASSERT_EQ(tool({"--bl3enc", "--input", "in", "--aeskey", key, "--output", "one"}, s.dir).status, 0);
        ASSERT_EQ(tool({"--bl3enc", "--input", "in", "--aeskey", key, "--output", "two"}, s.dir).status, 0);
        bytes one = read_file(s.path("one")), two = read_file(s.path("two"));
        EXPECT_EQ(slice(one, 64, 32), slice(kf, kf.size() - 32, 32));
        EXPECT_EQ(slice(two, 64, 32), slice(kf, kf.size() - 32, 32));
        EXPECT_NE(slice(one, 96, 16), slice(two, 96, 16));
        EXPECT_NE(one, two);
        EXPECT_EQ(openssl_decrypt(s, one), padded(in));
    }

    // Without a key file, key and IV differ from run to run (also within one second).
    ASSERT_EQ(tool({"--bl3enc", "--input", "in", "--output", "r1"}, s.dir).status, 0);
    ASSERT_EQ(tool({"--bl3enc", "--input", "in", "--output", "r2"}, s.dir).status, 0);
    EXPECT_NE(slice(read_file(s.path("r1")), 64, 48), slice(read_file(s.path("r2")), 64, 48));

    write_file(s.path("wrong.bin"), pattern_bytes(100));
    make_socket(s, "sock");
    write_file(s.path("refused"), pattern_bytes(10));
    const folder_state before = snapshot(s);
    // (key file, code, message)
    const std::tuple<const char*, int, std::string> refusals[] = {
        {"wrong.bin", 6151, ""},
        {"missing.bin", 6135, "qev log: error! Illegal [aeskey] missing.bin\n"},
        {"sock", 6135, ""},
    };
    for (const auto& [key, code, message] : refusals) {
        SCOPED_TRACE(key);
        run_result r = tool({"--bl3enc", "--input", "in", "--aeskey", key, "--output", "refused"}, s.dir);
        EXPECT_EQ(r.out, message + fail_line("bl3enc", code));
        EXPECT_EQ(changes_since(s, before), "");
    }
}

TEST(Bl3enc, Lz4BodyDecodesWithTheLz4Decoders) {
    scratch s;
    // Compressible text, and random bytes that LZ4 cannot shrink (beyond the
    // size + 1024 room that once made them fail).
    bytes text;
    // The line number repeats after 97 lines, so the text has long matches to compress. The last
    // line is then cut to give exactly 20000 bytes, a multiple of 16, which matters for the source
    // digest below.
    for (int i = 0; text.size() < 20000; ++i) {
        std::string line = "stage line " + std::to_string(i % 97) + " of the boot code\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    text.resize(20000);
    const bytes inputs[] = {text, pattern_bytes(300 * 1024 + 5, 4), pattern_bytes(4096, 5)};
    for (const bytes& in : inputs) {
        SCOPED_TRACE(in.size());
        write_file(s.path("in"), in);
        run_result r = tool({"--bl3enc", "--input", "in", "--output", "out", "--compress", "lz4"}, s.dir);
        ASSERT_EQ(r.status, 0) << r.out;
        bytes f = read_file(s.path("out"));
        bytes payload = openssl_decrypt(s, f);
        // Stops here when the payload is shorter than its 128-byte header, since the reads below
        // use fixed offsets.
        ASSERT_GE(payload.size(), 128u);
        EXPECT_EQ(get32(payload, 0), 0x43345A4Cu);
        EXPECT_EQ(get32(payload, 92), 0x43345A4Cu);
        EXPECT_EQ(get16(payload, 4), 0);
        EXPECT_EQ(get16(payload, 6), 128);
        EXPECT_EQ(get32(payload, 8), in.size());
        uint32_t block = get32(payload, 12);
        // Header and block together are filled with zeros to whole sectors: a block of 400 bytes
        // needs 528 and gets 1024. The true block length therefore has to come from offset 12 of
        // the header.
        EXPECT_EQ(payload.size(), (128 + block + 511) / 512 * 512);
        EXPECT_EQ(get32(f, 28), payload.size());
        EXPECT_TRUE(all_zero(payload, 128 + block, payload.size()));
        // The time string has 16 characters from 48 on, so its terminator is at 64 and the zeros
        // tested next start at 65.
        std::string when(reinterpret_cast<const char*>(payload.data() + 48));
        EXPECT_TRUE(std::regex_match(when, std::regex("[0-9]{10}:[0-9]{2}:[0-9]{2}"))) << when;
        EXPECT_TRUE(all_zero(payload, 65, 80));
        EXPECT_EQ(payload.at(91), 0);

        EXPECT_EQ(lz4_command_decode(s, slice(payload, 128, block)), in);
        // The source digest is that of the file; zero when it has none.
        write_file(s.path("header96"), slice(payload, 0, 96));
        // This digest covers header bytes 0 to 95, which include the source digest at 16. It sits
        // directly behind them, so a change to an earlier field makes it stale.
        EXPECT_EQ(hex(payload.data() + 96, 32), sha256sum(s.path("header96")));
        // The source digest is present when the input length is a multiple of 16, as with 20000
        // and 4096. For 307205 bytes the field stays zero.
        if (in.size() % 16 == 0)
            EXPECT_EQ(hex(payload.data() + 16, 32), sha256sum(s.path("in")));
        else
            EXPECT_TRUE(all_zero(payload, 16, 48));
        // The whole directory is compared, so a temporary left by the tool would show up as an
        // extra name.
        EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"header96", "in", "legacy.lz4", "legacy.out", "out",
                                                             "payload.dec", "payload.enc"}))
            << "no temporary is left";
    }

    // Only "lz4" exactly asks for compression.
    bytes in = pattern_bytes(1000, 8);
    write_file(s.path("in"), in);
    for (const char* value : {"LZ4", "lz4hc", ""}) {
        ASSERT_EQ(tool({"--bl3enc", "--input", "in", "--output", "plain", "--compress", value}, s.dir).status, 0);
        EXPECT_EQ(openssl_decrypt(s, read_file(s.path("plain"))), padded(in)) << value;
    }

    // An empty input fails alike with and without compression.
    write_file(s.path("empty"), {});
    for (const char* value : {"lz4", "none"}) {
        run_result r = tool({"--bl3enc", "--input", "empty", "--compress", value}, s.dir);
        EXPECT_EQ(r.out, fail_line("bl3enc", 1283)) << value;
    }
}

TEST(Bl3enc, Lz4TemporaryIsThisRunsOwn) {
    scratch s;
    write_file(s.path("in"), pattern_bytes(2000));
    write_file(s.path("out.lz4"), pattern_bytes(77, 2));
    const folder_state before = snapshot(s);
    run_result r = tool({"--bl3enc", "--input", "in", "--output", "out", "--compress", "lz4"}, s.dir);
    EXPECT_EQ(r.out, fail_line("bl3enc", 6194));
    EXPECT_EQ(changes_since(s, before), "") << "no plain body stands in for the compressed one";
}

TEST(Bl3enc, Lz4WithoutMemoryFailsAndLeavesNoOutput) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit keeps the sanitizer from starting";
#else
    scratch s;
    // 80 MiB of source and as much block room do not fit under 128 MiB.
    ASSERT_EQ(sh("truncate -s 80M big", s.dir).status, 0);
    const folder_state before = snapshot(s);
    run_result r = tool_with_memory_limit(131072, {"--bl3enc", "--input", "big", "--output", "out", "--compress", "lz4"},
                                          s.dir);
    EXPECT_EQ(r.out, fail_line("bl3enc", 6192)) << r.err;
    EXPECT_EQ(changes_since(s, before), "");
#endif
}

TEST(Bl3enc, RefusalsLeaveTheFolderAsItWas) {
    scratch s;
    write_file(s.path("in"), pattern_bytes(1500));
    write_file(s.path("key"), pattern_bytes(32));
    write_file(s.path("old.enc"), pattern_bytes(40, 3));
    make_socket(s, "sock");
    ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(s.path("dir").c_str(), 0700), 0);
    ASSERT_EQ(link(s.path("in").c_str(), s.path("hard").c_str()), 0);
    ASSERT_EQ(symlink("key", s.path("to-key").c_str()), 0);
    const folder_state before = snapshot(s);
    // (arguments behind the command, code)
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{}, 6087},
        {{"--input", "missing"}, 6087},
        // Strict options: unknown, or without its value.
        {{"--input", "in", "--aeskye", "key", "--output", "old.enc"}, 6087},
        {{"--input", "in", "--output", "old.enc", "--compress"}, 6087},
        // Inputs that are no regular files are refused before a read.
        {{"--input", "sock", "--output", "old.enc"}, 6093},
        {{"--input", "dir", "--output", "old.enc"}, 6093},
        {{"--input", "fifo", "--output", "old.enc"}, 6093},
        {{"--input", "/dev/zero", "--output", "old.enc"}, 6093},
        {{"--input", "in", "--aeskey", "fifo", "--output", "old.enc"}, 6135},
        {{"--input", "in", "--aeskey", "/dev/zero", "--output", "old.enc"}, 6135},
        // Outputs that cannot be made, or that name an input.
        {{"--input", "in", "--output", "nodir/out"}, 6176},
        {{"--input", "in", "--output", "dir"}, 6176},
        {{"--input", "in", "--output", "fifo"}, 6176},
        {{"--input", "in", "--output", "/dev/null"}, 6176},
        {{"--input", "in", "--output", "in"}, 6176},
        {{"--input", "in", "--output", "hard"}, 6176},
        {{"--input", "in", "--aeskey", "key", "--output", "key"}, 6176},
        {{"--input", "in", "--aeskey", "key", "--output", "to-key"}, 6176},
    };
    for (const auto& [tail, code] : cases) {
        std::vector<std::string> args = {"--bl3enc"};
        args.insert(args.end(), tail.begin(), tail.end());
        SCOPED_TRACE(testing::PrintToString(args));
        run_result r = tool_with_timeout(20, args, s.dir);
        EXPECT_EQ(r.out, fail_line("bl3enc", code));
        EXPECT_EQ(r.status, code % 256);
        EXPECT_EQ(changes_since(s, before), "");
    }

    // Writes that fail late (a file size limit): in the payload copy, and in
    // the final sector that only the closing flush stores.
    write_file(s.path("big"), pattern_bytes(100000));
    write_file(s.path("small"), pattern_bytes(1000));
    const folder_state with_inputs = snapshot(s);
    for (const auto& [input, limit, code] : {std::tuple<const char*, long long, int>{"big", 50000, 1291},
                                             {"small", 1300, 6415}}) {
        run_result r = tool_with_file_limit(limit, {"--bl3enc", "--input", input, "--output", "old.enc"}, s.dir);
        EXPECT_EQ(r.out, fail_line("bl3enc", code)) << input;
        EXPECT_EQ(changes_since(s, with_inputs), "") << input;
    }
}

TEST(Bl3enc, DerivedNamesAtTheirLongest) {
    scratch s;
    // (input name, compression, code): "%s.enc" of the input and, with
    // compression, the "%s.lz4" of that, at 255 characters and one beyond.
    const std::tuple<std::string, const char*, int> cases[] = {
        {std::string(251, 'a'), "none", 0},
        {std::string(252, 'b'), "none", 6176},
        {std::string(247, 'c'), "lz4", 0},
        {std::string(248, 'd'), "lz4", 6194},
    };
    for (const auto& [input, compress, code] : cases) {
        SCOPED_TRACE(input.size());
        write_file(s.path(input), pattern_bytes(3000));
        const std::string output = input + ".enc";
        const folder_state before = snapshot(s);
        run_result r = tool({"--bl3enc", "--input", input, "--compress", compress}, s.dir);
        if (code == 0) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(file_size(s.path(output)), strcmp(compress, "lz4") == 0 ? 4096 : 3584);
        } else {
            const std::string too_long = code == 6176 ? output : output + ".lz4";
            EXPECT_EQ(r.out, "qev log: error! file name too long: " + too_long + "\n" + fail_line("bl3enc", code));
            EXPECT_EQ(changes_since(s, before), "");
        }
    }
}

TEST(Bl3enc, OutputLinkIsReplacedNotWrittenThrough) {
    scratch s;
    write_file(s.path("in"), pattern_bytes(700));
    expect_link_replaced(s, "out", [&] {
        run_result r = tool({"--bl3enc", "--input", "in", "--output", "out"}, s.dir);
        ASSERT_EQ(r.status, 0) << r.out;
    });
    EXPECT_EQ(file_mode(s.path("out")), 0600);
    EXPECT_EQ(file_size(s.path("out")), 1536);
}

TEST(Bl2enc, First48KiBDecryptWithThePackageKeyAndAZeroIv) {
    scratch s;
    // 48 KiB are 49152 bytes. The 100 bytes behind them show where the encryption stops, as they
    // must reach the output unchanged.
    bytes in = pattern_bytes(49152 + 100, 21);
    write_file(s.path("bl2.sig"), in);
    bytes package = pattern_bytes(6976, 22);
    write_file(s.path("package.bin"), package);
    // The AES file is cut from the end of the package, so both commands use the same key and one
    // decryption command serves both cases.
    write_file(s.path("aes.bin"), slice(package, 6976 - 32, 32));
    // 32 hex digits are the 16 bytes of an AES IV.
    const std::string zero_iv(32, '0');
    // Both names, both key forms, given and default output names.
    const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
        {"--bl2enc", "package.bin", "out.bin", "out.bin"},
        {"--bl2enc3", "aes.bin", nullptr, "bl2.sig.enc"},
    };
    for (const auto& [command, key, output, made] : cases) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {command, "--input", "bl2.sig", "--aeskey", key, "--level", "v3"};
        // A null output leaves the option out, and the tool then names the file after the input
        // with ".enc" added.
        if (output) args.insert(args.end(), {"--output", output});
        run_result r = tool(args, s.dir);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "");
        bytes f = read_file(s.path(made));
        ASSERT_EQ(f.size(), in.size());
        EXPECT_EQ(slice(f, 49152, 100), slice(in, 49152, 100));
        write_file(s.path("head.enc"), slice(f, 0, 49152));
        r = sh("openssl enc -d -aes-256-cbc -nopad -K " + hex(package.data() + 6976 - 32, 32) + " -iv " + zero_iv +
                   " -in head.enc -out head.dec",
               s.dir);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(s.path("head.dec")), slice(in, 0, 49152));
    }
}

TEST(Bl2enc, RefusalsLeaveTheFolderAsItWas) {
    scratch s;
    write_file(s.path("bl2"), pattern_bytes(49152, 1));
    write_file(s.path("short"), pattern_bytes(40000, 2));
    write_file(s.path("key"), pattern_bytes(32, 3));
    write_file(s.path("wrong"), pattern_bytes(100, 3));
    write_file(s.path("old.enc"), pattern_bytes(20, 4));
    make_socket(s, "sock");
    ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(s.path("dir").c_str(), 0700), 0);
    ASSERT_EQ(link(s.path("bl2").c_str(), s.path("hard").c_str()), 0);
    ASSERT_EQ(symlink("key", s.path("to-key").c_str()), 0);
    const folder_state before = snapshot(s);
    const std::vector<std::string> key = {"--aeskey", "key"};
    auto args_of = [](std::vector<std::string> a, const std::vector<std::string>& more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    // (command, arguments, code)
    const std::tuple<const char*, std::vector<std::string>, int> cases[] = {
        {"bl2enc", {"--input", "bl2"}, 6010},
        {"bl2enc", {"--input", "bl2", "--aeskey", "missing"}, 6010},
        {"bl2enc", key, 6005},
        {"bl2enc3", args_of({"--input", "missing"}, key), 6005},
        // Strict options: unknown, or without its value.
        {"bl2enc", args_of({"--input", "bl2", "--levle", "3", "--output", "old.enc"}, key), 6005},
        {"bl2enc3", args_of({"--input", "bl2"}, {"--aeskey", "key", "--output"}), 6005},
        {"bl2enc", {"--input", "bl2", "--aeskey", "wrong", "--output", "old.enc"}, 6030},
        {"bl2enc", {"--input", "bl2", "--aeskey", "sock", "--output", "old.enc"}, 6019},
        {"bl2enc", {"--input", "bl2", "--aeskey", "fifo", "--output", "old.enc"}, 6019},
        {"bl2enc", {"--input", "bl2", "--aeskey", "/dev/zero", "--output", "old.enc"}, 6019},
        {"bl2enc", args_of({"--input", "sock", "--output", "old.enc"}, key), 5951},
        {"bl2enc", args_of({"--input", "fifo", "--output", "old.enc"}, key), 5951},
        {"bl2enc", args_of({"--input", "/dev/zero", "--output", "old.enc"}, key), 5951},
        {"bl2enc", args_of({"--input", "bl2", "--output", "nodir/x"}, key), 5951},
        {"bl2enc", args_of({"--input", "bl2", "--output", "dir"}, key), 5951},
        {"bl2enc", args_of({"--input", "bl2", "--output", "/dev/null"}, key), 5951},
        {"bl2enc", args_of({"--input", "bl2", "--output", "bl2"}, key), 5951},
        {"bl2enc", args_of({"--input", "bl2", "--output", "hard"}, key), 5951},
        {"bl2enc", args_of({"--input", "bl2", "--output", "key"}, key), 5951},
        {"bl2enc", args_of({"--input", "bl2", "--output", "to-key"}, key), 5951},
        // Too short to encrypt: no plain copy stands as the output.
        {"bl2enc", args_of({"--input", "short", "--output", "old.enc"}, key), 1200},
        {"bl2enc3", args_of({"--input", "short"}, key), 1200},
    };
    for (const auto& [command, tail, code] : cases) {
        std::vector<std::string> args = args_of({std::string("--") + command}, tail);
        SCOPED_TRACE(testing::PrintToString(args));
        run_result r = tool_with_timeout(20, args, s.dir);
        EXPECT_EQ(r.out, fail_line(command, code));
        EXPECT_EQ(changes_since(s, before), "");
    }

    // A write that fails late, beyond the encrypted part: the copy fails.
    write_file(s.path("long"), pattern_bytes(49152 + 100, 5));
    const folder_state with_long = snapshot(s);
    run_result r = tool_with_file_limit(49152 + 50, args_of({"--bl2enc", "--input", "long", "--output", "old.enc"}, key),
                                        s.dir);
    EXPECT_EQ(r.out, fail_line("bl2enc", 5951));
    EXPECT_EQ(changes_since(s, with_long), "");
}

TEST(Bl2enc, OutputNamesAndLinks) {
    scratch s;
    write_file(s.path("key"), pattern_bytes(32, 3));
    // "%s.enc" of the input at 255 characters, and one beyond.
    for (const auto& [length, passes] : {std::pair<size_t, bool>{251, true}, {252, false}}) {
        const std::string input(length, 'i');
        write_file(s.path(input), pattern_bytes(49152, 6));
        const folder_state before = snapshot(s);
        run_result r = tool({"--bl2enc", "--input", input, "--aeskey", "key"}, s.dir);
        if (passes) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(file_size(s.path(input + ".enc")), 49152);
        } else {
            EXPECT_EQ(r.out, "qev log: error! file name too long: " + input + ".enc\n" + fail_line("bl2enc", 5951));
            EXPECT_EQ(changes_since(s, before), "");
        }
    }
    // A symlink at the output name is replaced; its target stays.
    write_file(s.path("bl2"), pattern_bytes(49152, 7));
    expect_link_replaced(s, "out", [&] {
        run_result r = tool({"--bl2enc", "--input", "bl2", "--aeskey", "key", "--output", "out"}, s.dir);
        ASSERT_EQ(r.status, 0) << r.out;
    });
    EXPECT_EQ(file_mode(s.path("out")), public_mode()) << "no key in clear: the usual mode";
    EXPECT_EQ(file_size(s.path("out")), 49152);
}

namespace {

// Runs the stage encryption in-process on `in` with a random key.
bytes encrypt_in_process(const scratch& s, const bytes& in, const std::string& name) {
    write_file(s.path(name), in);
    // The request holds bare pointers into these strings, so they are named variables that live
    // until the call returns; temporaries would already be gone.
    std::string input = s.path(name), output = s.path(name + ".enc");
    // The empty braces set every slot to null. Input and output are filled in below, and a null
    // key slot leads to a random key.
    StageEncryptRequest req = {};
    req[QEV_SE_INPUT] = input.c_str();
    req[QEV_SE_OUTPUT] = output.c_str();
    EXPECT_EQ(qev_bl3_enc_file(req), 0);
    return read_file(output);
}

int decrypt(const std::string& input, const char* output = nullptr) {
    // A null output makes the decryption write to the input name with ".dec" added.
    StageDecryptRequest req = {input.c_str(), output};
    return qev_dec_bl3_file(req);
}

}  // namespace

TEST(DecBl3File, RestoresThePaddedPayload) {
    scratch s;
    // (input, plain payload expected)
    bytes ext = pattern_bytes(2000, 5);
    put32(ext, 0, 0x12348765);
    const std::pair<bytes, bytes> cases[] = {
        {bytes{0xA5}, padded(bytes{0xA5})},
        {pattern_bytes(1000, 6), padded(pattern_bytes(1000, 6))},
        {pattern_bytes(512, 7), pattern_bytes(512, 7)},
        {ext, padded(slice(ext, 512, 1488))},
    };
    int i = 0;
    for (const auto& [in, plain] : cases) {
        std::string name = "s" + std::to_string(i++);
        bytes f = encrypt_in_process(s, in, name);
        ASSERT_EQ(decrypt(s.path(name + ".enc")), 0) << name;
        EXPECT_EQ(read_file(s.path(name + ".enc.dec")), plain) << name;
        EXPECT_EQ(file_mode(s.path(name + ".enc.dec")), 0600) << "the payload may hold a key";
    }
    ASSERT_EQ(decrypt(s.path("s0.enc"), s.path("given").c_str()), 0);
    EXPECT_EQ(file_size(s.path("given")), 512);
}

TEST(DecBl3File, RefusalsLeaveTheFolderAsItWas) {
    scratch s;
    bytes good = encrypt_in_process(s, pattern_bytes(3000, 1), "g");
    ASSERT_EQ(good.size(), 3584u);
    auto with_length = [&](uint32_t n) {
        bytes b = good;
        put32(b, 28, n);
        return b;
    };
    // (file content, code)
    const std::pair<bytes, int> contents[] = {
        {pattern_bytes(1000), 1525}, {pattern_bytes(512), 1283}, {bytes{}, 1283},
        {with_length(0), 1200},      {with_length(24), 1200},    {with_length(3072 + 16), 1200},
    };
    int i = 0;
    for (const auto& [content, code] : contents) write_file(s.path("c" + std::to_string(i++)), content);
    make_socket(s, "sock");
    ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(link(s.path("g.enc").c_str(), s.path("hard").c_str()), 0);
    ASSERT_EQ(symlink("g.enc", s.path("to-input").c_str()), 0);
    write_file(s.path("old.dec"), pattern_bytes(9));
    const folder_state before = snapshot(s);

    // (input, output, code); a null output names "%s.dec" of the input
    std::vector<std::tuple<std::string, std::string, int>> cases;
    i = 0;
    for (const auto& [content, code] : contents) cases.emplace_back("c" + std::to_string(i++), "", code);
    cases.insert(cases.end(), {
                                  {"missing", "old.dec", 1519},
                                  {"sock", "old.dec", 1547},
                                  {"fifo", "old.dec", 1547},
                                  {"/dev/zero", s.path("old.dec"), 1547},
                                  {"g.enc", "nodir/out", 1547},
                                  {"g.enc", "g.enc", 1547},
                                  {"g.enc", "hard", 1547},
                                  {"g.enc", "to-input", 1547},
                                  {"g.enc", "fifo", 1547},
                              });
    for (const auto& [input, output, code] : cases) {
        SCOPED_TRACE(input + " -> " + output);
        const std::string in = input[0] == '/' ? input : s.path(input);
        const std::string out = output.empty() || output[0] == '/' ? output : s.path(output);
        EXPECT_EQ(call_with_timeout(20, [&] { return decrypt(in, out.empty() ? nullptr : out.c_str()); }), code);
        EXPECT_EQ(changes_since(s, before), "");
    }
    StageDecryptRequest none = {};
    EXPECT_EQ(qev_dec_bl3_file(none), 1519);
    // The whole rest of the file is a legal length.
    write_file(s.path("full"), with_length(3072));
    EXPECT_EQ(decrypt(s.path("full")), 0);
}

TEST(DecBl3File, OutputNamesAndLinks) {
    scratch s;
    encrypt_in_process(s, pattern_bytes(700, 2), "g");
    // "%s.dec" of the input at 255 characters (the whole path), and one beyond.
    const size_t room = 255 - s.dir.size() - 1 - 4;
    for (const auto& [length, code] : {std::pair<size_t, int>{room, 0}, {room + 1, 1547}}) {
        const std::string input = s.path(std::string(length, 'e'));
        write_file(input, read_file(s.path("g.enc")));
        const folder_state before = snapshot(s);
        std::string printed = capture_stdout([&] { EXPECT_EQ(decrypt(input), code); });
        if (code == 0) {
            EXPECT_EQ(file_size(input + ".dec"), 1024);
        } else {
            EXPECT_EQ(printed, "qev log: error! file name too long: " + input + ".dec\n");
            EXPECT_EQ(changes_since(s, before), "");
        }
    }
    // A symlink at the output name is replaced; its target stays.
    expect_link_replaced(s, "out", [&] { ASSERT_EQ(decrypt(s.path("g.enc"), s.path("out").c_str()), 0); });
    EXPECT_EQ(file_mode(s.path("out")), 0600);
    EXPECT_EQ(file_size(s.path("out")), 1024);
}

TEST(CtrlBlkCheck, TestsInOrder) {
    scratch s;
    const bytes valid = slice(encrypt_in_process(s, pattern_bytes(100), "v"), 0, 512);
    EXPECT_EQ(qev_ctrl_blk_check(nullptr), 1597);
    EXPECT_EQ(qev_ctrl_blk_check(valid.data()), 0);
    // (offset, value written as u16 or u32, code)
    struct change {
        size_t at;
        uint32_t value;
        bool wide;
        int code;
    };
    // Two of the changes are accepted: the field at 6 may be 0 as well as the 1 that the
    // encryption writes, and the length at 16 is not part of this test. The rest map to 1602 for
    // the marks and the field at 6, 1612 for the sizes at 2 and 250, and 1623 for the offset at
    // 20.
    const change cases[] = {
        {12, 0x43564552, true, 1602}, {252, 0, true, 1602}, {6, 2, false, 1602},  {6, 0, false, 0},
        {2, 1024, false, 1612},       {250, 0, false, 1612}, {20, 1024, true, 1623}, {16, 7, true, 0},
    };
    for (const change& c : cases) {
        bytes b = valid;
        // Narrow fields need a two-byte write. Four bytes at 250 would run into the mark at 252,
        // and the result would be 1602 and not the 1612 of the size field.
        if (c.wide)
            put32(b, c.at, c.value);
        else
            b[c.at] = static_cast<uint8_t>(c.value), b[c.at + 1] = static_cast<uint8_t>(c.value >> 8);
        EXPECT_EQ(qev_ctrl_blk_check(b.data()), c.code) << c.at;
    }
    // The magic outranks the sizes and the offset.
    bytes b = valid;
    put32(b, 20, 0);
    b[2] = 0;
    put32(b, 12, 0);
    EXPECT_EQ(qev_ctrl_blk_check(b.data()), 1602);

    uint8_t block[512] = {};
    // A first argument of 1 is refused with the block untouched, while 0 writes the stamp. The
    // block starts as zeros, which lets the test see both and gives strlen its end.
    EXPECT_EQ(qev_set_blk_time_stamp(1, block), -1);
    EXPECT_TRUE(all_zero(bytes(block, block + 512), 0, 512));
    EXPECT_EQ(qev_set_blk_time_stamp(0, block), 0);
    EXPECT_EQ(memcmp(block + 136, "AES-CBC", 7), 0);
    EXPECT_EQ(strlen(reinterpret_cast<char*>(block + 136)), 26u);
}

TEST(Lz4BlockMake, BlockDecodesAndRoomHoldsTheWorstCase) {
    scratch s;
    bytes text(100000);
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>("boot stage "[i % 11]);
    // The text shrinks, the pattern does not, and the empty source is accepted here although
    // bl3enc refuses an empty input.
    const bytes sources[] = {text, pattern_bytes(600 * 1024, 3), bytes{}};
    for (const bytes& src : sources) {
        SCOPED_TRACE(src.size());
        write_file(s.path("src"), src);
        qev_lz4_block block;
        ASSERT_EQ(qev_lz4_block_make(s.path("src").c_str(), block), 0);
        ASSERT_TRUE(block.data);
        EXPECT_EQ(get32(bytes(block.header, block.header + 128), 8), src.size());
        EXPECT_EQ(get32(bytes(block.header, block.header + 128), 12), block.length);
        EXPECT_GE(block.capacity, src.size() + 1024);
        // The buffer can be read in whole 16-byte units without leaving it, and the bytes behind
        // the block are zero, so such a unit holds no stray memory.
        EXPECT_GE(block.capacity, (block.length + 15) / 16 * 16);
        bytes tail(block.data.get() + block.length, block.data.get() + block.capacity);
        EXPECT_TRUE(all_zero(tail, 0, tail.size()));

        // One byte of extra room lets a block that decodes to too much be noticed by its length,
        // and gives the empty source a buffer that is not null.
        bytes back(src.size() + 1);
        int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data.get()), reinterpret_cast<char*>(back.data()),
                                    static_cast<int>(block.length), static_cast<int>(back.size()));
        ASSERT_EQ(n, static_cast<int>(src.size()));
        back.resize(static_cast<size_t>(n));
        EXPECT_EQ(back, src);

        // Where the old size + 1024 room sufficed, the block is the same.
        if (src.empty()) continue;
        bytes small(src.size() + 1024);
        // LZ4_compress_HC returns 0 when the result does not fit. Data that does not compress
        // grows by about one byte in 255, for 614400 bytes some 2400, more than the extra 1024,
        // and the comparison is then skipped. For the text it must give the same bytes, at level
        // 12.
        int m = LZ4_compress_HC(reinterpret_cast<const char*>(src.data()), reinterpret_cast<char*>(small.data()),
                                static_cast<int>(src.size()), static_cast<int>(small.size()), 12);
        if (m > 0) {
            EXPECT_EQ(bytes(small.begin(), small.begin() + m), bytes(block.data.get(), block.data.get() + block.length));
        }
    }
}

TEST(Lz4BlockMake, RefusesWhatItCannotRead) {
    scratch s;
    qev_lz4_block block;
    EXPECT_EQ(qev_lz4_block_make(s.path("missing").c_str(), block), 6190);
    EXPECT_EQ(qev_lz4_block_make(nullptr, block), 6190);
    ASSERT_EQ(mkdir(s.path("dir").c_str(), 0700), 0);
    EXPECT_EQ(qev_lz4_block_make(s.path("dir").c_str(), block), 6190);
    // Beyond LZ4's input limit: refused from the size alone (a sparse file).
    write_file(s.path("huge"), {});
    // The LL suffix makes the sum 64 bits wide. truncate sets the length without writing data, so
    // a file of about 2 GB costs almost no disk space.
    ASSERT_EQ(truncate(s.path("huge").c_str(), LZ4_MAX_INPUT_SIZE + 1LL), 0);
    EXPECT_EQ(qev_lz4_block_make(s.path("huge").c_str(), block), 6191);
    // The same block object went through all the refusals above, so none of them left a buffer in
    // it.
    EXPECT_FALSE(block.data);
}
