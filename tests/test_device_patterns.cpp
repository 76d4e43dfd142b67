// mkpsd and mkcusid run as the built tool; the password field is checked
// with python3's hashlib and password_generator.
#include "support.h"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

using namespace qt;

namespace {

const std::string PASSWORD = "Kelpa-demo-pass!";

struct refusal {
    std::vector<std::string> args;
    int code;
    std::string out;  // what is printed before the failure line ("*": anything)
};

void expect_refusals(const std::string& command, const std::vector<refusal>& cases) {
    scratch s;
    write_file(s.path("old"), pattern_bytes(512, 2));
    for (const refusal& c : cases) {
        const folder_state before = snapshot(s);
        std::vector<std::string> args = {"--" + command};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result r = tool(args, s.dir);
        const std::string what = c.args.empty() ? "no options" : c.args.back();
        EXPECT_EQ(r.status, c.code % 256) << what;
        const std::string tail = fail_line(command, c.code);
        if (c.out == "*")  // the dumps of a fresh salt, then the failure
            EXPECT_TRUE(r.out.size() > tail.size() && r.out.substr(r.out.size() - tail.size()) == tail) << r.out;
        else
            EXPECT_EQ(r.out, c.out + tail) << what;
        EXPECT_EQ(changes_since(s, before), "") << what;
    }
}

}  // namespace

TEST(Mkpsd, PatternOfEachLockHoldsTheDigestChain) {
    scratch s;
    write_file(s.path("pw"), bytes(PASSWORD.begin(), PASSWORD.end()));
    struct lock_case {
        const char* option;
        uint8_t byte6, byte8;
        uint32_t mask;
        size_t field;
    };
    const lock_case cases[] = {
        {"jtag", 0x10, 0x00, 0x300, 0x80},
        {"usb", 0x00, 0x02, 0x300, 0x80},
        {"scan", 0x08, 0x00, 0xC00, 0xA0},
        {"jtagusb", 0x10, 0x02, 0x300, 0x80},
    };
    for (const lock_case& c : cases) {
        const std::string out = std::string(c.option) + ".efuse";
        run_result r = tool({"--mkpsd", "--password", PASSWORD, "--option", c.option, "--output", out}, s.dir);
        ASSERT_EQ(r.status, 0) << c.option << r.out;
        const bytes p = read_file(s.path(out));
        ASSERT_EQ(p.size(), 512u);
        EXPECT_EQ(read_file(s.path(out + ".dec")), p) << c.option;
        EXPECT_EQ(file_mode(s.path(out + ".dec")), 0600) << c.option;
        EXPECT_EQ(p[6], c.byte6) << c.option;
        EXPECT_EQ(p[8], c.byte8) << c.option;
        EXPECT_EQ(get32(p, 0x0C), c.mask) << c.option;
        const bytes field = slice(p, c.field, 32);
        const bytes salt = slice(field, 28, 4);
        EXPECT_LT(salt[3], 0x80) << "a value of rand() below 2^31";
        EXPECT_EQ(hex(field), py_password_pattern(bytes(PASSWORD.begin(), PASSWORD.end()), salt)) << c.option;
        bytes rest = p;
        for (size_t i : {size_t{6}, size_t{8}, size_t{0x0C}, size_t{0x0D}}) rest[i] = 0;
        for (size_t i = 0; i < 32; ++i) rest[c.field + i] = 0;
        EXPECT_TRUE(all_zero(rest, 0, 512)) << c.option;
        // Both dumps are printed, the password never.
        EXPECT_EQ(r.out, hex_dump(salt) + hex_dump(field)) << c.option;
        EXPECT_EQ(r.out.find(PASSWORD), std::string::npos);

        // password_generator gives the same pattern for the password and salt.
        write_file(s.path("salt"), salt);
        run_result g = password_generator({"--password", "pw", "--salt", "salt"}, s.dir);
        ASSERT_EQ(g.status, 0) << g.out;
        EXPECT_EQ(read_file(s.path("pw_S" + hex(salt) + ".bin")), field) << c.option;
    }
}

TEST(Mkpsd, Refusals) {
    const std::string invalid = "qev log : Invalid password ! [16 chars]\n";
    expect_refusals("mkpsd", {
                                 {{}, 7023, ""},
                                 {{"--option", "jtag", "--output", "o"}, 7023, ""},
                                 {{"--password", PASSWORD, "--nosuch", "x", "--option", "jtag", "--output", "o"}, 7023, ""},
                                 {{"--password", PASSWORD, "--o", "jtag"}, 7023, ""},
                                 {{"--password", PASSWORD.substr(0, 15), "--option", "jtag", "--output", "o"}, 7028, invalid},
                                 {{"--password", PASSWORD + "x", "--option", "jtag", "--output", "o"}, 7028, invalid},
                                 {{"--password", PASSWORD, "--output", "o"}, 7043, ""},
                                 {{"--password", PASSWORD, "--option", "JTAG", "--output", "o"}, 7047, ""},
                                 {{"--password", PASSWORD, "--option", "jtag", "--output", "no/such/dir/o"}, 7120, "*"},
                                 {{"--password", PASSWORD, "--option", "jtag", "--output", std::string(252, 'o')}, 7120, "*"},
                             });
}

TEST(Mkpsd, WithoutOutputTheDumpsArePrinted) {
    scratch s;
    run_result r = tool({"--mkpsd", "--password", PASSWORD, "--option", "scan"}, s.dir);
    EXPECT_EQ(r.status, 7114 % 256);
    // 4 salt bytes and 32 pattern bytes: 36 two-digit numbers on three lines.
    const std::string tail = fail_line("mkpsd", 7114);
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    const std::string dumps = r.out.substr(0, r.out.size() - tail.size());
    EXPECT_EQ(dumps.size(), 36u * 3);
    EXPECT_EQ(std::count(dumps.begin(), dumps.end(), '\n'), 2);
    EXPECT_TRUE(list_dir(s.dir).empty());
}

