// Key packages: keybnd3 and keybnd as child processes, and the package check
// in-process, on keymaxes that keysig3 writes.
#include "key_package.h"
#include "support.h"

#include <cstring>
#include <gtest/gtest.h>
#include <regex>
#include <unistd.h>

using namespace qt;

namespace {

// A folder with the user key c as u.bin and a signed keymax k.bin (roots a
// and b, users c and d, signed with a).
struct package_folder {
    scratch s;
    // Throws because gtest's ASSERT macros cannot be used in a constructor. A failed setup then
    // fails the test at once instead of letting it go on without a keymax. The user key is one of
    // the two listed users, which the packages built here depend on.
    package_folder() {
        write_file(s.path("u.bin"), read_file(test_key("rsa2048_c.ned")));
        run_result r = keysig3(s, {test_key("rsa2048_a.nex"), test_key("rsa2048_b.nex")},
                               {test_key("rsa2048_c.nex"), test_key("rsa2048_d.nex")}, test_key("rsa2048_a.ned"), "k.bin");
        if (r.status != 0) throw std::runtime_error("keysig3 failed: " + r.out);
    }
    std::string path(const std::string& n) const { return s.path(n); }
};

// The one file of the folder whose name matches, or "".
std::string find_file(const scratch& s, const std::string& pattern) {
    // The pattern has to match the whole name. If several names match, the last one listed is
    // returned, so callers remove old results first.
    std::string found;
    for (const std::string& n : list_dir(s.dir))
        if (std::regex_match(n, std::regex(pattern))) found = n;
    return found;
}


}  // namespace

TEST(Keybnd, DefaultNameAndAFreshAesKey) {
    package_folder f;
    const bytes user = read_file(f.path("u.bin")), km = read_file(f.path("k.bin"));
    bytes first_key;
    for (int run = 0; run < 2; ++run) {
        run_result r = tool({"--keybnd3", "--ukey", "u.bin", "--rootkeymax", "k.bin"}, f.s.dir);
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string name = find_file(f.s, R"(u\.bin-k\.bin-[0-9A-F]{2}-[0-9A-F]{2}\.key)");
        ASSERT_FALSE(name.empty());
        const bytes p = read_file(f.path(name));
        ASSERT_EQ(p.size(), 6976u);
        EXPECT_EQ(slice(p, 0, 4680), user);
        EXPECT_EQ(slice(p, 4680, 2264), km);
        EXPECT_EQ(file_mode(f.path(name)), 0600);
        EXPECT_EQ(qev_key_blob_check(f.path(name).c_str()), 0);
        if (run == 0)
            first_key = slice(p, 6944, 32);
        else
            EXPECT_NE(slice(p, 6944, 32), first_key);
        std::remove(f.path(name).c_str());
    }
}

TEST(Keybnd, AesKeyFromAKeyFileOrAPackage) {
    package_folder f;
    write_file(f.path("a.aes"), read_file(test_key("rsa2048_a.aes")));
    run_result r = tool({"--keybnd3", "--ukey", "u.bin", "--rootkeymax", "k.bin", "--aeskey", "a.aes"}, f.s.dir);
    ASSERT_EQ(r.status, 0) << r.out;
    const bytes p = read_file(f.path("u.bin-k.bin-a.aes.key"));
    ASSERT_EQ(p.size(), 6976u);
    EXPECT_EQ(slice(p, 6944, 32), read_file(f.path("a.aes")));

    // Here the earlier package serves as the AES key source and its last 32 bytes are used. As the
    // other inputs are the same, the result must equal that package in full.
    r = tool({"--keybnd", "--ukey", "u.bin", "--rootkeymax", "k.bin", "--aeskey", "u.bin-k.bin-a.aes.key", "--output",
              "p2.key"},
             f.s.dir);
    ASSERT_EQ(r.status, 0) << r.out;
    const bytes p2 = read_file(f.path("p2.key"));
    EXPECT_EQ(p2, p);
}

TEST(Keybnd, UserKeyIsAlwaysItsFirst4680Bytes) {
    package_folder f;
    const bytes c = read_file(f.path("u.bin"));
    // Three records and a 40-byte tail: zero-filled to 4680.
    bytes three = slice(c, 0, 1656);
    three.resize(1696);
    write_file(f.path("u3.bin"), three);
    // A package given as the user key: its first 4680 bytes.
    bytes pkg = c;
    // 2296 is 2264 + 32, so the file has the size of a package, but what follows the user key is a
    // mere pattern and must be ignored.
    bytes rest = pattern_bytes(2296, 12);
    pkg.insert(pkg.end(), rest.begin(), rest.end());
    write_file(f.path("u.pkg"), pkg);
    for (const char* ukey : {"u3.bin", "u.pkg"}) {
        run_result r = tool({"--keybnd3", "--ukey", ukey, "--rootkeymax", "k.bin", "--output", "out.key"}, f.s.dir);
        ASSERT_EQ(r.status, 0) << ukey << r.out;
        const bytes p = read_file(f.path("out.key"));
        ASSERT_EQ(p.size(), 6976u) << ukey;
        bytes expected = read_file(f.path(ukey));
        // Works in both directions: the short file is padded with zeros and the long one is cut.
        expected.resize(4680);
        EXPECT_EQ(slice(p, 0, 4680), expected) << ukey;
    }
}

