// Signed stage files: bl3sig3 and bl3sig run as the built tool, the
// version-2 signer in-process; files are checked with openssl (AES-256-CBC,
// signatures, raw public-key recovery), python3 (RSA numbers, hashlib) and
// the lz4 library's decoder.
#include "boot_fixtures.h"
#include "stage_encryption.h"
#include "stage_signer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <lz4.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qt;

namespace {

// The last n bytes. The caller must make sure that b holds at least n, because b.size() - n is
// unsigned and would wrap. The tests use it with n = 32 to take the AES key off the end of a key
// file.
bytes tail(const bytes& b, size_t n) { return slice(b, b.size() - n, n); }
// The n bytes from `at` as a string, zero bytes included. Nothing checks the range, so callers
// assert the size of the buffer first or read at offsets their own setup guarantees.
std::string text(const bytes& b, size_t at, size_t n) { return std::string(b.begin() + at, b.begin() + at + n); }

// The identifiers of the stage types, as published (FIP UUIDs) and as this
// system defines BL301.
const std::pair<const char*, const char*> STAGE_IDS[] = {
    {"bl30", "9766fd3d89bee849ae5d78a140608213"},  {"bl301", "ddccbbaacdabefefabcd12345678abcd"},
    {"bl31", "47d4086d4cfe98469b952950cbbd5a00"},  {"bl32", "05d0e18953dc13478d2b500a4b7a3e38"},
    {"bl33", "d6d0eea7fcead54b97829934f234b6e4"},
};

// A binary key file cut to its three-record form (N, E, D and a tail).
std::string three_record_key(const scratch& s, const std::string& key, size_t size) {
    // The size is part of the name, so cuts of one key at different sizes can stand in the same
    // folder, such as rsa2048_a.ned.1920. The Refusals test lists that name. The last 32 bytes of
    // the cut file, which the tests take as its AES key, depend on the size too.
    std::string path = s.path(key + "." + std::to_string(size));
    write_file(path, slice(read_file(test_key(key)), 0, size));
    return path;
}

// A copy of a binary key file whose modulus is made even: it loads and
// passes the length test, but its private operation fails.
std::string even_modulus_key(const scratch& s) {
    bytes k = read_file(test_key("rsa2048_b.ned"));
    // The modulus is stored little-endian from offset 0, so byte 0 holds its lowest bit. An RSA
    // modulus is odd, and clearing that bit changes the number by one while the file length stays
    // the same.
    k[0] &= 0xFE;
    write_file(s.path("even.ned"), k);
    return s.path("even.ned");
}

// rsa2048_a's text key file with D replaced by 1: only its CRT values sign
// correctly, so a signature under its key shows that the private operation
// took the text key's own (CRT) path.
std::string text_key_with_wrong_d(const scratch& s) {
    std::string t = read_text(test_key("rsa2048_a.txt"));
    // The newline in the search text ties the match to the start of a line, and the + 1 steps past
    // it. The D line must exist and must not be the first: a failed find gives npos, and npos + 1
    // is 0, which would replace the first line instead.
    const size_t d = t.find("\nD = ") + 1;
    // Only the characters before the next newline are replaced, so the lines after D keep their
    // content, and so do the last 32 bytes that the tests use as the AES key.
    t.replace(d, t.find('\n', d) - d, "D = 1");
    write_text(s.path("wrong_d.txt"), t);
    return s.path("wrong_d.txt");
}

// openssl's AES-256-CBC decryption, zero IV, of a file from `at` to its end.
bytes openssl_decrypt_from(const bytes& file, size_t at, const bytes& key) {
    return openssl_aes_cbc(key, {}, slice(file, at, file.size() - at), false);
}

// Checks a StageKeyBlock against the key file it must describe.
void expect_key_block(const bytes& kb, const std::string& key_file, int type, const std::string& tag) {
    // Fatal, because the reads below use fixed offsets up to 1168.
    ASSERT_EQ(kb.size(), 1168u);
    EXPECT_EQ(text(kb, 0, 4), "@KEY");
    EXPECT_EQ(get32(kb, 4), 1168u);
    EXPECT_EQ(kb[8], 1);
    EXPECT_EQ(kb[9], type);
    EXPECT_EQ(kb[10], 48);
    EXPECT_EQ(text(kb, 12, 4), tag);
    EXPECT_EQ(kb[16], 5);
    EXPECT_EQ(kb[17], 8);
    EXPECT_EQ(get16(kb, 20), 48);
    EXPECT_EQ(get16(kb, 22), 1076);
    // The key starts at 88 and is 1036 bytes long, so it ends at 1124. Twelve zero bytes follow,
    // then the 32-byte digest from 1136 to the block's end at 1168.
    EXPECT_EQ(get16(kb, 24), 88);
    EXPECT_EQ(get16(kb, 26), 1036);
    EXPECT_EQ(hex(slice(kb, 88, 1036)), boot_rsa_key_hex(key_file));
    EXPECT_TRUE(all_zero(kb, 1124, 1136));
    // The digest covers the first 516 bytes of the key: the 512-byte modulus field and the 4-byte
    // exponent. The key fields after those, such as the word count, are outside it and are checked
    // only by the comparison with boot_rsa_key_hex.
    EXPECT_EQ(hex(slice(kb, 1136, 32)), py_sha256(slice(kb, 88, 516)));
}

void expect_minimal_key_block(const bytes& kb) {
    ASSERT_EQ(kb.size(), 1168u);
    // The expected block is built in full and compared as a whole, so a stray byte anywhere fails.
    // The field at 4 holds 48 here instead of 1168, and the type, tag, key and digest stay zero.
    bytes want(1168, 0);
    memcpy(want.data(), "@KEY", 4);
    want[4] = 48;
    want[8] = 1;
    want[10] = 48;
    EXPECT_EQ(kb, want);
}

// Pads the body so that header and body together fill whole 512-byte sectors. For n = 368, (368 +
// 656 + 511) / 512 is 2, so the body is 1024 - 656 = 368; for n = 369 the quotient is 3 and the
// body 880. An empty input still gives 368.
size_t body_size_for(size_t n) { return (n + 656 + 511) / 512 * 512 - 656; }

bytes zero_filled(bytes b, size_t n) {
    // The copy is changed, not the caller's bytes. resize would cut a body longer than n, so n
    // must be at least its size.
    b.resize(n, 0);
    return b;
}

// Checks a signed version-3 stage file (header at `at`) made with the key
// file `key` and stage type `type` from the given body, and answers the
// decrypted header and body.
bytes expect_signed_stage(const scratch& s, const bytes& f, size_t at, const std::string& key, const std::string& type,
                          size_t L, const bytes& body) {
    const bytes aes = tail(read_file(key), 32);
    bytes plain = openssl_decrypt_from(f, at, aes);
    EXPECT_EQ(plain.size(), f.size() - at);
    if (plain.size() < 656) return plain;
    const size_t B = body_size_for(body.size());
    EXPECT_EQ(plain.size(), 656 + B);
    EXPECT_TRUE(all_zero(plain, 0, 16));
    EXPECT_EQ(text(plain, 16, 4), "@QEV");
    EXPECT_EQ(get32(plain, 20), 1u);
    EXPECT_TRUE(all_zero(plain, 24, 32));
    EXPECT_EQ(get64(plain, 32), B);
    EXPECT_EQ(get64(plain, 40), 656u);
    for (const auto& [name, id] : STAGE_IDS)
        if (type == name) {
            EXPECT_EQ(hex(slice(plain, 80, 16)), id);
        }
    // The one AES key: the key file's last 32 bytes, in the header and for the body.
    EXPECT_EQ(slice(plain, 96, 32), aes);
    EXPECT_TRUE(all_zero(plain, 128, 656 - L));
    EXPECT_EQ(slice(plain, 656, B), zero_filled(body, B));
    write_file(s.path("body"), slice(plain, 656, B));
    EXPECT_EQ(hex(slice(plain, 48, 32)), sha256sum(s.path("body")));

    // Verified under the key the file carries, which is the signer's.
    const size_t key_at = at - 1168;
    EXPECT_EQ(hex(slice(f, key_at + 88, 1036)), boot_rsa_key_hex(key));
    EXPECT_TRUE(openssl_verifies_boot_key(slice(f, key_at + 88, 1036), slice(plain, 16, 640 - L), slice(plain, 656 - L, L)));
    return plain;
}

}  // namespace