TEST(Mkcusid, NumberAndTextForms) {
    scratch s;
    struct id_case {
        std::string id;
        bytes stored;  // at 0x108
    };
    const id_case cases[] = {
        {"0x1A", {0x1A, 0, 0, 0, 0, 0, 0, 0}},
        {"0X1a", {0x1A, 0, 0, 0, 0, 0, 0, 0}},
        {"0x1Azz", {0x1A, 0, 0, 0, 0, 0, 0, 0}},
        // Sixteen digits fill the 64-bit number whatever the platform's long.
        {"0x0123456789ABCDEF", {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}},
        {"0xFFFFFFFFFFFFFFFF", bytes(8, 0xFF)},
        {"abcde", {'a', 'b', 'c', 'd', 'e', 0}},
        {"abcdefgh", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0}},
        {"0x000", {'0', 'x', '0', '0', '0', 0}},
    };
    for (const id_case& c : cases) {
        run_result r = tool({"--mkcusid", "--customerid", c.id, "--output", "id.efuse"}, s.dir);
        ASSERT_EQ(r.status, 0) << c.id << r.out;
        EXPECT_EQ(r.out, "") << c.id;
        const bytes p = read_file(s.path("id.efuse"));
        ASSERT_EQ(p.size(), 512u);
        EXPECT_EQ(read_file(s.path("id.efuse.dec")), p) << c.id;
        EXPECT_EQ(get32(p, 0x0C), 0x10000u) << c.id;
        EXPECT_EQ(slice(p, 0x108, c.stored.size()), c.stored) << c.id;
        bytes rest = p;
        rest[0x0E] = 0;
        for (size_t i = 0; i < c.stored.size(); ++i) rest[0x108 + i] = 0;
        EXPECT_TRUE(all_zero(rest, 0, 512)) << c.id;
    }
}

TEST(Mkcusid, Refusals) {
    const std::string invalid = "qev log : Invalid customer ID  ! [5-8 chars]\n";
    expect_refusals("mkcusid", {
                                   {{}, 7211, ""},
                                   {{"--output", "o"}, 7211, ""},
                                   {{"--customerid", "abcde", "--nosuch", "x", "--output", "o"}, 7211, ""},
                                   {{"--customerid", "abcd", "--output", "o"}, 7216, invalid},
                                   {{"--customerid", "abcdefghi", "--output", "o"}, 7216, invalid},
                                   {{"--customerid", "0x0", "--output", "o"}, 7216, invalid},
                                   {{"--customerid", "0x00", "--output", "o"}, 7216, invalid},
                                   {{"--customerid", "0x1234567890ABCDEF0", "--output", "o"}, 7216, invalid},
                                   {{"--customerid", "abcde"}, 7234, ""},
                                   {{"--customerid", "abcde", "--output", "no/such/dir/o"}, 7240, ""},
                                   {{"--customerid", "abcde", "--output", std::string(252, 'o')}, 7240,
                                    "qev log: error! file name too long: " + std::string(252, 'o') + ".dec\n"},
                               });
}

TEST(DevicePatterns, ExistingFilesLinksAndFailedWrites) {
    const std::vector<std::string> commands[] = {
        {"--mkpsd", "--password", PASSWORD, "--option", "usb", "--output", "p.efuse"},
        {"--mkcusid", "--customerid", "abcde", "--output", "p.efuse"},
    };
    for (const std::vector<std::string>& args : commands) {
        SCOPED_TRACE(args[0]);
        scratch s;
        write_file(s.path("precious"), pattern_bytes(100, 4));
        write_file(s.path("precious2"), pattern_bytes(100, 7));
        write_file(s.path("p.efuse"), pattern_bytes(512, 5));
        write_file(s.path("p.efuse.dec"), pattern_bytes(512, 6));
        // A write that fails (a file size limit below 512 bytes) changes neither file.
        const folder_state before = snapshot(s);
        run_result r = tool_with_file_limit(300, args, s.dir);
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_EQ(changes_since(s, before), "");

        // Links at both names are replaced, never written through.
        ASSERT_EQ(unlink(s.path("p.efuse").c_str()), 0);
        ASSERT_EQ(unlink(s.path("p.efuse.dec").c_str()), 0);
        ASSERT_EQ(symlink("precious", s.path("p.efuse").c_str()), 0);
        ASSERT_EQ(symlink("precious2", s.path("p.efuse.dec").c_str()), 0);
        r = tool(args, s.dir);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(s.path("precious")), pattern_bytes(100, 4));
        EXPECT_EQ(read_file(s.path("precious2")), pattern_bytes(100, 7));
        EXPECT_EQ(sh("test -L p.efuse || test -L p.efuse.dec", s.dir).status, 1);
        EXPECT_EQ(read_file(s.path("p.efuse")), read_file(s.path("p.efuse.dec")));
        EXPECT_EQ(file_mode(s.path("p.efuse.dec")), 0600);

        // A folder at the copy's name is refused before anything appears.
        ASSERT_EQ(unlink(s.path("p.efuse.dec").c_str()), 0);
        ASSERT_EQ(mkdir(s.path("p.efuse.dec").c_str(), 0700), 0);
        const folder_state with_folder = snapshot(s);
        r = tool(args, s.dir);
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_EQ(changes_since(s, with_folder), "");
    }
}
