// The password digest chain and password_generator, against python's hashlib.
#include "password_chain.h"
#include "support.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qt;

namespace {

const char USAGE_TAIL[] =
    "\n\nusage:\n\t%s --password password.bin(4-16bytes) --salt salt.bin(4bytes)\n\n";

std::string usage_text(const std::string& prog) {
    char buf[512];
    snprintf(buf, sizeof buf, USAGE_TAIL, prog.c_str());
    return std::string("\n\tTOLVANE-PASSWORD-GENERATOR : Ver-0.01 ") + buf;
}

std::string success_text(const std::string& name) {
    return "qev log : Tolvane Kelpa SoC password pattern generated OK!\n\t  --> " + name + "\n\n\n";
}

const char* generator_path() { return QEV_PASSWORD_GENERATOR; }

}  // namespace

TEST(PasswordChain, MatchesIndependentSha224Chain) {
    for (size_t len : {size_t{4}, size_t{7}, size_t{16}}) {
        bytes pw = pattern_bytes(len, static_cast<uint32_t>(len));
        bytes salt = {0x01, 0xFE, 0x00, 0x7F};
        uint8_t out[32];
        qev_password_pattern(pw.data(), pw.size(), salt.data(), out);
        EXPECT_EQ(hex(out, 32), py_password_pattern(pw, salt)) << len;
        EXPECT_EQ(bytes(out + 28, out + 32), salt);
    }
}

TEST(PasswordGenerator, WritesPatternNamedAfterPasswordAndSalt) {
    scratch s;
    bytes pw = {'a', 'b', 'c', 'd'};
    bytes salt = {0xDE, 0xAD, 0x0B, 0x01};
    write_file(s.path("pw.bin"), pw);
    write_file(s.path("salt.bin"), salt);
    run_result r = password_generator({"--password", "pw.bin", "--salt", "salt.bin"}, s.dir);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, success_text("pw.bin_Sdead0b01.bin"));
    bytes pattern = read_file(s.path("pw.bin_Sdead0b01.bin"));
    EXPECT_EQ(hex(pattern), py_password_pattern(pw, salt));
}

TEST(PasswordGenerator, DebugListsOptionsAndDumpsPattern) {
    scratch s;
    bytes pw = pattern_bytes(16, 5);
    bytes salt = {1, 2, 3, 4};
    write_file(s.path("p"), pw);
    write_file(s.path("s"), salt);
    run_result r = password_generator({"--password", "p", "--salt", "s", "--option", "debug"}, s.dir);
    ASSERT_EQ(r.status, 0);
    bytes pattern = from_hex(py_password_pattern(pw, salt));
    EXPECT_EQ(r.out, "qev log : dump input...\n\tpassword\t : p\n\tsalt\t : s\n\toption\t : debug\n"
                     "qev log : EFUSE pattern dump...\n" +
                         hex_dump(pattern) + "\n" + success_text("p_S01020304.bin"));
    EXPECT_EQ(r.out.find(hex(pw)), std::string::npos);
}

TEST(PasswordGenerator, RefusalsPrintUsageAndWriteNothing) {
    scratch s;
    write_file(s.path("pw3"), pattern_bytes(3));
    write_file(s.path("pw17"), pattern_bytes(17));
    write_file(s.path("pw"), pattern_bytes(8));
    write_file(s.path("salt5"), pattern_bytes(5));
    write_file(s.path("salt"), pattern_bytes(4));
    std::filesystem::create_directory(s.path("pw_S") + hex(pattern_bytes(4)) + ".bin");
    struct refusal {
        std::vector<std::string> args;
        int code;
    };
    const refusal cases[] = {
        {{}, 110},
        {{"--password", "missing", "--salt", "salt"}, 110},
        {{"--password", "pw3", "--salt", "salt"}, 115},
        {{"--password", "pw17", "--salt", "salt"}, 115},
        {{"--password", "pw4x", "--salt", "salt"}, 110},
        {{"--password", "pw3"}, 115},
        {{"--password", "pw"}, 121},
        {{"--password", "pw", "--salt", "salt5"}, 125},
        {{"--password", "pw", "--salt", "salt", "--option", "other"}, 186},
        // An option outside the table, or without its value, fails the run.
        {{"--password", "pw", "--salt", "salt", "--bogus", "x"}, 110},
        {{"--password", "pw", "--salt"}, 110},
        // A FIFO, a device or a folder is never read.
        {{"--password", "fifo", "--salt", "salt"}, 129},
        {{"--password", "pw", "--salt", "/dev/zero"}, 129},
        {{"--password", "pw", "--salt", "pw_S" + hex(pattern_bytes(4)) + ".bin"}, 129},
        // The pattern's name is the salt file's own.
        {{"--password", "pw", "--salt", "pw_S01020304.bin"}, 186},
    };
    write_file(s.path("pw_S01020304.bin"), {1, 2, 3, 4});
    ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0600), 0);
    const folder_state before = snapshot(s);
    for (const refusal& c : cases) {
        run_result r = run_with_timeout(generator_path(), 20, c.args, s.dir);
        EXPECT_EQ(r.status, c.code) << (c.args.empty() ? "" : c.args.back());
        EXPECT_EQ(r.out, usage_text(generator_path()));
        EXPECT_EQ(changes_since(s, before), "");
    }
}

