// efsgen, efsgen3 and efsproc run as the tool with an eFuse-file key; the
// encrypted patterns are opened with openssl and python3.
#include "support.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qt;

namespace {

constexpr size_t KEYMAX_IN_PACKAGE = 4680;
constexpr size_t ROOT_TABLE_IN_KEYMAX = 1848;

// A signed keymax "km" (root key rsa2048_a, user key rsa2048_b) and the
// package "pkg" of the user key, the keymax and the AES key rsa2048_b.aes.
void make_package(const scratch& s) {
    run_result k = keysig3(s, {test_key("rsa2048_a.nex")}, {test_key("rsa2048_b.nex")}, test_key("rsa2048_a.ned"), "km");
    ASSERT_EQ(k.status, 0) << k.out;
    run_result b = tool({"--keybnd3", "--ukey", test_key("rsa2048_b.ned"), "--rootkeymax", "km", "--aeskey",
                         test_key("rsa2048_b.aes"), "--output", "pkg"},
                        s.dir);
    ASSERT_EQ(b.status, 0) << b.out;
}

// The root-key hash by python3's hashlib: SHA-256 of the four root entry
// hashes of a signed keymax.
std::string root_key_hash(const bytes& keymax) {
    bytes hashes;
    for (size_t i = 0; i < 4; ++i) {
        bytes h = slice(keymax, ROOT_TABLE_IN_KEYMAX + 32 + 48 * i, 32);
        hashes.insert(hashes.end(), h.begin(), h.end());
    }
    return py_sha256(hashes);
}

// An encrypted pattern opened with the eFuse key's public numbers (openssl
// pkeyutl, chunk by chunk) and openssl enc under the key and IV found.
struct opened {
    bytes block, pattern;
};
opened open_with_openssl(const bytes& encrypted, const scratch& s) {
    const std::string pem = s.path("efuse.pub.pem");
    if (!exists(pem)) public_pem(efuse_key("efuse.ned"), pem);
    opened o;
    for (size_t at : {size_t{0}, size_t{256}}) {
        bytes chunk = openssl_raw_public(pem, slice(encrypted, at, 256));
        o.block.insert(o.block.end(), chunk.begin(), chunk.end());
    }
    o.pattern = openssl_aes_cbc(slice(o.block, 64, 32), slice(o.block, 96, 16), slice(encrypted, 512, 512), false);
    return o;
}

// Runs of the command (with the eFuse key) that fail: each ends with its
// code in the failure line and leaves the folder as it was.
struct refusal {
    std::vector<std::string> args;  // behind the command name
    int code;
};
void expect_refusals(const scratch& s, const std::string& command, const std::vector<refusal>& cases) {
    for (const refusal& c : cases) {
        const folder_state before = snapshot(s);
        std::vector<std::string> args = {"--" + command};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result r = efuse_tool(args, s.dir);
        const std::string what = c.args.empty() ? "no options" : c.args.back();
        EXPECT_EQ(r.status, c.code % 256) << what << r.out;
        EXPECT_NE(r.out.find(fail_line(efuse_tool_path(), command, c.code)), std::string::npos) << what << r.out;
        EXPECT_EQ(changes_since(s, before), "") << what;
    }
}

}  // namespace

