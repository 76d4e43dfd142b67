// keysig and keysig3 as child processes: floors, defaults, refusals, the
// signing-key checks and the temporary file; tables checked with python3.
#include "bytes.h"
#include "keymax.h"
#include "support.h"

#include <gtest/gtest.h>

using namespace qt;

namespace {

// The hash-form entry hash of a key: SHA-256 of its BootRsaKey.
std::string entry_hash(const std::string& key) { return py_sha256(from_hex(boot_rsa_key_hex(key))); }

}  // namespace

TEST(Keysig, EmptySlotsTakeTheFirstKeyOfTheirTable) {
    scratch s;
    const std::string root = test_key("rsa2048_a.ned");
    const std::string user = test_key("rsa2048_c.nex");
    // keysig with rkey1, ukey1, skey and output only: argument count 10.
    run_result r = tool({"--keysig", "--rkey1", root, "--ukey1", user, "--skey", root, "--output", "km", "--level", "x"},
                        s.dir);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(list_dir(s.dir), std::vector<std::string>{"km"});
    const bytes km = read_file(s.path("km"));
    ASSERT_EQ(km.size(), 2264u);
    const std::string root_hash = entry_hash(root), user_hash = entry_hash(user);
    for (size_t t : {size_t{1848}, size_t{2056}}) {
        EXPECT_EQ(std::string(km.begin() + t, km.begin() + t + 4), "@KMX");
        EXPECT_EQ(hex(slice(km, t + 4, 12)), "01" "00" "1000" "d0000000" "04" "30" "0000");
        for (size_t j = 0; j < 4; ++j) {
            const bytes e = slice(km, t + 16 + 48 * j, 48);
            EXPECT_EQ(hex(slice(e, 0, 16)), "404b4559" "30000000" "0106" "3000" "52324841");
            EXPECT_EQ(hex(slice(e, 16, 32)), t == 1848 ? root_hash : user_hash) << t << " " << j;
        }
    }
}

