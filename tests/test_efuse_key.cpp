// The eFuse-file key setting and the eFuse pattern encryption: programs of
// the tests' own with their settings, and the operations in-process (the
// test program has the shared eFuse key's setting beside it).
#include "efuse_key.h"
#include "rsa_key.h"
#include "support.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>

using namespace qt;

namespace {

// A copy of a key file with one bit of a number record flipped.
void flipped_key(const std::string& from, const std::string& to, size_t byte) {
    bytes k = read_file(from);
    k.at(byte) ^= 0x10;
    write_file(to, k);
}

}  // namespace

TEST(EfuseKeySetting, RefusedWithItsCodeAndMessage) {
    scratch keys;
    flipped_key(test_key("rsa2048_a.ned"), keys.path("bad_d.ned"), 2 * 552 + 100);
    flipped_key(test_key("rsa2048_a.ned"), keys.path("bad_n.ned"), 100);
    // A text key file that ends after three of its eight lines.
    {
        const std::string text = read_text(test_key("rsa2048_a.txt"));
        size_t end = 0;
        for (int i = 0; i < 3; ++i) end = text.find('\n', end) + 1;
        write_text(keys.path("short.txt"), text.substr(0, end));
    }
    struct setting_case {
        const char* what;
        bool has_conf;
        std::string conf;
        int code;
        std::string message;  // on standard error, "@" standing for the program's folder
    };
    const setting_case cases[] = {
        {"no conf", false, "", -1, "qev log : eFuse key setting not found: @/qev_encrypt_pmb.conf\n"},
        {"no entry", true, "# no key here\n\n", -1,
         "qev log : eFuse key setting names no key file (efuse_key_file = PATH): @/qev_encrypt_pmb.conf\n"},
        {"empty entry", true, "efuse_key_file =\n", -1,
         "qev log : eFuse key setting names no key file (efuse_key_file = PATH): @/qev_encrypt_pmb.conf\n"},
        {"not an entry", true, "# key\nefuse_key_file: x.ned\n", -1,
         "qev log : eFuse key setting, line 2 is no efuse_key_file entry: @/qev_encrypt_pmb.conf\n"},
        {"unknown entry", true, "efuse_keyfile = x.ned\n", -1,
         "qev log : eFuse key setting, line 1 is no efuse_key_file entry: @/qev_encrypt_pmb.conf\n"},
        {"missing key", true, "efuse_key_file = missing.ned\n", -1,
         "qev log : eFuse key file cannot be loaded: @/missing.ned\n"},
        {"text key file that ends early", true, "efuse_key_file = " + keys.path("short.txt") + "\n", -2,
         "qev log : eFuse key file cannot be loaded: " + keys.path("short.txt") + "\n"},
        {"1024-bit key", true, "efuse_key_file = " + test_key("rsa1024.ned") + "\n", 6826,
         "qev log : eFuse key file is not a 2048-bit key: " + test_key("rsa1024.ned") + "\n"},
        {"4096-bit key", true, "efuse_key_file = " + test_key("rsa4096.txt") + "\n", 6826,
         "qev log : eFuse key file is not a 2048-bit key: " + test_key("rsa4096.txt") + "\n"},
        // Keys whose private transform is not undone by their public numbers.
        {"flipped bit in D", true, "efuse_key_file = " + keys.path("bad_d.ned") + "\n", 6838, ""},
        {"flipped bit in N", true, "efuse_key_file = " + keys.path("bad_n.ned") + "\n", 6838, ""},
        {"private key file (random E)", true, "efuse_key_file = " + test_key("rsa2048_a.nxd") + "\n", 6838, ""},
        {"public key file", true, "efuse_key_file = " + test_key("rsa2048_a.nex") + "\n", 6838, ""},
    };
    for (const setting_case& c : cases) {
        scratch prog, work;
        const std::string program = tool_copy(prog.dir, c.has_conf, c.conf);
        write_file(work.path("p"), efuse_sample_pattern(1));
        const folder_state before = snapshot(work);
        run_result r = run(program, {"--efsproc", "--input", "p"}, work.dir);
        EXPECT_EQ(r.status, c.code & 255) << c.what << r.out << r.err;
        EXPECT_EQ(r.out, fail_line(program, "efsproc", c.code)) << c.what;
        std::string message = c.message;
        if (size_t at = message.find('@'); at != std::string::npos) message.replace(at, 1, prog.dir + "/bin");
        EXPECT_EQ(r.err, message) << c.what;
        EXPECT_EQ(changes_since(work, before), "") << c.what;
    }
}