TEST(Efsgen, PackagePatternOpensWithOutsideTools) {
    scratch s;
    make_package(s);
    const bytes pkg = read_file(s.path("pkg"));
    run_result r = efuse_tool({"--efsgen", "--qevuserkey", "pkg", "--debug", "enable"}, s.dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const bytes encrypted = read_file(s.path("pkg.efuse"));
    const bytes debug = read_file(s.path("pkg.efuse.debug"));
    ASSERT_EQ(encrypted.size(), 1024u);
    ASSERT_EQ(debug.size(), 512u);
    EXPECT_EQ(file_mode(s.path("pkg.efuse.debug")), 0600);

    // The control block, as the stage encryption writes it for one sector,
    // with its altered ranges.
    const opened o = open_with_openssl(encrypted, s);
    const bytes& b = o.block;
    EXPECT_EQ(get16(b, 0), 0);
    EXPECT_EQ(get16(b, 2), 512);
    EXPECT_EQ(get16(b, 4), 1);
    EXPECT_EQ(get16(b, 6), 1);
    EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 16), "QEVC");
    EXPECT_EQ(std::string(b.begin() + 252, b.begin() + 256), "QEVC");
    for (size_t at : {16, 20, 24, 28}) EXPECT_EQ(get32(b, at), 512u) << at;
    EXPECT_EQ(get16(b, 250), 512);
    EXPECT_EQ(hex(slice(b, 32, 32)), py_sha256(slice(encrypted, 512, 512)));
    EXPECT_EQ(std::string(b.begin() + 136, b.begin() + 143), "AES-CBC");
    EXPECT_EQ(b[162], 0);
    EXPECT_TRUE(all_zero(b, 112, 136));
    EXPECT_TRUE(all_zero(b, 163, 250));
    EXPECT_TRUE(all_zero(b, 0x100, 0x151));
    EXPECT_FALSE(all_zero(b, 0x151, 0x200));

    // The plain pattern: the package's root-key hash and AES key, the flags.
    EXPECT_EQ(o.pattern, debug);
    const bytes& p = o.pattern;
    EXPECT_EQ(hex(slice(p, 0x20, 32)), root_key_hash(slice(pkg, KEYMAX_IN_PACKAGE, 2264)));
    EXPECT_EQ(slice(p, 0x40, 32), slice(pkg, 6944, 32));
    EXPECT_EQ(p[0xB2], 0x0E);
    EXPECT_EQ(p[0xB6], 0x43);
    bytes rest = p;
    memset(rest.data() + 0x20, 0, 64);
    rest[0xB2] = rest[0xB6] = 0;
    EXPECT_TRUE(all_zero(rest, 0, 512)) << "only the hash, the key and the flags are set";
}

TEST(Efsgen, KeySourcesNamesAndTwin) {
    scratch s;
    make_package(s);
    write_file(s.path("a.aes"), pattern_bytes(32, 7));
    const bytes pkg = read_file(s.path("pkg"));
    const std::string hash = root_key_hash(read_file(s.path("km")));
    struct source_case {
        std::vector<std::string> args;
        std::string output;
        bytes aes;  // empty: no AES key
        bool debug;
    };
    const source_case cases[] = {
        {{"--efsgen", "--rootkeymax", "km", "--aeskey", "a.aes", "--debug", "enable"}, "km.efuse",
         pattern_bytes(32, 7), true},
        {{"--efsgen", "--rootkeymax", "km", "--debug", "enable"}, "km.efuse", {}, true},
        // The package wins over the keymax and the AES key file.
        {{"--efsgen", "--qevuserkey", "pkg", "--rootkeymax", "km", "--aeskey", "a.aes", "--output", "o.efuse", "--debug",
          "enable"},
         "o.efuse", slice(pkg, 6944, 32), true},
        {{"--efsgen3", "--rootkeymax", "km", "--aeskey", "a.aes", "--output", "v3.efuse", "--debug", "enable", "--level",
          "v3"},
         "v3.efuse", pattern_bytes(32, 7), true},
        {{"--efsgen", "--rootkeymax", "km", "--output", "plain-only.efuse", "--debug", "yes"}, "plain-only.efuse", {},
         false},
    };
    for (const source_case& c : cases) {
        run_result r = efuse_tool(c.args, s.dir);
        ASSERT_EQ(r.status, 0) << c.output << r.out << r.err;
        const bytes encrypted = read_file(s.path(c.output));
        ASSERT_EQ(encrypted.size(), 1024u) << c.output;
        EXPECT_EQ(exists(s.path(c.output + ".debug")), c.debug) << c.output;
        const bytes p = open_with_openssl(encrypted, s).pattern;
        if (c.debug) {
            EXPECT_EQ(read_file(s.path(c.output + ".debug")), p) << c.output;
        }
        EXPECT_EQ(hex(slice(p, 0x20, 32)), hash) << c.output;
        EXPECT_EQ(slice(p, 0x40, 32), c.aes.empty() ? bytes(32, 0) : c.aes) << c.output;
        EXPECT_EQ(p[0xB6], c.aes.empty() ? 0x41 : 0x43) << c.output;
        EXPECT_EQ(p[0xB2], 0x0E) << c.output;
        EXPECT_EQ(get32(p, 0x0C), 0u) << c.output;
        std::remove(s.path(c.output).c_str());
        std::remove(s.path(c.output + ".debug").c_str());
    }
}