TEST(Bl3sig3, UnsignedStageCarriesTheDigestAndThePlainBody) {
    scratch s;
    // (input size, B): a partial sector, exactly 368, one past it, empty.
    for (auto [n, B] : {std::pair<size_t, size_t>{100, 368}, {368, 368}, {369, 880}, {0, 368}, {5000, 5488}}) {
        SCOPED_TRACE(n);
        // The pattern's seed changes with the size, so output left in the folder by an earlier
        // round could not match this round's body.
        const bytes in = pattern_bytes(n, static_cast<uint32_t>(n + 1));
        write_file(s.path("in"), in);
        // The type is ignored without a key.
        run_result r = tool({"--bl3sig3", "--input", "in", "--type", "BL31"}, s.dir);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "");
        const bytes f = read_file(s.path("in.sig"));
        ASSERT_EQ(f.size(), 1168 + 656 + B);
        expect_minimal_key_block(slice(f, 0, 1168));
        const bytes h = slice(f, 1168, 656);
        EXPECT_EQ(text(h, 16, 4), "@QEV");
        EXPECT_EQ(get32(h, 20), 1u);
        EXPECT_EQ(get64(h, 32), B);
        EXPECT_EQ(get64(h, 40), 656u);
        EXPECT_TRUE(all_zero(h, 0, 16));
        // One range covers the identifier at 80, the AES key at 96 and the space where a signed
        // header would hold its signature, up to the digest at 624.
        EXPECT_TRUE(all_zero(h, 80, 624)) << "no identifier, no key, no signature";
        // Without a key the header ends in a plain SHA-256 of its bytes 16 to 623, in the last 32
        // of its 656 bytes. Like a signature, it leaves out the first 16 bytes.
        EXPECT_EQ(hex(slice(h, 624, 32)), py_sha256(slice(h, 16, 608)));
        // The body starts at 1824, which is the 1168-byte key block plus the 656-byte header.
        EXPECT_EQ(slice(f, 1824, B), zero_filled(in, B));
        write_file(s.path("body"), slice(f, 1824, B));
        EXPECT_EQ(hex(slice(h, 48, 32)), sha256sum(s.path("body")));

        // bl3sig writes the same stage, named ".pkg" without a key.
        r = tool({"--bl3sig", "--input", "in"}, s.dir);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(s.path("in.pkg")), f);
        // The listing holds in all five rounds because each overwrites the same names. The entry
        // "body" comes from the digest check above, not from the tool.
        EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"body", "in", "in.pkg", "in.sig"})) << "no temporary";
    }
}

TEST(Bl3sig3, SignedStageVerifiesUnderTheKeyItCarries) {
    scratch s;
    const bytes in = pattern_bytes(3000, 21);
    write_file(s.path("in"), in);
    struct key_case {
        std::string key;
        size_t L;
        int type;
        const char* tag;
    };
    const key_case cases[] = {
        {bt::package(), 256, 2, "R2SA"},
        {test_key("rsa1024.ned"), 128, 1, "R1SA"},
        {test_key("rsa4096.ned"), 512, 3, "R4SA"},
        {three_record_key(s, "rsa2048_b.ned", 1696), 256, 2, "R2SA"},
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.key);
        run_result r = tool({"--bl3sig3", "--input", "in", "--qevuserkey", c.key, "--type", "bl32", "--output", "out"},
                            s.dir);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "");
        const bytes f = read_file(s.path("out"));
        ASSERT_EQ(f.size(), 1168 + 656 + body_size_for(in.size()));
        expect_key_block(slice(f, 0, 1168), c.key, c.type, c.tag);
        expect_signed_stage(s, f, 1168, c.key, "bl32", c.L, in);
    }
}