TEST(Keybnd, RefusalsLeaveTheFolderAsItWas) {
    package_folder f;
    const bytes km = read_file(f.path("k.bin"));
    write_file(f.path("k416.bin"), slice(km, 1848, 416));
    write_file(f.path("k2265.bin"), [&] {
        bytes b = km;
        b.push_back(0);
        return b;
    }());
    // Keymaxes whose user table still lists the user key but that are no
    // longer sound: signature, header, root slot, root and user table.
    auto mutated = [&](const std::string& name, size_t at, uint8_t flip) {
        bytes b = km;
        b[at] ^= flip;
        write_file(f.path(name), b);
    };
    mutated("sig.bin", 16 + 64 + 100, 0x01);
    mutated("header.bin", 16 + 44, 0x01);
    mutated("slot.bin", 16 + 9, 0x01);
    mutated("rootmagic.bin", 1848, 0x01);
    mutated("usermagic.bin", 2056 + 1, 0x01);
    mutated("count.bin", 2056 + 12, 0x07);
    mutated("payload.bin", 1848 + 100, 0x01);
    write_file(f.path("a33.aes"), pattern_bytes(33, 2));
    write_file(f.path("a.aes"), pattern_bytes(32, 5));
    write_file(f.path("root.ned"), read_file(test_key("rsa2048_a.ned")));
    write_file(f.path("keep.key"), pattern_bytes(100, 3));
    ASSERT_EQ(link(f.path("u.bin").c_str(), f.path("u.hard").c_str()), 0);
    const folder_state before = snapshot(f.s);

    struct refusal {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    const std::vector<std::string> ok = {"--ukey", "u.bin", "--rootkeymax", "k.bin"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = ok;
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    auto keymax = [&](const char* name) {
        return std::vector<std::string>{"--ukey", "u.bin", "--rootkeymax", name, "--output", "keep.key"};
    };
    const refusal cases[] = {
        {{}, 5363, "qev log: error! v3 Illegal input ukey\n"},
        {{"--ukey", "none", "--rootkeymax", "k.bin"}, 5363, "qev log: error! v3 Illegal input ukey\n"},
        {{"--ukey", "u.bin"}, 5363, "qev log: error! v3 Illegal input rootkeymax\n"},
        {{"--ukey", "u.bin", "--rootkeymax", "none"}, 5363, "qev log: error! v3 Illegal input rootkeymax\n"},
        {{"--ukey", "root.ned", "--rootkeymax", "k.bin", "--output", "o.key"}, 5391, ""},
        {keymax("k416.bin"), 5391, ""},
        {keymax("k2265.bin"), 5391, ""},
        {keymax("sig.bin"), 5391, ""},
        {keymax("header.bin"), 5391, ""},
        {keymax("slot.bin"), 5391, ""},
        {keymax("rootmagic.bin"), 5391, ""},
        {keymax("usermagic.bin"), 5391, ""},
        {keymax("count.bin"), 5391, ""},
        {keymax("payload.bin"), 5391, ""},
        {with({"--aeskey", "a33.aes", "--output", "o.key"}), 5391, ""},
        {with({"--aeskey", "none", "--output", "o.key"}), 5391, ""},
        {with({"--aeskey", "a33.aes", "--output", "keep.key"}), 5391, ""},
        // The output names an input: each of them, through a hard link too.
        {with({"--output", "u.bin"}), 5391, ""},
        {with({"--output", "k.bin"}), 5391, ""},
        {with({"--aeskey", "a.aes", "--output", "a.aes"}), 5391, ""},
        {with({"--output", "u.hard"}), 5391, ""},
        {with({"--output", "no/o.key"}), 5391, ""},
        {with({"--output", "/dev/null"}), 5391, ""},
    };
    for (const refusal& c : cases) {
        std::vector<std::string> args = {"--keybnd3"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result r = tool(args, f.s.dir);
        EXPECT_EQ(r.out, c.message + fail_line("keybnd3", c.code)) << args.back();
        EXPECT_EQ(r.status, c.code & 0xFF);
        EXPECT_EQ(changes_since(f.s, before), "") << args.back();
    }
    // A package whose write fails late (a full disk) is not reported as
    // written, and the earlier package stays.
    run_result r = tool_with_file_limit(4000, {"--keybnd3", "--ukey", "u.bin", "--rootkeymax", "k.bin", "--output",
                                               "keep.key"},
                                        f.s.dir);
    EXPECT_EQ(r.out, fail_line("keybnd3", 5391));
    EXPECT_EQ(changes_since(f.s, before), "");
}

TEST(Keybnd, SymlinkAtTheOutputIsReplaced) {
    package_folder f;
    write_text(f.path("precious"), "keep me");
    ASSERT_EQ(symlink("precious", f.path("p.key").c_str()), 0);
    const folder_state before = snapshot(f.s);
    EXPECT_EQ(tool({"--keybnd3", "--ukey", "k.bin", "--rootkeymax", "k.bin", "--output", "p.key"}, f.s.dir).status,
              5391 & 0xFF);
    EXPECT_EQ(changes_since(f.s, before), "");
    run_result r = tool({"--keybnd3", "--ukey", "u.bin", "--rootkeymax", "k.bin", "--output", "p.key"}, f.s.dir);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_text(f.path("precious")), "keep me");
    EXPECT_TRUE(regular_file_at(f.path("p.key")));
    EXPECT_EQ(file_size(f.path("p.key")), 6976);
    EXPECT_EQ(file_mode(f.path("p.key")), 0600);
}

TEST(Keybnd, ForwardsToKeybnd3AndFailsOnceAtItsOwnParse) {
    package_folder f;
    run_result r = tool({"--keybnd", "--ukey", "u.bin", "--rootkeymax", "k.bin", "--output", "o.key"}, f.s.dir);
    ASSERT_EQ(r.status, 0) << r.out;
    const bytes p = read_file(f.path("o.key"));
    ASSERT_EQ(p.size(), 6976u);
    EXPECT_EQ(slice(p, 0, 4680), read_file(f.path("u.bin")));
    EXPECT_EQ(slice(p, 4680, 2264), read_file(f.path("k.bin")));
    const folder_state before = snapshot(f.s);
    r = tool({"--keybnd", "--ukey", "u.bin", "--bogus", "x", "--rootkeymax", "k.bin", "--output", "o2.key"}, f.s.dir);
    EXPECT_EQ(r.out, fail_line("keybnd", 5363));
    size_t n = 0;
    for (size_t at = r.err.find("'--bogus'"); at != std::string::npos; at = r.err.find("'--bogus'", at + 1)) ++n;
    EXPECT_EQ(n, 1u) << r.err;
    EXPECT_EQ(changes_since(f.s, before), "");
    r = tool({"--keybnd"}, f.s.dir);
    EXPECT_EQ(r.out, "qev log: error! v3 Illegal input ukey\n" + fail_line("keybnd", 5363));
}

TEST(KeyBlobCheck, CodesAndNoTemporaryLeft) {
    package_folder f;
    ASSERT_EQ(tool({"--keybnd3", "--ukey", "u.bin", "--rootkeymax", "k.bin", "--output", "p.key"}, f.s.dir).status, 0);
    const bytes p = read_file(f.path("p.key"));

    // The user table's entries replaced by the version-2 hash of the user key.
    bytes n_e = slice(p, 0, 256);
    n_e.insert(n_e.end(), p.begin() + 552, p.begin() + 556);
    const bytes v2_hash = from_hex(py_sha256(n_e));
    bytes v2 = p;
    for (size_t i = 0; i < 4; ++i) memcpy(v2.data() + 6736 + 32 + 48 * i, v2_hash.data(), 32);
    write_file(f.path("v2.key"), v2);
    // The AES key plays no part; a keymax part that is no keymax does.
    bytes other_aes = p;
    memset(other_aes.data() + 6944, 0x5A, 32);
    write_file(f.path("aes.key"), other_aes);
    bytes no_keymax = p;
    memset(no_keymax.data() + 4680, 0, 2264);
    write_file(f.path("nokmx.key"), no_keymax);
    write_file(f.path("short.key"), slice(p, 0, 5000));
    make_socket(f.s, "sock");
    // A package name whose temporary names would pass 255 characters.
    const std::string long_name = f.path(std::string(250 - f.s.dir.size() - 1, 'p'));
    write_file(long_name, p);
    const std::vector<std::string> before = list_dir(f.s.dir);

    struct blob_case {
        std::string path;
        int code;
        std::string message;  // what the output begins with
    };
    const blob_case cases[] = {
        {f.path("p.key"), 0, ""},
        {f.path("aes.key"), 0, ""},
        {f.path("v2.key"), 9038, "qev log : ERROR ! key file [" + f.path("v2.key") + "] is v2 but used as v3!\n"},
        {f.path("nokmx.key"), 9052, ""},
        {f.path("short.key"), 9052, ""},
        {f.path("k.bin"), 9052, ""},
        {long_name, 9052, "qev log: error! file name too long: " + long_name + "-rsa-"},
        {f.path("none"), 8986, ""},
        {f.path("sock"), 8998, ""},
    };
    for (const blob_case& c : cases) {
        int rc = 0;
        std::string out = capture_stdout([&] { rc = qev_key_blob_check(c.path.c_str()); });
        EXPECT_EQ(rc, c.code) << c.path;
        EXPECT_EQ(out.substr(0, c.message.size()), c.message) << c.path;
        if (c.path != long_name) {
            EXPECT_EQ(out, c.message) << c.path;
        }
        EXPECT_EQ(list_dir(f.s.dir), before) << c.path;
    }
    EXPECT_EQ(qev_key_blob_check(nullptr), 8986);
}