TEST(Efsgen, RefusalsLeaveNothing) {
    scratch s;
    make_package(s);
    const bytes pkg = read_file(s.path("pkg"));
    const bytes km = read_file(s.path("km"));
    write_file(s.path("a.aes"), pattern_bytes(32, 7));
    write_file(s.path("a33.aes"), pattern_bytes(33, 7));
    write_file(s.path("short.pkg"), slice(pkg, 0, 5000));
    write_file(s.path("short.km"), slice(km, 0, 2000));
    bytes bad_magic = km;
    bad_magic[ROOT_TABLE_IN_KEYMAX] ^= 1;
    write_file(s.path("magic.km"), bad_magic);
    // One bit of a root entry's hash: the tables still pass, the signature
    // does not, and the root-key hash would match no key.
    bytes bad_root = km;
    bad_root[ROOT_TABLE_IN_KEYMAX + 32] ^= 1;
    write_file(s.path("root.km"), bad_root);
    bytes bad_root_pkg = pkg;
    bad_root_pkg[KEYMAX_IN_PACKAGE + ROOT_TABLE_IN_KEYMAX + 32] ^= 1;
    write_file(s.path("root.pkg"), bad_root_pkg);
    // A package whose user key is not the one its keymax lists.
    bytes other = read_file(test_key("rsa2048_c.ned"));
    other.insert(other.end(), pkg.begin() + 4680, pkg.end());
    write_file(s.path("other.pkg"), other);
    write_file(s.path("old.efuse"), pattern_bytes(1024, 3));
    ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0600), 0);

    const std::vector<refusal> cases = {
        {{}, 12847},
        {{"--rootkeymax", "missing"}, 12847},
        {{"--aeskey", "a.aes"}, 12847},
        {{"--rootkeymax", "km", "--aeskey", "missing"}, 12880},
        {{"--qevuserkey", "pkg", "--aeskey", "missing"}, 12880},
        {{"--qevuserkey", "missing", "--rootkeymax", "km"}, 12885},
        {{"--qevuserkey", "short.pkg", "--rootkeymax", "km"}, 12885},
        {{"--rootkeymax", "short.km"}, 12828},
        {{"--rootkeymax", "fifo"}, 12828},
        {{"--qevuserkey", "fifo"}, 12885},
        {{"--rootkeymax", "km", "--aeskey", "fifo"}, 12860},
        {{"--rootkeymax", "short.km", "--aeskey", "a.aes"}, 12856},
        {{"--rootkeymax", "km", "--aeskey", "a33.aes"}, 12860},
        {{"--qevuserkey", "other.pkg"}, 9052},
        {{"--rootkeymax", "magic.km"}, 798},
        {{"--rootkeymax", "root.km"}, 12840},
        {{"--rootkeymax", "root.km", "--aeskey", "a.aes", "--debug", "enable"}, 12840},
        {{"--qevuserkey", "root.pkg"}, 12840},
        {{"--rootkeymax", "km", "--rootkeymx", "km"}, 12773},
        {{"--rootkeymax", "km", "--output"}, 12773},
        {{"--rootkeymax", "km", "--output", "km"}, 12932},
        {{"--rootkeymax", "km", "--aeskey", "a.aes", "--output", "a.aes"}, 12932},
        {{"--rootkeymax", "km", "--output", std::string(256, 'o')}, 12773},
        {{"--rootkeymax", "km", "--output", "no/such/dir/o"}, 12932},
        {{"--rootkeymax", "km", "--output", "old.efuse", "--aeskey", "missing"}, 12880},
        {{"--rootkeymax", "km", "--output", "old.efuse", "--debug", "enable", "--aeskey", "a33.aes"}, 12860},
        // The derived intermediate name "<output>.chk-<number>" does not fit.
        {{"--rootkeymax", "km", "--output", std::string(245, 'o')}, 5951},
        {{"--rootkeymax", "km", "--output", std::string(250, 'o'), "--debug", "enable"}, 5951},
    };
    expect_refusals(s, "efsgen", cases);
    // The twin parses the options again: they fail it alike.
    expect_refusals(s, "efsgen3", {{{"--rootkeymax", "km", "--output", "old.efuse", "--rootkeymx", "km"}, 12773}});
}