TEST(Bl3sig3, StageTypes) {
    scratch s;
    const std::string key = test_key("rsa1024.ned");
    write_file(s.path("in"), pattern_bytes(700, 3));
    for (const auto& [name, id] : STAGE_IDS) {
        SCOPED_TRACE(name);
        ASSERT_EQ(tool({"--bl3sig3", "--input", "in", "--userkey", key, "--type", name}, s.dir).status, 0);
        const bytes plain = openssl_decrypt_from(read_file(s.path("in.sig")), 1168, tail(read_file(key), 32));
        EXPECT_EQ(hex(slice(plain, 80, 16)), id);
        EXPECT_EQ(qt::hex(qev_stage_identifier(name), 16), id);
    }
    // (type option, code): unknown, wrong case, a prefix, none.
    const std::pair<std::vector<std::string>, int> refusals[] = {
        {{"--type", "bl34"}, 15014}, {{"--type", "BL31"}, 15014}, {{"--type", "bl3"}, 15014}, {{}, 14988}};
    for (const auto& [type, code] : refusals) {
        std::vector<std::string> args = {"--bl3sig3", "--input", "in", "--userkey", key, "--output", "refused"};
        args.insert(args.end(), type.begin(), type.end());
        run_result r = tool(args, s.dir);
        EXPECT_EQ(r.out, fail_line("bl3sig3", code));
        EXPECT_FALSE(exists(s.path("refused")));
    }
    EXPECT_EQ(qev_stage_identifier(nullptr), nullptr);
}

TEST(Bl3sig3, ExtHeaderInputGetsThePrefix) {
    scratch s;
    bytes in = pattern_bytes(2000, 5);
    memset(in.data(), 0, 512);
    put32(in, 0, 0x12348765);
    // LoadInfo A, B, D (low half), C, E (low half) as the ext header holds them.
    put64(in, 8, 0x1010000012345678ull);
    put64(in, 16, 0x5000000aull);
    put64(in, 24, 0xABCD00300000ull);
    put64(in, 32, 0x5100000bull);
    put64(in, 40, 0xEF0000200000ull);
    in[60] = 0x5A;  // a byte among the 80 carried on
    write_file(s.path("bl31.bin"), in);

    auto expect_prefix = [&](const bytes& f) {
        EXPECT_EQ(text(f, 0, 8), "BL3X-HDR");
        EXPECT_EQ(get32(f, 8), 0u);
        EXPECT_EQ(get32(f, 12), 256u);
        EXPECT_EQ(get64(f, 16), 0x1010000012345678ull);
        EXPECT_EQ(get64(f, 24), 0x5000000aull);
        EXPECT_EQ(get64(f, 32), 0x5100000bull);
        EXPECT_EQ(get32(f, 40), 0x00300000u);
        EXPECT_EQ(get32(f, 44), 0x00200000u);
        EXPECT_EQ(slice(f, 48, 80), slice(in, 0, 80));
        EXPECT_EQ(get32(f, 48), 0x12348765u);
        EXPECT_TRUE(all_zero(f, 128, 256));
    };

    run_result r = tool({"--bl3sig3", "--input", "bl31.bin", "--qevuserkey", bt::package(), "--type", "bl31"}, s.dir);
    ASSERT_EQ(r.status, 0) << r.out;
    bytes f = read_file(s.path("bl31.bin.sig"));
    const bytes body = slice(in, 512, in.size() - 512);
    ASSERT_EQ(f.size(), 256 + 1168 + 656 + body_size_for(body.size()));
    expect_prefix(f);
    expect_key_block(slice(f, 256, 1168), bt::package(), 2, "R2SA");
    expect_signed_stage(s, f, 1424, bt::package(), "bl31", 256, body);

    // Exactly the ext header: an empty body, B = 368.
    write_file(s.path("bl31.bin"), slice(in, 0, 512));
    r = tool({"--bl3sig3", "--input", "bl31.bin", "--output", "empty"}, s.dir);
    ASSERT_EQ(r.status, 0) << r.out;
    f = read_file(s.path("empty"));
    ASSERT_EQ(f.size(), 256u + 1168 + 656 + 368);
    expect_prefix(f);
    expect_minimal_key_block(slice(f, 256, 1168));
    EXPECT_EQ(get64(f, 1424 + 32), 368u);
    EXPECT_TRUE(all_zero(f, 2080, f.size()));
}

TEST(Bl3sig, Lz4BodyDecodesWithTheLz4Library) {
    scratch s;
    bytes in;
    for (int i = 0; in.size() < 30000; ++i) {
        std::string line = "bl33 sample instruction " + std::to_string(i % 211) + "\n";
        in.insert(in.end(), line.begin(), line.end());
    }
    write_file(s.path("bl33.bin"), in);
    const std::string key = test_key("rsa2048_d.ned");

    auto expect_lz4_body = [&](const bytes& body) {
        ASSERT_GE(body.size(), 128u);
        EXPECT_EQ(text(body, 0, 4), "LZ4C");
        EXPECT_EQ(text(body, 92, 4), "LZ4C");
        EXPECT_EQ(get16(body, 6), 128);
        EXPECT_EQ(get32(body, 8), in.size());
        const uint32_t block = get32(body, 12);
        ASSERT_LE(128 + block, body.size());
        EXPECT_EQ(body.size(), body_size_for(128 + block));
        EXPECT_TRUE(all_zero(body, 128 + block, body.size()));
        std::vector<char> out(in.size() + 16);
        const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(body.data() + 128), out.data(),
                                          static_cast<int>(block), static_cast<int>(out.size()));
        ASSERT_EQ(n, static_cast<int>(in.size()));
        EXPECT_EQ(bytes(out.begin(), out.begin() + n), in);
    };

    run_result r = tool({"--bl3sig", "--input", "bl33.bin", "--userkey", key, "--type", "bl33", "--compress", "lz4"},
                        s.dir);
    ASSERT_EQ(r.status, 0) << r.out;
    const bytes f = read_file(s.path("bl33.bin.sig"));
    const bytes plain = openssl_decrypt_from(f, 1168, tail(read_file(key), 32));
    ASSERT_GT(plain.size(), 656u);
    expect_lz4_body(slice(plain, 656, plain.size() - 656));
    EXPECT_TRUE(openssl_verifies_boot_key(slice(f, 88, 1036), slice(plain, 16, 384), slice(plain, 400, 256)));

    ASSERT_EQ(tool({"--bl3sig", "--input", "bl33.bin", "--compress", "lz4"}, s.dir).status, 0);
    const bytes u = read_file(s.path("bl33.bin.pkg"));
    expect_lz4_body(slice(u, 1824, u.size() - 1824));
    // Only exactly "lz4" compresses.
    ASSERT_EQ(tool({"--bl3sig", "--input", "bl33.bin", "--compress", "LZ4", "--output", "plain"}, s.dir).status, 0);
    EXPECT_EQ(slice(read_file(s.path("plain")), 1824, in.size()), in);
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"bl33.bin", "bl33.bin.pkg", "bl33.bin.sig", "plain"}))
        << "no temporary is left";
}