TEST(PasswordGenerator, PatternFileAppearsOnlyWhole) {
    scratch s;
    bytes pw = {'a', 'b', 'c', 'd'};
    bytes salt = {0xDE, 0xAD, 0x0B, 0x01};
    write_file(s.path("pw.bin"), pw);
    write_file(s.path("salt.bin"), salt);
    const std::string name = "pw.bin_Sdead0b01.bin";
    // A write that fails late leaves the earlier pattern as it was.
    write_text(s.path(name), "earlier");
    const folder_state before = snapshot(s);
    run_result r = run_with_file_limit(generator_path(), 16, {"--password", "pw.bin", "--salt", "salt.bin"}, s.dir);
    EXPECT_EQ(r.status, 186);
    EXPECT_EQ(changes_since(s, before), "");
    // A symlink at the name is replaced, not written through; the salt file
    // given as the name of the pattern is refused.
    ASSERT_EQ(std::remove(s.path(name).c_str()), 0);
    write_text(s.path("precious"), "keep me");
    ASSERT_EQ(symlink("precious", s.path(name).c_str()), 0);
    ASSERT_EQ(password_generator({"--password", "pw.bin", "--salt", "salt.bin"}, s.dir).status, 0);
    EXPECT_EQ(read_text(s.path("precious")), "keep me");
    EXPECT_EQ(hex(read_file(s.path(name))), py_password_pattern(pw, salt));
    EXPECT_EQ(file_size(s.path(name)), 32);
    EXPECT_TRUE(regular_file_at(s.path(name)));
}

TEST(PasswordGenerator, DemoUsesSettingsBesideTheProgram) {
    scratch s;
    // A copy of the program with settings of the test's own.
    std::string prog = s.path("password_generator");
    std::filesystem::copy_file(generator_path(), prog);
    std::filesystem::create_directory(s.path("work"));
    run_result r = run(prog, {"--option", "demo"}, s.path("work"));
    EXPECT_EQ(r.status, 129);
    EXPECT_EQ(r.out, "qev log : demo settings not found: " + s.path("password_generator.conf") + "\n" + usage_text(prog));

    write_text(s.path("password_generator.conf"), "demo_password = 00112233\ndemo_salt = 01020304\n");
    EXPECT_EQ(run(prog, {"--option", "demo"}, s.path("work")).status, 129);

    bytes pw = from_hex("000102030405060708090a0b0c0d0e0f");
    write_text(s.path("password_generator.conf"),
               "# demo\ndemo_password = 000102030405060708090A0B0C0D0E0F\r\ndemo_salt = a1b2c3d4\n");
    r = run(prog, {"--option", "demo", "--salt", "ignored"}, s.path("work"));
    ASSERT_EQ(r.status, 0) << r.out;
    bytes pattern = read_file(s.path("work/demo_Sa1b2c3d4.bin"));
    EXPECT_EQ(hex(pattern), py_password_pattern(pw, from_hex("a1b2c3d4")));
    EXPECT_EQ(r.out,
              "qev log : EFUSE pattern dump...\n" + hex_dump(pattern) + "\n" + success_text("demo_Sa1b2c3d4.bin"));

    // With a password path the name follows it; the file is not read.
    r = run(prog, {"--option", "demo", "--password", "nofile"}, s.path("work"));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(read_file(s.path("work/nofile_Sa1b2c3d4.bin")), pattern);
}

TEST(PasswordGenerator, InstalledDemoSettingsWork) {
    scratch s;
    run_result r = password_generator({"--option", "demo"}, s.dir);
    ASSERT_EQ(r.status, 0) << r.out;
    auto names = list_dir(s.dir);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("demo_S", 0), 0u);
    EXPECT_EQ(names[0].size(), std::string("demo_S01234567.bin").size());
}