TEST(Efsgen, FailedWriteAndSymlinkOutput) {
    scratch s;
    make_package(s);
    write_file(s.path("precious"), pattern_bytes(100, 9));
    // A write beyond 700 bytes fails: the 1024-byte stage file cannot be made.
    const folder_state before = snapshot(s);
    run_result r = program_with_file_limit(efuse_tool_path(), 700,
                                           {"--efsgen", "--qevuserkey", "pkg", "--debug", "enable"}, s.dir);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(changes_since(s, before), "");

    // A symlink at the output name is replaced; its target stays as it was.
    ASSERT_EQ(symlink("precious", s.path("link.efuse").c_str()), 0);
    r = efuse_tool({"--efsgen", "--qevuserkey", "pkg", "--output", "link.efuse"}, s.dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(s.path("precious")), pattern_bytes(100, 9));
    EXPECT_EQ(file_size(s.path("link.efuse")), 1024);
    EXPECT_EQ(sh("test -L link.efuse", s.dir).status, 1);
}

TEST(Efsproc, RoundTripDebugCopyAndFreshKeys) {
    scratch s;
    const bytes p = efuse_sample_pattern(5);
    write_file(s.path("p"), p);
    // Stale intermediates of an earlier run, under the names the steps use
    // first, are neither in the way nor touched.
    write_file(s.path("p.efuse.chk"), pattern_bytes(10, 1));
    ASSERT_EQ(symlink("p", s.path("p.efuse.dec.out").c_str()), 0);

    ASSERT_EQ(efuse_tool({"--efsproc", "--input", "p"}, s.dir).status, 0);
    ASSERT_EQ(file_size(s.path("p.efuse")), 1024);
    run_result r = efuse_tool({"--efsproc", "--input", "p.efuse", "--option", "decrypt"}, s.dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(s.path("p.efuse.dec")), p);
    EXPECT_EQ(file_mode(s.path("p.efuse.dec")), 0600);
    EXPECT_EQ(read_file(s.path("p.efuse.chk")), pattern_bytes(10, 1));
    EXPECT_EQ(read_file(s.path("p.efuse.dec.out")), p);
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"p", "p.efuse", "p.efuse.chk", "p.efuse.dec", "p.efuse.dec.out"}));

    // "debug": the encrypted output and its decryption beside it; --o is
    // the first option it begins, output.
    r = efuse_tool({"--efsproc", "--input", "p", "--o", "q", "--option", "debug"}, s.dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(file_size(s.path("q")), 1024);
    EXPECT_EQ(read_file(s.path("q.dec")), p);
    EXPECT_EQ(file_mode(s.path("q.dec")), 0600);

    // Each encryption has its own AES key, IV and filler.
    const bytes first = read_file(s.path("p.efuse")), second = read_file(s.path("q"));
    EXPECT_NE(slice(first, 0, 512), slice(second, 0, 512));
    EXPECT_NE(slice(first, 512, 512), slice(second, 512, 512));
    EXPECT_EQ(open_with_openssl(second, s).pattern, p);

    // An encrypted input without "decrypt": nothing is done.
    const folder_state before = snapshot(s);
    r = efuse_tool({"--efsproc", "--input", "q", "--option", "debug"}, s.dir);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(changes_since(s, before), "");
}