TEST(Bl3sig, Lz4WithoutMemoryFailsAndLeavesNoStage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit keeps the sanitizer from starting";
#else
    scratch s;
    // 80 MiB of body and as much block room do not fit under 128 MiB; the
    // stage is not written uncompressed instead.
    ASSERT_EQ(sh("truncate -s 80M big", s.dir).status, 0);
    write_file(s.path("out"), pattern_bytes(20));
    const folder_state before = snapshot(s);
    run_result r =
        tool_with_memory_limit(131072, {"--bl3sig", "--input", "big", "--output", "out", "--compress", "lz4"}, s.dir);
    EXPECT_EQ(r.out, fail_line("bl3sig", 6192)) << r.err;
    EXPECT_EQ(changes_since(s, before), "") << "no temporary, the older stage as it was";
#endif
}

TEST(Bl3sig, HandlerChecksAndDefaultNames) {
    scratch s;
    write_file(s.path("in"), pattern_bytes(64));
    const std::string key = test_key("rsa1024.ned");
    write_file(s.path("p.key"), read_file(bt::package()));
    ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0600), 0);
    write_file(s.path("out"), pattern_bytes(10, 3));
    const folder_state before = snapshot(s);
    struct refusal {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    const refusal refusals[] = {
        {{"--bl3sig3"}, 15145, ""},
        {{"--bl3sig3", "--input"}, 15145, ""},
        {{"--bl3sig", "--input"}, 14669, ""},
        {{"--bl3sig3", "--type", "bl31"}, 15172, ""},
        {{"--bl3sig3", "--input", "nothing"}, 15172, ""},
        {{"--bl3sig", "--input", "nothing", "--output", "out"}, 14697, ""},
        {{"--bl3sig3", "--input", "in", "--userkey", "missing.ned"}, 15172,
         "qev log: error! Illegal [userkey] missing.ned\n"},
        {{"--bl3sig3", "--input", "in", "--qevuserkey", "missing.pkg", "--userkey", key, "--type", "bl31"}, 15172,
         "qev log: error! Illegal [qevuserkey] missing.pkg\n"},
        {{"--bl3sig", "--input", "in", "--qevuserkey", key, "--userkey", "missing.ned", "--type", "bl31"}, 14697,
         "qev log: error! Illegal [userkey] missing.ned\n"},
        {{"--bl3sig3", "--input", std::string(256, 'n')}, 15172,
         "qev log: error! file name too long: " + std::string(256, 'n') + "\n"},
        // Strict options: a typo'd key option (which once gave an unsigned
        // stage), another unknown one, an option without its value.
        {{"--bl3sig3", "--input", "in", "--qevusrekey", "p.key", "--type", "bl31", "--output", "out"}, 15145, ""},
        {{"--bl3sig", "--input", "in", "--qevusrekey", "p.key", "--type", "bl31", "--output", "out"}, 14669, ""},
        {{"--bl3sig3", "--input", "in", "--key", "p.key", "--type", "bl31", "--output", "out"}, 15145, ""},
        {{"--bl3sig3", "--input", "in", "--output", "out", "--compress", "lz4"}, 15145, ""},
        {{"--bl3sig", "--input", "in", "--userkey", "p.key", "--output", "out", "--type"}, 14669, ""},
        // Inputs that are no regular files are refused before a read.
        {{"--bl3sig3", "--input", "fifo", "--output", "out"}, 14790, ""},
        {{"--bl3sig", "--input", "/dev/zero", "--output", "out"}, 14790, ""},
        {{"--bl3sig3", "--input", "in", "--userkey", "fifo", "--type", "bl31", "--output", "out"}, -1, ""},
        {{"--bl3sig", "--input", "in", "--userkey", "/dev/zero", "--type", "bl31", "--output", "out"}, -1, ""},
        {{"--bl3sig3", "--input", "in", "--qevuserkey", "fifo", "--userkey", "p.key", "--type", "bl31", "--output",
          "out"},
         14776, ""},
    };
    for (const refusal& c : refusals) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        run_result r = tool_with_timeout(20, c.args, s.dir);
        const std::string command = c.args[0].substr(2);
        EXPECT_EQ(r.out, c.message + fail_line(command, c.code));
        EXPECT_EQ(changes_since(s, before), "");
    }
    unlink(s.path("p.key").c_str());
    unlink(s.path("fifo").c_str());
    unlink(s.path("out").c_str());

    // (command, key options, default output)
    const std::tuple<const char*, std::vector<std::string>, const char*> names[] = {
        {"--bl3sig", {"--userkey", key}, "in.sig"},
        {"--bl3sig", {"--qevuserkey", key}, "in.sig"},
        {"--bl3sig", {}, "in.pkg"},
        {"--bl3sig3", {"--qevuserkey", key}, "in.sig"},
        {"--bl3sig3", {"--skipsector", "2", "--level", "v3"}, "in.sig"},
    };
    for (const auto& [command, keys, output] : names) {
        SCOPED_TRACE(std::string(command) + " " + output);
        std::vector<std::string> args = {command, "--input", "in", "--type", "bl30"};
        args.insert(args.end(), keys.begin(), keys.end());
        run_result r = tool(args, s.dir);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"in", output}));
        unlink(s.path(output).c_str());
    }
}

