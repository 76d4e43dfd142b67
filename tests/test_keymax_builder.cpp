// keysig and keysig3 as child processes: floors, defaults, refusals, the
// signing-key checks and the temporary file; tables checked with python3.
#include "bytes.h"
#include "keymax.h"
#include "support.h"

#include <cstring>
#include <gtest/gtest.h>
#include <unistd.h>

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

TEST(Keysig, FloorsAndRefusalsLeaveTheFolderAsItWas) {
    scratch s;
    const std::string a = test_key("rsa2048_a.ned"), c = test_key("rsa2048_c.nex");
    // Key files that give no key data, and an earlier output that stays.
    write_file(s.path("empty.key"), {});
    write_file(s.path("short.key"), slice(read_file(a), 0, 100));
    write_file(s.path("garbage.key"), pattern_bytes(4680, 9));
    write_file(s.path("km"), pattern_bytes(2264, 4));
    struct refusal {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    const std::string illegal = "qev log: error! Illegal key file ";
    const refusal cases[] = {
        {{"--keysig", "--rkey1", a, "--ukey1", c, "--skey"}, 5255, ""},
        {{"--keysig3", "--rkey1", a, "--ukey1", c, "--skey"}, 5312, ""},
        {{"--keysig", "--rkey1", a, "--skey", a, "--output", "km"}, 5255, illegal + "(null)\n"},
        {{"--keysig3", "--ukey1", c, "--skey", a, "--output", "km"}, 5312, illegal + "(null)\n"},
        {{"--keysig3", "--rkey1", a, "--rkey3", "gone", "--ukey1", c, "--skey", a, "--output", "km"}, 5312,
         illegal + "gone\n"},
        {{"--keysig3", "--rkey1", a, "--ukey1", c, "--output", "km", "--level", "x"}, -1, ""},
        {{"--keysig3", "--rkey1", a, "--ukey1", c, "--skey", a, "--level", "3"}, -1, ""},
        // No key data: the entry would stay empty.
        {{"--keysig3", "--rkey1", a, "--ukey1", "empty.key", "--skey", a, "--output", "km"}, 5312,
         illegal + "empty.key\n"},
        {{"--keysig", "--rkey1", a, "--rkey2", "short.key", "--ukey1", c, "--skey", a, "--output", "km"}, 5255,
         illegal + "short.key\n"},
        {{"--keysig3", "--rkey1", a, "--ukey4", "garbage.key", "--ukey1", c, "--skey", a, "--output", "km"}, 5312,
         illegal + "garbage.key\n"},
        {{"--keysig", "--rkey1", a, "--ukey1", test_key("rsa2048_b.txt"), "--skey", a, "--output", "km"}, 5255,
         illegal + test_key("rsa2048_b.txt") + "\n"},
        {{"--keysig3", "--rkey1", test_key("rsa2048_b.pem"), "--ukey1", c, "--skey", a, "--output", "km"}, 5312,
         illegal + test_key("rsa2048_b.pem") + "\n"},
    };
    const folder_state before = snapshot(s);
    for (const refusal& k : cases) {
        run_result r = tool(k.args, s.dir);
        const std::string command = k.args[0].substr(2);
        EXPECT_EQ(r.out, k.message + fail_line(command, k.code)) << k.args.size();
        EXPECT_EQ(r.status, k.code & 0xFF);
        EXPECT_EQ(changes_since(s, before), "") << r.out;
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
    const bytes b = slice(read_file(s.path("km")), 16, 2248);
    bytes message = slice(b, 0, 64);
    message.insert(message.end(), b.begin() + 320, b.end());
    EXPECT_TRUE(openssl_verifies_key_file(a, message, slice(b, 64, 256)));
}

TEST(Keysig, SigningKeysThatCannotSignWriteNothing) {
    // Copies of the root key a with one flipped bit in D, in N and in E, and
    // with an E record of 2, 33 and 256 words (its key data is then no
    // BootRsaKey, or does not fit the block). Each is also the listed root
    // key, so only the signing can refuse it.
    scratch s;
    const bytes a = read_file(test_key("rsa2048_a.ned"));
    auto changed = [&](const std::string& name, size_t at, uint8_t flip, uint32_t e_words) {
        bytes k = a;
        k[at] ^= flip;
        if (e_words) put32(k, 552 + 544, e_words);
        write_file(s.path(name), k);
    };
    changed("d.ned", 2 * 552 + 77, 0x10, 0);
    changed("n.ned", 100, 0x04, 0);
    changed("e.ned", 552 + 1, 0x02, 0);
    changed("e2.ned", 0, 0, 2);
    changed("e33.ned", 0, 0, 33);
    changed("e256.ned", 0, 0, 256);
    write_file(s.path("km"), pattern_bytes(2264, 6));
    struct signer {
        std::string skey;
        std::string root;
        int code;
        std::string message;
    };
    const signer cases[] = {
        {"d.ned", test_key("rsa2048_a.nex"), 2844, ""},
        {"n.ned", "n.ned", 2844, ""},
        {"e.ned", "e.ned", 2844, ""},
        {"e2.ned", "e2.ned", 5290, "qev log : keymax signature does not verify under the key it carries!\n"},
        {"e33.ned", "e33.ned", -1, "qev log : fatal error! block here...\n"},
        {"e256.ned", "e256.ned", -1, "qev log : fatal error! block here...\n"},
    };
    const folder_state before = snapshot(s);
    for (const signer& k : cases) {
        run_result r = keysig3(s, {k.root}, {test_key("rsa2048_c.nex")}, k.skey, "km");
        EXPECT_EQ(r.out, k.message + fail_line("keysig3", k.code)) << k.skey;
        EXPECT_EQ(changes_since(s, before), "") << k.skey;
    }
}

TEST(Keysig, AnEmptyEntryNeverMatches) {
    // A keymax with an entry for which no key data was built (type 0, zero
    // hash), as keysig no longer writes one: the root-key hash refuses it,
    // and a key file without key data matches nothing.
    scratch s;
    const std::string a = test_key("rsa2048_a.ned");
    ASSERT_EQ(keysig3(s, {a, test_key("rsa2048_b.nex")}, {test_key("rsa2048_c.nex")}, a, "km").status, 0);
    bytes km = read_file(s.path("km"));
    memset(km.data() + 1848 + 16 + 48 + 9, 0, 48 - 9);
    write_file(s.path("km0"), km);
    uint8_t out[32];
    EXPECT_EQ(qev_load_sha2_from_keymax(km.data(), out, 1), 828);
    const std::string txt = test_key("rsa2048_b.txt");
    EXPECT_EQ(qev_sig_key_check_v3(s.path("km0").c_str(), txt.c_str(), 1, nullptr), 2877);
    EXPECT_EQ(qev_sig_key_check(s.path("km0").c_str(), txt.c_str(), 1), 2776);
}

TEST(Keysig, TemporaryFileAndOutputNeverReplaceAFile) {
    scratch s;
    const std::string a = test_key("rsa2048_a.ned");
    const std::string c = test_key("rsa2048_c.nex");
    // A "<output>.tmp" left by a killed run neither blocks the run nor is
    // touched, be it a file or a symlink; the run leaves no temporary.
    write_text(s.path("km.tmp"), "keep");
    write_text(s.path("precious"), "keep me");
    ASSERT_EQ(symlink("precious", s.path("km2.tmp").c_str()), 0);
    for (const char* out : {"km", "km2"}) {
        run_result r = keysig3(s, {a}, {c}, a, out);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(file_size(s.path(out)), 2264);
    }
    EXPECT_EQ(read_text(s.path("km.tmp")), "keep");
    EXPECT_EQ(read_text(s.path("precious")), "keep me");
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"km", "km.tmp", "km2", "km2.tmp", "precious"}));

    // An output naming one of the key files (also through a link), a device,
    // a late write failure: the folder stays as it was.
    write_file(s.path("root.ned"), read_file(a));
    write_file(s.path("user.nex"), read_file(c));
    ASSERT_EQ(link(s.path("root.ned").c_str(), s.path("root.hard").c_str()), 0);
    ASSERT_EQ(symlink("user.nex", s.path("user.soft").c_str()), 0);
    const folder_state before = snapshot(s);
    for (const char* out : {"root.ned", "user.nex", "root.hard", "user.soft", "/dev/null"}) {
        run_result r = keysig3(s, {"root.ned"}, {"user.nex"}, "root.ned", out);
        EXPECT_EQ(r.status, 255) << out;
        EXPECT_EQ(changes_since(s, before), "") << out;
    }
    run_result r = tool_with_file_limit(
        1000, {"--keysig3", "--rkey1", "root.ned", "--ukey1", "user.nex", "--skey", "root.ned", "--output", "km"},
        s.dir);
    EXPECT_EQ(r.out, fail_line("keysig3", -1));
    EXPECT_EQ(changes_since(s, before), "");

    // A symlink at the output name is replaced, not written through, and
    // only by a run that succeeds.
    ASSERT_EQ(symlink("precious", s.path("km3").c_str()), 0);
    const folder_state linked = snapshot(s);
    EXPECT_EQ(keysig3(s, {a}, {c}, test_key("rsa2048_b.ned"), "km3").status, 2877 & 0xFF);
    EXPECT_EQ(changes_since(s, linked), "");
    ASSERT_EQ(keysig3(s, {a}, {c}, a, "km3").status, 0);
    EXPECT_EQ(file_size(s.path("km3")), 2264);
    EXPECT_EQ(read_text(s.path("precious")), "keep me");
}

TEST(Keysig, LongestOutputNameLeavesRoomForANumberedTemporary) {
    scratch s;
    const std::string a = test_key("rsa2048_a.ned");
    const std::string c = test_key("rsa2048_c.nex");
    const std::string ok(240, 'k'), too_long(241, 'k');
    ASSERT_EQ(keysig3(s, {a}, {c}, a, ok).status, 0);
    EXPECT_EQ(file_size(s.path(ok)), 2264);
    const folder_state before = snapshot(s);
    run_result r = keysig3(s, {a}, {c}, a, too_long);
    EXPECT_EQ(r.out, "qev log: error! file name too long: " + too_long + ".tmp.2147483647\n" +
                         fail_line("keysig3", -1));
    EXPECT_EQ(changes_since(s, before), "");
}