TEST(Efsproc, RefusalsLeaveNothing) {
    scratch s;
    const bytes p = efuse_sample_pattern(6);
    write_file(s.path("p"), p);
    write_file(s.path("p513"), pattern_bytes(513));
    write_file(s.path("empty"), {});
    write_file(s.path("random.efuse"), pattern_bytes(1024, 8));
    write_file(s.path("old"), pattern_bytes(700, 8));
    write_file(s.path("old.dec"), pattern_bytes(512, 9));
    ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0600), 0);
    // A pattern encrypted with another eFuse-file key.
    scratch other;
    const std::string other_tool = tool_copy(other.dir, true, "efuse_key_file = " + test_key("rsa2048_c.ned") + "\n");
    ASSERT_EQ(run(other_tool, {"--efsproc", "--input", s.path("p"), "--output", s.path("other.efuse")}, s.dir).status,
              0);
    // An input that already is a control block gives no encrypted pattern.
    bytes block(512, 0);
    block[3] = 0x02;  // u16 512 at 2 and at 250
    block[251] = 0x02;
    memcpy(block.data() + 12, "QEVC", 4);
    memcpy(block.data() + 252, "QEVC", 4);
    put32(block, 20, 512);
    write_file(s.path("block"), block);

    const std::vector<refusal> cases = {
        {{}, 16301},
        {{"--input", "missing"}, 16301},
        {{"--input", "p", "--bogus", "x"}, 16301},
        {{"--input", "p513"}, 16307},
        {{"--input", "empty"}, 16307},
        {{"--input", "fifo"}, 16307},
        {{"--input", "/dev/zero"}, 16307},
        {{"--input", "other.efuse", "--option", "decrypt"}, 1602},
        {{"--input", "random.efuse", "--option", "decrypt", "--output", "old"}, 1602},
        {{"--input", "block"}, 6845},
        {{"--input", "block", "--output", "old"}, 6845},
        {{"--input", "block", "--output", "old", "--option", "debug"}, 6845},
        {{"--input", "p", "--output", "p"}, 5951},
        {{"--input", "p", "--output", std::string(256, 'o')}, 16301},
        {{"--input", "p", "--output", std::string(245, 'o')}, 5951},
        {{"--input", "p", "--output", std::string(252, 'o'), "--option", "debug"}, 5951},
        {{"--input", "p", "--output", "no/such/dir/o"}, 5951},
    };
    expect_refusals(s, "efsproc", cases);
}

TEST(EfusePatterns, OutputsNeverReplaceTheKeyOrItsSetting) {
    scratch s;
    make_package(s);
    write_file(s.path("plain"), efuse_sample_pattern(11));
    run_result e = efuse_tool({"--efsgen", "--qevuserkey", "pkg", "--output", "enc"}, s.dir);
    ASSERT_EQ(e.status, 0) << e.out;
    // A tool of the test's own, whose setting names a copy of the key here.
    write_file(s.path("k.ned"), read_file(efuse_key("efuse.ned")));
    const std::string program = tool_copy(s.dir, true, "efuse_key_file = ../k.ned\n");
    const std::string conf = s.path("bin/qev_encrypt_pmb.conf");
    ASSERT_EQ(symlink("k.ned", s.path("k.link").c_str()), 0);
    ASSERT_EQ(link(s.path("k.ned").c_str(), s.path("k.hard").c_str()), 0);
    // (arguments, code) for each output that is the key (by its name, a
    // symlink or a hard link) or the settings file.
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{"--efsgen", "--qevuserkey", "pkg", "--output", "k.ned"}, 12932},
        {{"--efsgen", "--qevuserkey", "pkg", "--output", "k.link"}, 12932},
        {{"--efsgen", "--qevuserkey", "pkg", "--output", "k.hard"}, 12932},
        {{"--efsgen", "--qevuserkey", "pkg", "--output", conf}, 12932},
        {{"--efsgen", "--qevuserkey", "pkg", "--output", "k", "--debug", "enable"}, 5951},  // "k.debug"
        {{"--efsproc", "--input", "plain", "--output", "k.ned"}, 5951},
        {{"--efsproc", "--input", "plain", "--output", conf}, 5951},
        {{"--efsproc", "--input", "enc", "--option", "decrypt", "--output", "k.ned"}, 5951},
        {{"--efsproc", "--input", "enc", "--option", "decrypt", "--output", conf}, 5951},
    };
    ASSERT_EQ(symlink("k.ned", s.path("k.debug").c_str()), 0);
    const bytes key = read_file(s.path("k.ned"));
    const std::string setting = read_text(conf);
    for (const auto& [args, code] : cases) {
        SCOPED_TRACE(args[0] + " " + args.back());
        const folder_state before = snapshot(s);
        run_result r = run(program, args, s.dir);
        EXPECT_EQ(r.out, fail_line(program, args[0].substr(2), code));
        EXPECT_EQ(changes_since(s, before), "");
        EXPECT_EQ(read_file(s.path("k.ned")), key);
        EXPECT_EQ(read_text(conf), setting);
    }
    // The same tool still encrypts with that key.
    run_result ok = run(program, {"--efsgen", "--qevuserkey", "pkg", "--output", "fine.efuse"}, s.dir);
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
}