TEST(Bl3sig3, KeysThatCannotMakeASignedStageAreRefused) {
    scratch s;
    write_file(s.path("in"), pattern_bytes(800, 9));
    const std::string good = test_key("rsa2048_a.ned");
    make_socket(s, "sock");
    const std::string k1920 = three_record_key(s, "rsa2048_a.ned", 1920), k1536 = bt::key_1536(s);
    const std::string even = even_modulus_key(s);
    write_file(s.path("out"), bytes{1, 2, 3});
    const folder_state before = snapshot(s);
    // (qevuserkey, userkey, code): userkey signs, qevuserkey gives the key block.
    const std::tuple<std::string, std::string, int> cases[] = {
        {"", test_key("rsa2048_a.txt"), 14776},
        {"", k1920, 14776},
        {test_key("rsa2048_b.txt"), good, 14776},
        {test_key("rsa2048_b.pem"), good, 14776},
        {"", k1536, 14771},
        {"", s.path("sock"), -1},
        {good, even, -17156},
    };
    for (const auto& [qevuserkey, userkey, code] : cases) {
        SCOPED_TRACE(userkey);
        // A failed run leaves an older stage of the name as it was.
        std::vector<std::string> args = {"--bl3sig3", "--input", "in", "--userkey", userkey, "--type", "bl31",
                                         "--output", "out"};
        if (!qevuserkey.empty()) args.insert(args.end(), {"--qevuserkey", qevuserkey});
        run_result r = tool(args, s.dir);
        EXPECT_EQ(r.out, fail_line("bl3sig3", code));
        EXPECT_EQ(changes_since(s, before), "");
    }

    // A text signing key signs through its CRT values although the binary
    // key-block key, loaded after it, sets the key-format flag.
    const std::string crt_only = text_key_with_wrong_d(s);
    run_result r = tool({"--bl3sig3", "--input", "in", "--qevuserkey", good, "--userkey", crt_only, "--type", "bl31",
                         "--output", "crt"},
                        s.dir);
    ASSERT_EQ(r.status, 0) << r.out;
    const bytes f = read_file(s.path("crt"));
    const bytes plain = openssl_decrypt_from(f, 1168, tail(read_file(crt_only), 32));
    EXPECT_TRUE(openssl_verifies_key_file(good, slice(plain, 16, 384), slice(plain, 400, 256)));
}

TEST(Bl3sig3, KeysAndPackagesThatCannotBeTrustedAreRefused) {
    scratch s;
    write_file(s.path("in"), pattern_bytes(900, 4));
    const bytes ned = read_file(test_key("rsa2048_b.ned"));
    const bytes pkg = read_file(bt::package());
    // Packages whose keymax was changed in one place: the user table's
    // magic, a root entry's hash, the signature.
    for (const auto& [name, at] : {std::pair<const char*, size_t>{"magic", 2056}, {"root", 1848 + 32}, {"sig", 16 + 70}}) {
        bytes p = pkg;
        p[4680 + at] ^= 0x01;
        write_file(s.path(std::string("km-") + name + ".key"), p);
    }
    // A package whose user key is another than the one its keymax lists.
    write_file(s.path("foreign.key"), bt::with_user_key(pkg, test_key("rsa2048_d.ned")));
    for (const char number : {'N', 'E', 'D'}) {
        write_file(s.path(std::string("flip") + number + ".ned"), bt::flipped(ned, number));
        write_file(s.path(std::string("flip") + number + ".key"), bt::flipped(pkg, number));
    }
    write_file(s.path("out"), pattern_bytes(50, 1));
    const folder_state before = snapshot(s);

    const std::string mismatch = "qev log: error! the signing key does not match the stage's key block\n";
    auto unsound = [](const std::string& p) { return "qev log: error! the keymax of " + p + " does not verify\n"; };
    auto unlisted = [](const std::string& p) {
        return "qev log: error! the keymax of " + p + " does not list the stage's key\n";
    };
    // (key options, code, message)
    const std::tuple<std::vector<std::string>, int, std::string> cases[] = {
        // One flipped bit in a bare key file: the signature does not verify
        // under the key block made from the same file.
        {{"--userkey", "flipN.ned"}, 14875, mismatch},
        {{"--userkey", "flipE.ned"}, 14875, mismatch},
        {{"--userkey", "flipD.ned"}, 14875, mismatch},
        // In a package: N or E give a key its keymax does not list.
        {{"--qevuserkey", "flipN.key"}, 14870, unlisted("flipN.key")},
        {{"--qevuserkey", "flipE.key"}, 14870, unlisted("flipE.key")},
        {{"--qevuserkey", "flipD.key"}, 14875, mismatch},
        {{"--qevuserkey", "km-magic.key"}, 14865, unsound("km-magic.key")},
        {{"--qevuserkey", "km-root.key"}, 14865, unsound("km-root.key")},
        {{"--qevuserkey", "km-sig.key"}, 14865, unsound("km-sig.key")},
        {{"--userkey", "km-sig.key"}, 14865, unsound("km-sig.key")},
        {{"--qevuserkey", "foreign.key"}, 14870, unlisted("foreign.key")},
        // A key block of one key and a signature of another.
        {{"--qevuserkey", test_key("rsa2048_a.ned"), "--userkey", test_key("rsa2048_b.ned")}, 14875, mismatch},
        {{"--qevuserkey", bt::package(), "--userkey", test_key("rsa2048_a.ned")}, 14875, mismatch},
    };
    for (const auto& [keys, code, message] : cases) {
        for (const char* command : {"bl3sig3", "bl3sig"}) {
            std::vector<std::string> args = {std::string("--") + command, "--input", "in", "--type", "bl33", "--output", "out"};
            args.insert(args.end(), keys.begin(), keys.end());
            SCOPED_TRACE(testing::PrintToString(args));
            run_result r = tool(args, s.dir);
            EXPECT_EQ(r.out, message + fail_line(command, code));
            EXPECT_EQ(changes_since(s, before), "");
        }
    }
    // The package with its own user key given again as the signing key: one
    // key, listed, so it signs.
    run_result r = tool({"--bl3sig3", "--input", "in", "--type", "bl33", "--qevuserkey", bt::package(), "--userkey",
                         test_key("rsa2048_c.ned"), "--output", "both"},
                        s.dir);
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(Bl3sig3, FailuresLeaveTheFolderAsItWas) {
    scratch s;
    const bytes in = pattern_bytes(600, 4);
    write_file(s.path("in"), in);
    write_file(s.path("key.ned"), read_file(test_key("rsa1024.ned")));
    make_socket(s, "sock");
    ASSERT_EQ(mkdir(s.path("dir").c_str(), 0700), 0);
    ASSERT_EQ(link(s.path("in").c_str(), s.path("hard").c_str()), 0);
    ASSERT_EQ(symlink("key.ned", s.path("to-key").c_str()), 0);
    write_file(s.path("old.sig"), pattern_bytes(30, 9));
    const folder_state before = snapshot(s);
    // (input, output, code)
    const std::tuple<std::string, std::string, int> cases[] = {
        {"sock", "old.sig", 14790},
        {"dir", "old.sig", 14790},
        {"in", "in", 14850},
        {"in", "hard", 14850},
        {"in", "key.ned", 14850},
        {"in", "to-key", 14850},
        {"in", "dir", 14850},
        {"in", "/dev/null", 14850},
        {"in", "no/such/out", 14800},
    };
    for (const auto& [input, output, code] : cases) {
        SCOPED_TRACE(input + " -> " + output);
        run_result r = tool({"--bl3sig3", "--input", input, "--userkey", "key.ned", "--type", "bl30", "--output", output},
                            s.dir);
        EXPECT_EQ(r.out, fail_line("bl3sig3", code));
        EXPECT_EQ(changes_since(s, before), "") << "no output, no temporary";
    }
    // Writes that fail late (a file size limit): the body's temporary, and
    // the stage itself once the body fits.
    write_file(s.path("big"), pattern_bytes(10000, 5));
    const folder_state with_big = snapshot(s);
    for (const auto& [limit, code] : {std::pair<long long, int>{5000, 14805}, {11000, 14855}}) {
        run_result r = tool_with_file_limit(
            limit, {"--bl3sig3", "--input", "big", "--userkey", "key.ned", "--type", "bl30", "--output", "old.sig"}, s.dir);
        EXPECT_EQ(r.out, fail_line("bl3sig3", code)) << limit;
        EXPECT_EQ(changes_since(s, with_big), "") << limit;
    }
}

TEST(Bl3sig3, OutputNamesAndLinks) {
    scratch s;
    write_file(s.path("in"), pattern_bytes(700, 1));
    const std::string key = test_key("rsa1024.ned");
    // The temporary "%s.%09d.tp" of the output at its widest (ten digits),
    // and with compression its "%s.lz4": the longest output names that pass,
    // and one character beyond.
    const std::tuple<const char*, size_t, bool, int> cases[] = {
        {"bl3sig3", 241, false, 0}, {"bl3sig3", 242, false, 14800}, {"bl3sig", 237, true, 0}, {"bl3sig", 238, true, 6194},
    };
    char letter = 'a';
    for (const auto& [command, length, compress, code] : cases) {
        const std::string output(length, letter++);
        SCOPED_TRACE(std::string(command) + " " + std::to_string(length));
        std::vector<std::string> args = {std::string("--") + command, "--input", "in", "--userkey", key, "--type",
                                         "bl31", "--output", output};
        if (compress) args.insert(args.end(), {"--compress", "lz4"});
        const folder_state before = snapshot(s);
        run_result r = tool(args, s.dir);
        if (code == 0) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_TRUE(exists(s.path(output)));
        } else {
            const std::string widest = output + ".2147483647.tp" + (compress ? ".lz4" : "");
            EXPECT_EQ(r.out, "qev log: error! file name too long: " + widest + "\n" + fail_line(command, code));
            EXPECT_EQ(changes_since(s, before), "");
        }
    }
    // A symlink at the output name is replaced; its target stays.
    expect_link_replaced(s, "out", [&] {
        run_result r =
            tool({"--bl3sig3", "--input", "in", "--userkey", key, "--type", "bl31", "--output", "out"}, s.dir);
        ASSERT_EQ(r.status, 0) << r.out;
    });
    EXPECT_EQ(file_mode(s.path("out")), public_mode()) << "no key in clear: the usual mode";
}