TEST(Keysig, FloorsAndRefusals) {
    scratch s;
    const std::string a = test_key("rsa2048_a.ned"), c = test_key("rsa2048_c.nex");
    struct refusal {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    const refusal cases[] = {
        {{"--keysig", "--rkey1", a, "--ukey1", c, "--skey"}, 5255, ""},
        {{"--keysig3", "--rkey1", a, "--ukey1", c, "--skey"}, 5312, ""},
        {{"--keysig", "--rkey1", a, "--skey", a, "--output", "km"}, 5255, "qev log: error! Illegal key file (null)\n"},
        {{"--keysig3", "--ukey1", c, "--skey", a, "--output", "km"}, 5312, "qev log: error! Illegal key file (null)\n"},
        {{"--keysig3", "--rkey1", a, "--rkey3", "gone", "--ukey1", c, "--skey", a, "--output", "km"}, 5312,
         "qev log: error! Illegal key file gone\n"},
        {{"--keysig3", "--rkey1", a, "--ukey1", c, "--output", "km", "--level", "x"}, -1, ""},
        {{"--keysig3", "--rkey1", a, "--ukey1", c, "--skey", a, "--level", "3"}, -1, ""},
    };
    for (const refusal& k : cases) {
        run_result r = tool(k.args, s.dir);
        const std::string command = k.args[0].substr(2);
        EXPECT_EQ(r.out, k.message + fail_line(command, k.code)) << k.args.size();
        EXPECT_EQ(r.status, k.code & 0xFF);
        EXPECT_TRUE(list_dir(s.dir).empty());
    }
}

TEST(Keysig, SigningKeyMustBeASoundRootKey) {
    scratch s;
    const std::string a = test_key("rsa2048_a.ned");
    const std::string c = test_key("rsa2048_c.ned");
    // A key package whose user key is a signs like a itself.
    bytes package = read_file(a);
    bytes rest = pattern_bytes(2296, 8);
    package.insert(package.end(), rest.begin(), rest.end());
    write_file(s.path("a.pkg"), package);

    struct signer {
        std::string skey;
        int code;
    };
    for (const signer& k : {signer{c, 2877}, signer{test_key("rsa2048_a.nxd"), 2844},
                            signer{test_key("rsa2048_a.nex"), 2844}, signer{test_key("rsa2048_a.txt"), 2877},
                            signer{s.path("a.pkg"), 0}}) {
        run_result r = keysig3(s, {test_key("rsa2048_a.nex"), test_key("rsa2048_b.nex")}, {c}, k.skey, "km");
        EXPECT_EQ(r.status, k.code & 0xFF) << k.skey << r.out;
        EXPECT_EQ(exists(s.path("km")), k.code == 0) << k.skey;
        EXPECT_FALSE(exists(s.path("km.tmp")));
    }
    public_pem(a, s.path("pub.pem"));
    const bytes b = slice(read_file(s.path("km")), 16, 2248);
    bytes message = slice(b, 0, 64);
    message.insert(message.end(), b.begin() + 320, b.end());
    write_file(s.path("msg"), message);
    write_file(s.path("sig"), slice(b, 64, 256));
    EXPECT_EQ(sh("openssl dgst -sha256 -verify pub.pem -signature sig msg", s.dir).out, "Verified OK\n");
}

TEST(Keysig, KeyFilesWithoutKeyDataStayInTheTable) {
    scratch s;
    const std::string a = test_key("rsa2048_a.ned");
    run_result r = keysig3(s, {a, test_key("rsa2048_b.txt")}, {test_key("rsa2048_c.nex")}, a, "km");
    ASSERT_EQ(r.status, 0) << r.out;
    const bytes km = read_file(s.path("km"));
    const bytes entry = slice(km, 1848 + 16 + 48, 48);
    EXPECT_EQ(entry[9], 0);
    EXPECT_EQ(hex(slice(entry, 12, 36)), std::string(72, '0'));
    uint8_t out[32];
    EXPECT_EQ(qev_load_sha2_from_keymax(km.data(), out, 1), 828);
    // Such a key file carries no hash either: it never matches the empty entry.
    const std::string txt = test_key("rsa2048_b.txt");
    EXPECT_EQ(qev_sig_key_check_v3(s.path("km").c_str(), txt.c_str(), 1, nullptr), 2877);
    EXPECT_EQ(qev_sig_key_check(s.path("km").c_str(), txt.c_str(), 1), 2776);
    r = keysig3(s, {a, txt}, {test_key("rsa2048_c.nex")}, txt, "km2");
    EXPECT_EQ(r.status, 2877 & 0xFF) << r.out;
    EXPECT_EQ(list_dir(s.dir), std::vector<std::string>{"km"});
}

TEST(Keysig, TemporaryFileAndOutputNeverReplaceAFile) {
    scratch s;
    const std::string a = test_key("rsa2048_a.ned");
    const std::string c = test_key("rsa2048_c.nex");
    // An existing "<output>.tmp" is left alone and fails the step.
    write_text(s.path("km.tmp"), "keep");
    run_result r = keysig3(s, {a}, {c}, a, "km");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(read_text(s.path("km.tmp")), "keep");
    EXPECT_FALSE(exists(s.path("km")));
    // An output naming one of the key files.
    write_file(s.path("root.ned"), read_file(a));
    r = keysig3(s, {"root.ned"}, {c}, "root.ned", "root.ned");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(read_file(s.path("root.ned")), read_file(a));
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"km.tmp", "root.ned"}));
    // A derived temporary name beyond 255 characters.
    r = keysig3(s, {a}, {c}, a, std::string(253, 'k'));
    EXPECT_EQ(r.out, "qev log: error! file name too long: " + std::string(253, 'k') + ".tmp\n" +
                         fail_line("keysig3", -1));
}