TEST(EfuseKeySetting, AnyKeyFormRelativeToTheConf) {
    scratch s;
    const bytes p = efuse_sample_pattern(2);
    write_file(s.path("p"), p);
    // The text form of the shared eFuse key (CRT), named relative to the
    // conf, in a conf with comments, blanks and a CRLF line.
    scratch text_prog;
    const std::string text_tool =
        tool_copy(text_prog.dir, true, "# eFuse key\r\n\n  efuse_key_file  =  keys/efuse.txt  \r\n");
    std::filesystem::create_directories(text_prog.path("bin/keys"));
    write_file(text_prog.path("bin/keys/efuse.txt"), read_file(efuse_key("efuse.txt")));
    run_result r = run(text_tool, {"--efsproc", "--input", "p", "--output", "p.text.efuse"}, s.dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // The binary form of the same key reads it back; the public half alone
    // does too.
    r = efuse_tool({"--efsproc", "--input", "p.text.efuse", "--option", "decrypt"}, s.dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(s.path("p.text.efuse.dec")), p);
    scratch pub_prog;
    const std::string pub_tool = tool_copy(pub_prog.dir, true, "efuse_key_file = " + efuse_key("efuse.nex") + "\n");
    r = run(pub_tool, {"--efsproc", "--input", "p.text.efuse", "--option", "decrypt", "--output", "pub.dec"}, s.dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(s.path("pub.dec")), p);

    // A 1024-bit key does not read a pattern back either.
    scratch short_prog;
    const std::string short_tool = tool_copy(short_prog.dir, true, "efuse_key_file = " + test_key("rsa1024.ned") + "\n");
    const folder_state before = snapshot(s);
    r = run(short_tool, {"--efsproc", "--input", "p.text.efuse", "--option", "decrypt", "--output", "x"}, s.dir);
    EXPECT_EQ(r.status, 6923 & 255);
    EXPECT_EQ(r.out, fail_line(short_tool, "efsproc", 6923));
    EXPECT_EQ(changes_since(s, before), "");
}

TEST(EfuseOperations, InProcessFormsAgree) {
    scratch s;
    const bytes p = efuse_sample_pattern(3);
    write_file(s.path("p"), p);

    EXPECT_EQ(qev_vq_load_key_internal(nullptr), 5722);
    qev_rsa_context ctx;
    rsa_init(&ctx, 0, 0);
    ASSERT_EQ(qev_vq_load_key_internal(&ctx), 0);
    EXPECT_EQ(ctx.rsa.len, 256u);

    // In place: the file becomes its encrypted form.
    ASSERT_EQ(qev_efuse_encrypt(s.path("p").c_str()), 0);
    const bytes encrypted = read_file(s.path("p"));
    ASSERT_EQ(encrypted.size(), 1024u);
    EXPECT_EQ(list_dir(s.dir), std::vector<std::string>{"p"});

    // The file and the buffer forms of the decryption give the pattern.
    ASSERT_EQ(qev_efuse_decrypt(s.path("p").c_str(), nullptr), 0);
    EXPECT_EQ(read_file(s.path("p.dec")), p);
    EXPECT_EQ(file_mode(s.path("p.dec")), 0600);
    uint8_t plain[512];
    ASSERT_EQ(qev_efuse_decrypt_pattern(encrypted.data(), plain), 0);
    EXPECT_EQ(bytes(plain, plain + 512), p);

    // A damaged block fails its check; the buffer is then zero.
    bytes damaged = encrypted;
    damaged[10] ^= 1;
    EXPECT_NE(qev_efuse_decrypt_pattern(damaged.data(), plain), 0);
    EXPECT_TRUE(all_zero(bytes(plain, plain + 512), 0, 512));
    EXPECT_EQ(qev_efuse_decrypt_pattern(nullptr, plain), 6901);
}

TEST(EfuseOperations, SoundBlockWithoutAPayloadFailsTheStageDecryption) {
    scratch s;
    write_file(s.path("p"), efuse_sample_pattern(7));
    ASSERT_EQ(qev_efuse_encrypt(s.path("p").c_str()), 0);
    bytes encrypted = read_file(s.path("p"));
    // The block opened with openssl, its encrypted length set to 0, and
    // transformed again with the key's private half by openssl: a valid
    // control block that describes no payload.
    public_pem(efuse_key("efuse.ned"), s.path("pub.pem"));
    for (size_t at : {size_t{0}, size_t{256}}) {
        bytes chunk = openssl_raw_public(s.path("pub.pem"), slice(encrypted, at, 256));
        if (at == 0) put32(chunk, 28, 0);
        chunk = openssl_raw_private(efuse_key("efuse.ned.pem"), chunk);
        std::copy(chunk.begin(), chunk.end(), encrypted.begin() + static_cast<long>(at));
    }
    write_file(s.path("forged"), encrypted);
    std::remove(s.path("pub.pem").c_str());
    const folder_state before = snapshot(s);
    uint8_t plain[512];
    EXPECT_EQ(qev_efuse_decrypt_pattern(encrypted.data(), plain), 1200);
    EXPECT_EQ(qev_efuse_decrypt(s.path("forged").c_str(), nullptr), 1200);
    EXPECT_EQ(changes_since(s, before), "");
}

TEST(EfuseOperations, InProcessRefusalsLeaveFilesAsTheyWere) {
    scratch s;
    write_file(s.path("empty"), {});
    write_file(s.path("long"), pattern_bytes(1025));
    write_file(s.path("plain"), efuse_sample_pattern(4));
    const folder_state before = snapshot(s);
    EXPECT_EQ(qev_efuse_encrypt(nullptr), 6804);
    EXPECT_EQ(qev_efuse_encrypt(s.path("empty").c_str()), 6804);
    EXPECT_EQ(qev_efuse_encrypt(s.path("long").c_str()), 6845);
    EXPECT_EQ(qev_efuse_encrypt(s.path("missing").c_str()), 5934);
    EXPECT_EQ(qev_efuse_decrypt(nullptr, nullptr), 6901);
    EXPECT_EQ(qev_efuse_decrypt(s.path("empty").c_str(), nullptr), 6901);
    EXPECT_EQ(qev_efuse_decrypt(s.path("missing").c_str(), nullptr), 5934);
    // A plain pattern is no encrypted one: its block fails the check.
    EXPECT_EQ(qev_efuse_decrypt(s.path("plain").c_str(), s.path("out").c_str()), 1602);
    EXPECT_EQ(qev_efuse_decrypt(s.path("plain").c_str(), s.path("plain").c_str()), 5951);
    EXPECT_EQ(changes_since(s, before), "");
}