TEST(Bl3SignerV3, RequiredSlots) {
    scratch s;
    write_file(s.path("in"), pattern_bytes(32));
    const std::string in = s.path("in"), out = s.path("out"), missing = s.path("missing");
    const std::string key = test_key("rsa1024.ned");
    const folder_state before = snapshot(s);
    // (slots 0-3, code)
    const std::pair<std::vector<const char*>, int> cases[] = {
        {{nullptr, nullptr, nullptr, out.c_str()}, 14754},
        {{in.c_str(), missing.c_str(), nullptr, out.c_str()}, 14757},
        {{in.c_str(), key.c_str(), missing.c_str(), out.c_str()}, 14757},
        {{in.c_str(), nullptr, nullptr, nullptr}, 14760},
    };
    for (const auto& [slots, code] : cases) {
        Bl3SignOptions options = {slots[0], slots[1], slots[2], slots[3]};
        EXPECT_EQ(qev_bl3_sig_file_v3(options), code);
        EXPECT_EQ(changes_since(s, before), "");
    }
}

namespace {

// The 512-byte block restored chunk by chunk with the public key of a binary
// key file, by python's pow().
bytes py_public_restore(const std::string& key_file, const bytes& block, size_t L) {
    // Splits the 512 bytes into big-endian chunks of L bytes: four for 128, two for 256, one for
    // 512. A chunk must be below the modulus to be a valid RSA value, hence the assert. to_bytes
    // keeps leading zeros, so the result is again 512 bytes.
    run_result r = run(python3_path(),
                       {"-c",
                        "import sys\n"
                        "d = open(sys.argv[1], 'rb').read()\n"
                        "W = int.from_bytes(d[544:548], 'little')\n"
                        "n = int.from_bytes(d[0:4 * W], 'little')\n"
                        "e = int.from_bytes(d[552:556], 'little')\n"
                        "b, L = bytes.fromhex(sys.argv[2]), int(sys.argv[3])\n"
                        "c = [int.from_bytes(b[i:i + L], 'big') for i in range(0, 512, L)]\n"
                        "assert all(x < n for x in c)\n"
                        "print(b''.join(pow(x, e, n).to_bytes(L, 'big') for x in c).hex(), end='')\n",
                        key_file, hex(block), std::to_string(L)},
                       ".");
    if (r.status != 0) throw std::runtime_error("python restore failed: " + r.err);
    return from_hex(r.out);
}

// The same with openssl's raw public-key recovery.
bytes openssl_public_restore(const std::string& key_file, const bytes& block, size_t L) {
    scratch s;
    public_pem(key_file, s.path("v2.pem"));
    bytes restored;
    for (size_t at = 0; at < 512; at += L) {
        bytes c = openssl_raw_public(s.path("v2.pem"), slice(block, at, L));
        // Leading zero bytes of the recovered number may be left out.
        c.insert(c.begin(), L - std::min(L, c.size()), 0);
        restored.insert(restored.end(), c.begin(), c.end());
    }
    return restored;
}

// bl3enc's encrypted stage file of the bytes, as `name`.
bytes encrypted_stage(const scratch& s, const bytes& plain, const std::string& name) {
    write_file(s.path(name + ".plain"), plain);
    run_result r = tool({"--bl3enc", "--input", name + ".plain", "--output", name}, s.dir);
    if (r.status != 0) throw std::runtime_error("bl3enc failed: " + r.out);
    // The plain input is removed again, so that a listing taken later shows only the encrypted
    // file.
    unlink(s.path(name + ".plain").c_str());
    return read_file(s.path(name));
}

// The restored control block against the original: bytes 8-11 redrawn,
// 256-335 zero, the filler zero at multiples of L, every chunk's first byte
// zero, everything else unchanged, and still a valid control block.
void expect_restored_block(const bytes& restored, const bytes& original, size_t L) {
    // Fatal, as the checks below read up to byte 511.
    ASSERT_EQ(restored.size(), 512u);
    EXPECT_EQ(qev_ctrl_blk_check(restored.data()), 0);
    EXPECT_TRUE(all_zero(restored, 256, 336));
    // The filler starts at 336 and runs to 512. For L = 128 this checks bytes 336 and 464; for 256
    // and 512 only byte 336.
    for (size_t i = 0; i < 176; i += L) EXPECT_EQ(restored[336 + i], 0) << i;
    // The chunks are big-endian, so a zero first byte keeps each number below a modulus that fills
    // all L bytes. Without it the RSA operation could not be undone for some blocks.
    for (size_t at = 0; at < 512; at += L) EXPECT_EQ(restored[at], 0) << at;
    EXPECT_EQ(slice(restored, 0, 8), slice(original, 0, 8));
    EXPECT_EQ(slice(restored, 12, 244), slice(original, 12, 244));
}

int sign_v2(const std::string& input, const std::string& key_a, const std::string& key_b, const std::string& output) {
    // Empty strings become null slots, which lets the tables below mark a missing argument. The
    // pointers are good only for the call, while the arguments live.
    StageSignRequest request = {input.empty() ? nullptr : input.c_str(), key_a.empty() ? nullptr : key_a.c_str(),
                                key_b.empty() ? nullptr : key_b.c_str(), output.empty() ? nullptr : output.c_str()};
    return qev_bl3_sig_file(request);
}

}  // namespace

TEST(Bl3SignerV2, ControlBlockRestoresWithThePublicKey) {
    scratch s;
    const bytes enc = encrypted_stage(s, pattern_bytes(2000, 8), "stage.enc");
    // (signing key as key B, L, key type, tag); the package signs as imgsig passes it.
    const std::tuple<std::string, size_t, int, const char*> keys[] = {
        {test_key("rsa1024.ned"), 128, 1, "R1SA"},
        {bt::package(), 256, 2, "R2SA"},
        {test_key("rsa4096.ned"), 512, 3, "R4SA"},
    };
    for (const auto& [key, L, type, tag] : keys) {
        SCOPED_TRACE(key);
        ASSERT_EQ(sign_v2(s.path("stage.enc"), "", key, s.path("out")), 0);
        const bytes f = read_file(s.path("out"));
        ASSERT_EQ(f.size(), 1168 + enc.size());
        expect_key_block(slice(f, 0, 1168), key, type, tag);
        EXPECT_EQ(slice(f, 1168 + 512, enc.size() - 512), slice(enc, 512, enc.size() - 512));
        const bytes restored = py_public_restore(key, slice(f, 1168, 512), L);
        expect_restored_block(restored, slice(enc, 0, 512), L);
        if (L == 128) {
            EXPECT_EQ(openssl_public_restore(key, slice(f, 1168, 512), L), restored);
        }
    }
    EXPECT_EQ(read_file(s.path("stage.enc")), enc) << "the signer works on a copy";
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"out", "stage.enc"})) << "no temporary is left";
}

TEST(Bl3SignerV2, ExtHeaderAndOneKeyInTwoForms) {
    scratch s;
    bytes plain = pattern_bytes(3000, 12);
    put32(plain, 0, 0x12348765);
    const bytes enc = encrypted_stage(s, plain, "bl32.enc");
    const std::string key_a = test_key("rsa2048_a.ned"), key_b = three_record_key(s, "rsa2048_a.ned", 1696);
    // Key B signs, key A gives the key block: one key, in two files.
    ASSERT_EQ(sign_v2(s.path("bl32.enc"), key_a, key_b, s.path("out")), 0);
    const bytes f = read_file(s.path("out"));
    ASSERT_EQ(f.size(), 80 + 1168 + enc.size());
    EXPECT_EQ(slice(f, 0, 80), slice(plain, 0, 80));
    expect_key_block(slice(f, 80, 1168), key_a, 2, "R2SA");
    const bytes restored = openssl_public_restore(key_a, slice(f, 1248, 512), 256);
    expect_restored_block(restored, slice(enc, 0, 512), 256);
    EXPECT_EQ(py_public_restore(key_a, slice(f, 1248, 512), 256), restored);

    // A text key B signs through its CRT values although key A, loaded for
    // the key block after it, is a binary key file.
    const std::string crt_only = text_key_with_wrong_d(s);
    ASSERT_EQ(sign_v2(s.path("bl32.enc"), key_a, crt_only, s.path("out")), 0);
    expect_restored_block(py_public_restore(key_a, slice(read_file(s.path("out")), 1248, 512), 256),
                          slice(enc, 0, 512), 256);

    // The private key file (its E record random) signs with key A's public
    // key in the key block; every chunk is checked with that key's E.
    ASSERT_EQ(sign_v2(s.path("bl32.enc"), key_a, test_key("rsa2048_a.nxd"), s.path("out")), 0);
    expect_restored_block(openssl_public_restore(key_a, slice(read_file(s.path("out")), 1248, 512), 256),
                          slice(enc, 0, 512), 256);

    // Key A alone both signs and gives the key block.
    ASSERT_EQ(sign_v2(s.path("bl32.enc"), key_a, "", s.path("out")), 0);
    const bytes g = read_file(s.path("out"));
    expect_key_block(slice(g, 80, 1168), key_a, 2, "R2SA");
    expect_restored_block(py_public_restore(key_a, slice(g, 1248, 512), 256), slice(enc, 0, 512), 256);
}

TEST(Bl3SignerV2, Refusals) {
    scratch s;
    encrypted_stage(s, pattern_bytes(1000, 2), "stage.enc");
    write_file(s.path("plain"), pattern_bytes(1000, 2));
    make_socket(s, "sock");
    ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(link(s.path("stage.enc").c_str(), s.path("hard").c_str()), 0);
    ASSERT_EQ(symlink("stage.enc", s.path("to-input").c_str()), 0);
    const std::string enc = s.path("stage.enc"), out = s.path("out"), good = test_key("rsa2048_a.ned");
    const std::string text_key = test_key("rsa2048_a.txt");
    const std::string k1920 = three_record_key(s, "rsa2048_a.ned", 1920), k1536 = bt::key_1536(s);
    const std::string even = even_modulus_key(s);
    // Control blocks that fail the block test at its size and offset fields.
    bytes block = read_file(enc);
    block[3] = 4;
    write_file(s.path("bad_size"), block);
    block = read_file(enc);
    block[21] = 4;
    write_file(s.path("bad_offset"), block);
    // One flipped bit in N, E or D of a bare key file and of a package; a
    // package whose keymax fails its check; one whose keymax does not list
    // its user key.
    const bytes pkg = read_file(bt::package());
    for (const char number : {'N', 'E', 'D'}) {
        write_file(s.path(std::string("flip") + number + ".ned"), bt::flipped(read_file(good), number));
        write_file(s.path(std::string("flip") + number + ".key"), bt::flipped(pkg, number));
    }
    bytes bad_keymax = pkg;
    bad_keymax[4680 + 16 + 70] ^= 1;
    write_file(s.path("keymax.key"), bad_keymax);
    write_file(s.path("foreign.key"), bt::with_user_key(pkg, test_key("rsa2048_d.ned")));
    write_file(out, bytes{7});
    const folder_state before = snapshot(s);

    auto at = [&](const char* name) { return s.path(name); };
    struct refusal {
        std::string input, key_a, key_b, output;
        int code;
    };
    const refusal cases[] = {
        {"", "", good, out, 14515},
        {at("missing"), "", good, out, 14515},
        {enc, "", good, "", 14518},
        {enc, "", good, enc, 14580},
        {enc, "", good, at("hard"), 14580},
        {enc, "", good, at("to-input"), 14580},
        {enc, "", good, at("fifo"), 14580},
        {enc, good, "", at("no/such/out"), 14540},
        {enc, "", "", out, -1},
        {enc, "", text_key, out, 14526},
        {enc, "", k1920, out, 14526},
        {enc, text_key, good, out, 14526},
        {enc, "", k1536, out, 14522},
        // The key block of one key, the chunks of another.
        {enc, good, even, out, 14555},
        {enc, good, test_key("rsa2048_b.ned"), out, 14555},
        // Each chunk is undone with the public key before it is written.
        {enc, "", at("flipN.ned"), out, 14555},
        {enc, "", at("flipE.ned"), out, 14555},
        {enc, "", at("flipD.ned"), out, 14555},
        {enc, "", at("flipN.key"), out, 14530},
        {enc, "", at("flipE.key"), out, 14530},
        {enc, "", at("flipD.key"), out, 14555},
        {enc, "", at("keymax.key"), out, 14528},
        {enc, "", at("foreign.key"), out, 14530},
        {at("plain"), "", good, out, 1602},
        {at("bad_size"), "", good, out, 1612},
        {at("bad_offset"), "", good, out, 1623},
        {at("sock"), "", good, out, 5951},
        {at("fifo"), "", good, out, 5951},
        {"/dev/zero", "", good, out, 5951},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.input + " " + c.key_a + " " + c.key_b + " -> " + c.output);
        EXPECT_EQ(call_with_timeout(20, [&] { return sign_v2(c.input, c.key_a, c.key_b, c.output); }), c.code);
        EXPECT_EQ(changes_since(s, before), "") << "no temporary; an older output as it was";
    }
}

TEST(Bl3SignerV2, OutputNamesAndLinks) {
    scratch s;
    encrypted_stage(s, pattern_bytes(700, 3), "stage.enc");
    const std::string key = test_key("rsa1024.ned");
    // The temporary "%s.%09d.tp" at its widest (ten digits) makes the whole
    // output path at most 241 characters long.
    const size_t room = 241 - s.dir.size() - 1;
    for (const auto& [length, code] : {std::pair<size_t, int>{room, 0}, {room + 1, 14540}}) {
        const std::string output = s.path(std::string(length, 'o'));
        const folder_state before = snapshot(s);
        int rc = 0;
        const std::string printed = capture_stdout([&] { rc = sign_v2(s.path("stage.enc"), "", key, output); });
        EXPECT_EQ(rc, code) << length;
        if (code == 0) {
            EXPECT_EQ(file_size(output), 1168 + 1536) << length;
        } else {
            EXPECT_EQ(printed, "qev log: error! file name too long: " + output + ".2147483647.tp\n");
            EXPECT_EQ(changes_since(s, before), "");
        }
    }
    // A symlink at the output name is replaced; its target stays.
    expect_link_replaced(s, "out", [&] { ASSERT_EQ(sign_v2(s.path("stage.enc"), "", key, s.path("out")), 0); });
    EXPECT_EQ(file_size(s.path("out")), 1168 + 1536);
}
