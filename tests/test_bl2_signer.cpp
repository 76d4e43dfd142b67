// BL2 packages: bl2sig3 and bl2sig run as the built tool, the two signer
// variants in-process; signatures are checked with openssl under the key
// that the package itself carries, digests with python3's hashlib.
#include "bl2_signer.h"
#include "boot_fixtures.h"
#include "bytes.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace qt;

namespace {

// Builds BL2 packages from one sample image and takes the results apart field by field. A folder
// shared by the suite holds the sample, a keymax and three key packages; apart from the unsigned
// and failed-write tests, each test writes into a scratch folder of its own. sign_and_check runs
// the tool and passes the output to expect_signed, which holds the signed layout. Both forms fill
// 49152 bytes and keep the payload at 4096: unsigned is 16 + 49136, signed is 2264 + 46888.
// Refusals are compared by exit code, printed text and what remains on disk.
constexpr size_t PACKAGE = 49152;
// The 16-byte nonce and 2248 bytes of keymax come first, so the signed block starts at 2264. An
// unsigned package has no keymax and its block starts at 16, which is why the same header field
// sits at two file offsets in these tests.
constexpr size_t BLOCK = 2264;  // the BL2 block of a signed package
// Size of one number's record in a binary key file. N's record comes first and E's second, and a
// record keeps its word count at byte 544.
constexpr size_t RECORD = 552;

// Takes the first buffer by value, so appending to it leaves the caller's bytes as they were.
bytes cat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
bytes payload_of(const bytes& input) {
    // The payload area is fixed at 45056 bytes: longer input is cut, shorter input is filled with
    // zeros. The 40000-byte sample therefore ends in 5056 zero bytes, while 50000 bytes of input
    // lose their last 4944.
    bytes p(input.begin(), input.begin() + std::min(input.size(), size_t{45056}));
    p.resize(45056, 0);
    return p;
}

// One folder for the suite: a sample BL2, a keymax signed by root key a that
// lists the user keys rsa1024, rsa2048_c and rsa4096, and a key package of
// each user key.
struct bl2_folder {
    // Declared first, so it exists before the constructor body writes into it. If that body
    // throws, this finished member is still destroyed and the folder goes with it.
    scratch s;
    bytes bl2 = pattern_bytes(40000, 7);
    bl2_folder() {
        write_file(s.path("bl2.bin"), bl2);
        // Root key a signs here, and the three user keys are the ones the tests sign with later. A
        // test that signs with another user key needs that key added to this list.
        run_result r = keysig3(s, {test_key("rsa2048_a.nex"), test_key("rsa2048_b.nex")},
                               {test_key("rsa1024.nex"), test_key("rsa2048_c.nex"), test_key("rsa4096.nex")},
                               test_key("rsa2048_a.ned"), "k.bin");
        // A constructor cannot use ASSERT, which returns from a void function, so a failed setup
        // step is reported by throwing.
        if (r.status != 0) throw std::runtime_error("keysig3 failed: " + r.out);
        for (const char* key : {"rsa1024", "rsa2048_c", "rsa4096"}) {
            // Binds each full user key to the keymax made above, so keysig3 has to run first. The
            // results are rsa1024.key, rsa2048_c.key and rsa4096.key.
            r = tool({"--keybnd3", "--ukey", test_key(std::string(key) + ".ned"), "--rootkeymax", "k.bin", "--output",
                      std::string(key) + ".key"},
                     s.dir);
            if (r.status != 0) throw std::runtime_error("keybnd3 failed: " + r.out);
        }
    }
    std::string path(const std::string& n) const { return s.path(n); }
};

// Builds the folder once per suite, because making the keymax and the key packages takes several
// tool runs. Tests share it, so they must leave bl2.bin, k.bin and the .key files unchanged; a
// test that needs a damaged copy writes it into its own scratch folder.
class Bl2Sign : public testing::Test {
protected:
    static void SetUpTestSuite() { folder = new bl2_folder(); }
    static void TearDownTestSuite() {
        delete folder;
        folder = nullptr;
    }
    static bl2_folder* folder;
};
bl2_folder* Bl2Sign::folder = nullptr;

// Checks a signed package against the key package or key file it was made
// with: layout, the embedded keymax, the key block against python's
// BootRsaKey of the user key, and openssl's verdict on the signature under
// the public key read from the package's own key block.
void expect_signed(const scratch& s, const std::string& file, const bytes& keymax, const std::string& user_key,
                   size_t L, int key_type, const bytes& input) {
    const bytes f = read_file(s.path(file));
    ASSERT_EQ(f.size(), PACKAGE);
    // The signed keymax with the nonce in place of its 16 zero bytes.
    EXPECT_EQ(slice(f, 16, 2248), slice(keymax, 16, 2248));
    const size_t b = BLOCK;
    EXPECT_EQ(get32(f, b), 0x56455140u);
    EXPECT_EQ(get32(f, b + 4), 46888u);
    EXPECT_EQ(f[b + 8], 64);
    EXPECT_EQ(f[b + 9], 0);
    EXPECT_EQ(get32(f, b + 16), 1u);
    EXPECT_EQ(get32(f, b + 20), 64u);
    EXPECT_EQ(get32(f, b + 24), 512u);
    EXPECT_EQ(get32(f, b + 28), 64 + L);
    EXPECT_EQ(get32(f, b + 32), static_cast<uint32_t>(key_type));
    EXPECT_EQ(get32(f, b + 36), 576u);
    EXPECT_EQ(get32(f, b + 40), 1256u);
    EXPECT_EQ(get32(f, b + 44), 46888 - 64 - L);
    EXPECT_EQ(get32(f, b + 52), 1832u);
    EXPECT_EQ(get32(f, b + 56), 45056u);
    EXPECT_TRUE(all_zero(f, b + 64 + L, b + 576));
    // Key entry in data form at 2840, its BootRsaKey at 2928, zero to 4096.
    EXPECT_EQ(std::string(f.begin() + 2840, f.begin() + 2844), "@KEY");
    EXPECT_EQ(f[2840 + 9], key_type);
    EXPECT_EQ(get16(f, 2840 + 20), 624);
    EXPECT_EQ(get16(f, 2840 + 24), 664);
    EXPECT_EQ(hex(slice(f, 2928, 1036)), boot_rsa_key_hex(user_key));
    EXPECT_TRUE(all_zero(f, 2888 + 1076, 4096));
    EXPECT_EQ(slice(f, 4096, 45056), payload_of(input));

    // openssl's verdict under the public key of the package's own key block.
    EXPECT_TRUE(openssl_verifies_boot_key(slice(f, 2928, 1036), cat(slice(f, b, 64), bytes(f.begin() + b + 64 + L, f.end())),
                                          slice(f, b + 64, L)));
}

// Runs a signing command and checks the written package as signed.
void sign_and_check(const scratch& s, const std::vector<std::string>& args, const bytes& keymax,
                    const std::string& user_key, size_t L, int key_type, const bytes& input) {
    std::vector<std::string> a = args;
    // The full path makes the output land in this scratch folder under a fixed name, so a later
    // call with the same folder replaces the earlier package.
    a.insert(a.end(), {"--output", s.path("checked.bin")});
    run_result r = tool(a, s.dir);
    // Without this stop, a failed run could be judged by a checked.bin left from the previous key.
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    expect_signed(s, "checked.bin", keymax, user_key, L, key_type, input);
}

}  // namespace

TEST_F(Bl2Sign, UnsignedPackageWithItsSkipSectors) {
    const bl2_folder& f = *folder;
    // One option value and the start it must give. Start 96 is just past the 64-byte header and
    // the 32-byte digest. Values 1 to 3 move it to a 512-byte boundary of the file: 1 gives 496,
    // and 16 + 496 = 512.
    struct skip_case {
        const char* value;  // null: no skipsector option
        uint32_t start;     // digested start, from the block at 16
    };
    // The start stops growing at 2032, file offset 2048, so 9 gives what four sectors would. The
    // value is read as hexadecimal with or without 0x, and one too wide for 32 bits ends at the
    // same limit.
    for (const skip_case& c : {skip_case{nullptr, 96}, skip_case{"0", 96}, skip_case{"1", 496}, skip_case{"2", 1008},
                               skip_case{"0x3", 1520}, skip_case{"9", 2032}, skip_case{"fffffffff", 2032}}) {
        const std::string what = c.value ? c.value : "none";
        std::vector<std::string> args = {"--bl2sig3", "--input", "bl2.bin", "--output", "u.bin"};
        if (c.value) args.insert(args.end(), {"--skipsector", c.value});
        run_result r = tool(args, f.s.dir);
        ASSERT_EQ(r.status, 0) << what << r.out;
        const bytes p = read_file(f.path("u.bin"));
        // Stops before the fixed offsets below are read from a package of another size.
        ASSERT_EQ(p.size(), PACKAGE) << what;
        EXPECT_EQ(get32(p, 16), 0x56455140u);
        EXPECT_EQ(get32(p, 20), 49136u);
        EXPECT_EQ(get32(p, 32), 0u);  // signature type
        EXPECT_EQ(get32(p, 44), c.start) << what;
        EXPECT_EQ(get32(p, 48), 0u);  // key type
        EXPECT_EQ(get32(p, 52), 576u);
        // The key area reaches from 576 to the payload, 576 + 3504 = 4080, whereas the signed form
        // gives its key entry 1256 bytes. Both lead to file offset 4096, since this block starts
        // at 16.
        EXPECT_EQ(get32(p, 56), 3504u);
        EXPECT_EQ(get32(p, 60), 49136 - c.start) << what;
        EXPECT_EQ(get32(p, 68), 4080u);
        EXPECT_EQ(get32(p, 72), 45056u);
        // The digest of the header and of everything from file offset 16 + start.
        bytes digested = cat(slice(p, 16, 64), bytes(p.begin() + 16 + c.start, p.end()));
        EXPECT_EQ(hex(slice(p, 80, 32)), py_sha256(digested)) << what;
        // Zero from the digest to the payload but for the three fields.
        EXPECT_EQ(get16(p, 616), 664);
        // These two offsets are where the signed form keeps its key entry offset (2264 + 36) and a
        // field of its key entry (2840 + 24). The 664 at 616 is that same entry field counted from
        // this block, 16 + 576 + 24. An unsigned package carries the values too, so they have to
        // be expected here.
        EXPECT_EQ(get32(p, 2300), 576u);
        EXPECT_EQ(get16(p, 2864), 664);
        bytes rest = slice(p, 112, 4096 - 112);
        // Clears the low two bytes of each field, which were compared above, so that one scan
        // covers the rest of the area. Subtracting 112 turns a file offset into an index of the
        // slice.
        for (size_t at : {616, 617, 2300, 2301, 2864, 2865}) rest[at - 112] = 0;
        EXPECT_TRUE(all_zero(rest, 0, rest.size())) << what;
        EXPECT_EQ(slice(p, 4096, 45056), payload_of(f.bl2)) << what;
    }
}

TEST_F(Bl2Sign, SignedWithAKeyPackageOfEachSize) {
    const bl2_folder& f = *folder;
    scratch s;
    // L is the signature length in bytes and type the key type that both the block header and the
    // key entry must hold.
    struct key_case {
        const char* key;
        size_t L;
        int type;
    };
    for (const key_case& c : {key_case{"rsa1024", 128, 1}, key_case{"rsa2048_c", 256, 2}, key_case{"rsa4096", 512, 3}}) {
        SCOPED_TRACE(c.key);
        const std::string package = f.path(std::string(c.key) + ".key");
        const bytes pkg = read_file(package);
        // A key package carries its keymax at 4680, 2264 bytes long. That copy is what the signed
        // package has to repeat after the nonce.
        sign_and_check(s, {"--bl2sig3", "--input", f.path("bl2.bin"), "--qevuserkey", package}, slice(pkg, 4680, 2264),
                       test_key(std::string(c.key) + ".ned"), c.L, c.type, f.bl2);
    }
}

TEST_F(Bl2Sign, SignedWithAUserKeyAndAKeymax) {
    const bl2_folder& f = *folder;
    scratch s;
    const bytes keymax = read_file(f.path("k.bin"));
    const bytes ned = read_file(test_key("rsa2048_c.ned"));
    // The three-record form of 1696 bytes builds key data and signs.
    bytes three = slice(ned, 0, 3 * RECORD);
    three.resize(1696, 0);
    write_file(s.path("three.bin"), three);
    for (const std::string& key : {test_key("rsa2048_c.ned"), s.path("three.bin")}) {
        SCOPED_TRACE(key);
        sign_and_check(s, {"--bl2sig", "--input", f.path("bl2.bin"), "--userkey", key, "--keymax", f.path("k.bin")},
                       keymax, test_key("rsa2048_c.ned"), 256, 2, f.bl2);
    }
}

TEST_F(Bl2Sign, RepacksThePayloadOfAPackage) {
    const bl2_folder& f = *folder;
    scratch s;
    const std::string pkg = f.path("rsa2048_c.key");
    auto make = [&](const std::string& input, const std::string& output, bool sign) {
        std::vector<std::string> args = {"--bl2sig3", "--input", input, "--output", output};
        if (sign) args.insert(args.end(), {"--qevuserkey", pkg});
        run_result r = tool(args, s.dir);
        EXPECT_EQ(r.status, 0) << r.out;
        return read_file(s.path(output));
    };
    const bytes unsigned_bl2 = make(f.path("bl2.bin"), "u.bin", false);
    const bytes signed_bl2 = make(f.path("bl2.bin"), "s.bin", true);
    // Signing the unsigned package: the same package but for the nonce, the
    // key entry's creation-time text and so the signature.
    bytes resigned = make(s.path("u.bin"), "su.bin", true);
    expect_signed(s, "su.bin", read_file(f.path("k.bin")), test_key("rsa2048_c.ned"), 256, 2, f.bl2);
    bytes expected = signed_bl2;
    for (auto [at, n] : {std::pair<size_t, size_t>{0, 16}, {2840 + 32, 16}, {2328, 256}})
        memcpy(expected.data() + at, resigned.data() + at, n);
    EXPECT_EQ(resigned, expected);
    // Packing a signed package unsigned: only the nonce differs.
    bytes repacked = make(s.path("s.bin"), "us.bin", false);
    ASSERT_EQ(repacked.size(), PACKAGE);
    EXPECT_EQ(slice(repacked, 16, PACKAGE - 16), slice(unsigned_bl2, 16, PACKAGE - 16));

    // A package cut short: its missing payload bytes are zero.
    write_file(s.path("short.bin"), slice(unsigned_bl2, 0, 10000));
    bytes cut = make(s.path("short.bin"), "cut.bin", false);
    EXPECT_EQ(slice(cut, 4096, 45056), payload_of(slice(f.bl2, 0, 10000 - 4096)));
    // A longer input that is no package: its first 45056 bytes, when all
    // the rest is zero padding.
    bytes big = pattern_bytes(45056, 9);
    big.resize(50000, 0);
    write_file(s.path("big.bin"), big);
    EXPECT_EQ(slice(make(s.path("big.bin"), "big.pkg", false), 4096, 45056), slice(big, 0, 45056));
}

TEST_F(Bl2Sign, DefaultOutputNames) {
    const bl2_folder& f = *folder;
    scratch s;
    write_file(s.path("b.bin"), f.bl2);
    const std::string pkg = f.path("rsa2048_c.key");
    // The command, the name it must choose and the block size that tells the two forms apart.
    // bl2sig3 uses one suffix for both forms; bl2sig has a separate suffix for each.
    struct name_case {
        std::vector<std::string> args;
        std::string name;
        uint32_t total;
    };
    const name_case cases[] = {
        {{"--bl2sig3", "--input", "b.bin"}, "b.bin.sig", 49136},
        {{"--bl2sig3", "--input", "b.bin", "--qevuserkey", pkg}, "b.bin.sig", 46888},
        {{"--bl2sig", "--input", "b.bin"}, "b.bin.pkg", 49136},
        {{"--bl2sig", "--input", "b.bin", "--qevuserkey", pkg}, "b.bin.encrypt", 46888},
    };
    for (const name_case& c : cases) {
        run_result r = tool(c.args, s.dir);
        ASSERT_EQ(r.status, 0) << c.name << r.out;
        const bytes p = read_file(s.path(c.name));
        ASSERT_EQ(p.size(), PACKAGE) << c.name;
        // The size field is at 16 + 4 in an unsigned package and at 2264 + 4 in a signed one, so
        // the expected total also decides where to look.
        EXPECT_EQ(get32(p, c.total == 49136 ? 20 : BLOCK + 4), c.total) << c.name;
        // The first two cases share a name; without the removal the second could find the first
        // one's file.
        std::remove(s.path(c.name).c_str());
    }
}

TEST_F(Bl2Sign, RefusalsLeaveAnExistingOutputAsItWas) {
    const bl2_folder& f = *folder;
    scratch s;
    write_file(s.path("bl2.bin"), f.bl2);
    const bytes pkg = read_file(f.path("rsa2048_c.key"));
    const bytes keymax = read_file(f.path("k.bin"));
    const bytes ned = read_file(test_key("rsa2048_c.ned"));
    write_file(s.path("p.key"), pkg);
    write_file(s.path("k.bin"), keymax);
    write_file(s.path("p6975.key"), slice(pkg, 0, 6975));
    write_file(s.path("k2263.bin"), slice(keymax, 0, 2263));
    bytes bad_words = keymax;
    bad_words[1712] = 0;
    write_file(s.path("kwords.bin"), bad_words);
    bytes bad_pkg_words = pkg;
    bad_pkg_words[6392] = 48;
    write_file(s.path("pwords.key"), bad_pkg_words);
    write_file(s.path("u.txt"), read_file(test_key("rsa2048_c.txt")));
    write_file(s.path("u1920.bin"), [&] {
        bytes b = slice(ned, 0, 3 * RECORD);
        b.resize(1920, 0);
        return b;
    }());
    // E's word count of 40: version-3 key data of 1232 bytes, beyond 1208.
    bytes wide_e = ned;
    qev_put_u32(wide_e.data() + RECORD + 544, 40);
    write_file(s.path("widee.ned"), wide_e);
    // A modulus of fewer than 1024 bits in a 32-word record: key data, but
    // a 127-byte signature.
    bytes short_n = read_file(test_key("rsa1024.ned"));
    short_n[127] = 0;
    write_file(s.path("shortn.ned"), short_n);
    make_socket(s, "sock");
    ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(s.path("dir.out").c_str(), 0700), 0);
    ASSERT_EQ(link(s.path("bl2.bin").c_str(), s.path("hard.bin").c_str()), 0);
    ASSERT_EQ(symlink("k.bin", s.path("to-keymax").c_str()), 0);
    // More than 45056 bytes that are no package: cut short, the device
    // would boot a truncated BL2.
    bytes long_bl2 = pattern_bytes(45056, 3);
    long_bl2.resize(50000, 0);
    long_bl2.back() = 1;
    write_file(s.path("long.bin"), long_bl2);
    write_file(s.path("out.bin"), pattern_bytes(300, 4));
    const folder_state before = snapshot(s);

    // chk4: the u16 at block offset 2848, payload byte 1016 of the signed form.
    char chk4[16];
    snprintf(chk4, sizeof chk4, "0x%x", get16(f.bl2, 1016));
    const std::string no_key_data = "qev log : sig fail! Ln=13727 chk3=0x0 chk4 = " + std::string(chk4) + "\n";

    const std::string long_name(256, 'o');
    const std::string too_long = "qev log: error! file name too long: " + long_name + "\n";

    struct refusal {
        std::vector<std::string> commands;
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    const std::vector<std::string> both = {"bl2sig3", "bl2sig"};
    const std::vector<std::string> in = {"--input", "bl2.bin", "--output", "out.bin"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = in;
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    const refusal cases[] = {
        // The handlers' own checks: bl2sig3 tests its inputs, bl2sig leaves
        // them to the signer.
        {{"bl2sig3"}, {}, 14269, ""},
        {{"bl2sig3"}, {"--input"}, 14269, ""},
        {{"bl2sig3"}, {"--qevuserkey", "p.key"}, 14289, ""},
        {{"bl2sig3"}, {"--input", "none", "--output", "out.bin"}, 14289, "qev log: error! Illegal [input] none\n"},
        {{"bl2sig3"}, with({"--qevuserkey", "none"}), 14289, "qev log: error! Illegal [qevuserkey] none\n"},
        {{"bl2sig3"}, with({"--userkey", "none", "--keymax", "k.bin"}), 14289, "qev log: error! Illegal [userkey] none\n"},
        {{"bl2sig3"}, with({"--userkey", "u.txt", "--keymax", "none"}), 14289, "qev log: error! Illegal [keymax] none\n"},
        {{"bl2sig3"}, {"--output", "out.bin"}, 14289, "qev log: error! Please set input first!\n"},
        {{"bl2sig3"}, {"--input", "bl2.bin", "--output", long_name}, 14289, too_long},
        {{"bl2sig"}, {}, 14367, ""},
        {{"bl2sig"}, {"--qevuserkey", "p.key"}, 14387, ""},
        {{"bl2sig"}, {"--output", "out.bin"}, 13366, ""},
        {{"bl2sig"}, {"--input", "none", "--output", "out.bin"}, 13432, ""},
        {{"bl2sig"}, with({"--qevuserkey", "none"}), 13452, ""},
        {{"bl2sig"}, {"--input", "bl2.bin", "--output", long_name}, 13432, too_long},
        // Strict options: a typo'd key option (or any unknown one) and an
        // option without its value fail with the handler's first code.
        {{"bl2sig3"}, with({"--qevusrekey", "p.key"}), 14269, ""},
        {{"bl2sig"}, with({"--qevusrekey", "p.key"}), 14367, ""},
        {{"bl2sig3"}, {"--input", "bl2.bin", "--qevuserkey", "p.key", "--output"}, 14269, ""},
        {{"bl2sig"}, {"--input", "bl2.bin", "--qevuserkey", "p.key", "--output"}, 14367, ""},
        // "--key" abbreviates --keymax: a keymax without its user key, as a
        // user key without its keymax, is refused instead of packing unsigned.
        {both, with({"--key", "p.key"}), 13517, "qev log: error! keymax given without userkey\n"},
        {both, with({"--keymax", "k.bin"}), 13517, "qev log: error! keymax given without userkey\n"},
        {both, with({"--userkey", "p.key"}), 13517, "qev log: error! userkey given without keymax\n"},
        {both, {"--input", "long.bin", "--output", "out.bin"}, 13440,
         "qev log: error! BL2 long.bin is 50000 bytes long, more than 45056\n"},
        // The signer's, through both.
        {both, with({"--qevuserkey", "p.key", "--skipsector", "1"}), 13400, ""},
        {both, with({"--skipsector", "two"}), 13384, "qev log: error! Illegal [skipsector] two\n"},
        {both, with({"--skipsector", "-1"}), 13384, "qev log: error! Illegal [skipsector] -1\n"},
        // Inputs that are no regular files are refused before a read.
        {both, {"--input", "sock", "--output", "out.bin"}, 13432, ""},
        {both, {"--input", "fifo", "--output", "out.bin"}, 13432, ""},
        {both, {"--input", "/dev/zero", "--output", "out.bin"}, 13432, ""},
        {both, with({"--qevuserkey", "sock"}), 13452, ""},
        {both, with({"--qevuserkey", "fifo"}), 13452, ""},
        {both, with({"--qevuserkey", "/dev/zero"}), 13452, ""},
        {both, with({"--userkey", "p.key", "--keymax", "sock"}), 13480, ""},
        {both, with({"--userkey", "p.key", "--keymax", "fifo"}), 13480, ""},
        {both, with({"--userkey", "sock", "--keymax", "k.bin"}), 13517, ""},
        {both, with({"--userkey", "/dev/zero", "--keymax", "k.bin"}), 13517, ""},
        // Outputs that cannot be made, or that name an input.
        {both, {"--input", "bl2.bin", "--output", "no/out.bin"}, 13432, ""},
        {both, {"--input", "bl2.bin", "--output", "dir.out"}, 13432, ""},
        {both, {"--input", "bl2.bin", "--output", "fifo"}, 13432, ""},
        {both, {"--input", "bl2.bin", "--output", "/dev/null"}, 13432, ""},
        {both, {"--input", "bl2.bin", "--output", "bl2.bin"}, 13432, ""},
        {both, {"--input", "bl2.bin", "--output", "hard.bin"}, 13432, ""},
        {both, {"--input", "bl2.bin", "--qevuserkey", "p.key", "--output", "p.key"}, 13432, ""},
        {both, {"--input", "bl2.bin", "--userkey", "p.key", "--keymax", "k.bin", "--output", "to-keymax"}, 13432, ""},
        {both, {"--input", "bl2.bin", "--userkey", "p.key", "--keymax", "k.bin", "--output", "p.key"}, 13432, ""},
        {both, with({"--qevuserkey", "p6975.key"}), 13462, ""},
        {both, with({"--userkey", "p.key", "--keymax", "k2263.bin"}), 13488, ""},
        {both, with({"--userkey", "p.key", "--keymax", "kwords.bin"}), 13541, ""},
        {both, with({"--qevuserkey", "pwords.key"}), 13541, ""},
        {both, with({"--userkey", "widee.ned", "--keymax", "k.bin"}), 13517, ""},
        {both, with({"--userkey", "u.txt", "--keymax", "k.bin"}), 13517, no_key_data},
        {both, with({"--userkey", "u1920.bin", "--keymax", "k.bin"}), 13517, no_key_data},
        {both, with({"--userkey", "shortn.ned", "--keymax", "k.bin"}), 13517,
         "qev log : sig fail! Ln=13727 chk3=0x298 chk4 = " + std::string(chk4) + "\n"},
    };
    for (const refusal& c : cases) {
        for (const std::string& command : c.commands) {
            std::vector<std::string> args = {"--" + command};
            args.insert(args.end(), c.args.begin(), c.args.end());
            run_result r = tool_with_timeout(20, args, s.dir);
            std::string trace = command;
            for (const std::string& a : c.args) trace += " " + a;
            EXPECT_EQ(r.out, c.message + fail_line(command, c.code)) << trace;
            EXPECT_EQ(r.status, c.code & 0xFF) << trace;
            EXPECT_EQ(changes_since(s, before), "") << trace;
        }
    }

    // A write that fails late (a file size limit below 48 KiB).
    run_result r = tool_with_file_limit(40 * 1024, {"--bl2sig3", "--input", "bl2.bin", "--output", "out.bin"}, s.dir);
    EXPECT_EQ(r.out, fail_line("bl2sig3", 13772));
    EXPECT_EQ(r.status, 13772 & 0xFF);
    EXPECT_EQ(changes_since(s, before), "");
}

TEST_F(Bl2Sign, KeymaxesAndKeysThatCannotBeTrustedAreRefused) {
    const bl2_folder& f = *folder;
    scratch s;
    write_file(s.path("bl2.bin"), f.bl2);
    const bytes pkg = read_file(f.path("rsa2048_c.key"));
    const bytes keymax = read_file(f.path("k.bin"));
    const bytes ned = read_file(test_key("rsa2048_c.ned"));
    // Keymaxes changed in one place each: the user table's magic, an entry
    // hash of each table, the block's root slot and its signature.
    const std::pair<const char*, size_t> keymax_changes[] = {
        {"user-magic", 2056}, {"root-hash", 1848 + 32}, {"user-hash", 2056 + 32 + 48}, {"slot", 16 + 9}, {"signature", 16 + 64 + 7},
    };
    struct trust_case {
        std::string name;
        std::vector<std::string> keys;  // behind --input and --output
        int code;
        std::string message;
    };
    std::vector<trust_case> cases;
    for (const auto& [name, at] : keymax_changes) {
        bytes k = keymax;
        k[at] ^= 0x01;
        write_file(s.path(std::string("k-") + name), k);
        bytes p = pkg;
        p[4680 + at] ^= 0x01;
        write_file(s.path(std::string("p-") + name), p);
        cases.push_back({std::string("keymax ") + name,
                         {"--userkey", test_key("rsa2048_c.ned"), "--keymax", std::string("k-") + name},
                         13545,
                         "qev log: error! the keymax of k-" + std::string(name) + " does not verify\n"});
        cases.push_back({std::string("package ") + name,
                         {"--qevuserkey", std::string("p-") + name},
                         13545,
                         "qev log: error! the keymax of p-" + std::string(name) + " does not verify\n"});
    }
    // One flipped bit in the user key: N or E gives a key the keymax does
    // not list; D a signature that does not verify under the key carried.
    for (const char number : {'N', 'E', 'D'}) {
        const std::string key = std::string("flip") + number + ".ned", package = std::string("flip") + number + ".key";
        write_file(s.path(key), bt::flipped(ned, number));
        write_file(s.path(package), bt::flipped(pkg, number));
        const int code = number == 'D' ? 13768 : 13525;
        auto message = [&](const std::string& k) {
            return code == 13525 ? "qev log: error! the keymax does not list the user key " + k + "\n"
                                 : "qev log: error! the signature does not verify under the key of " + k + "\n";
        };
        cases.push_back({key, {"--userkey", key, "--keymax", f.path("k.bin")}, code, message(key)});
        cases.push_back({package, {"--qevuserkey", package}, code, message(package)});
    }
    // A sound key that the keymax lists as a root key only, and a package
    // whose user key is another than the one its keymax lists.
    write_file(s.path("foreign.key"), bt::with_user_key(pkg, test_key("rsa2048_a.ned")));
    cases.push_back({"root key", {"--userkey", test_key("rsa2048_a.ned"), "--keymax", f.path("k.bin")}, 13525,
                     "qev log: error! the keymax does not list the user key " + test_key("rsa2048_a.ned") + "\n"});
    cases.push_back({"foreign", {"--qevuserkey", "foreign.key"}, 13525,
                     "qev log: error! the keymax does not list the user key foreign.key\n"});

    write_file(s.path("out.bin"), pattern_bytes(100, 2));
    const folder_state before = snapshot(s);
    for (const trust_case& c : cases) {
        for (const char* command : {"bl2sig3", "bl2sig"}) {
            std::vector<std::string> args = {std::string("--") + command, "--input", "bl2.bin", "--output", "out.bin"};
            args.insert(args.end(), c.keys.begin(), c.keys.end());
            run_result r = tool(args, s.dir);
            EXPECT_EQ(r.out, c.message + fail_line(command, c.code)) << command << " " << c.name;
            EXPECT_EQ(changes_since(s, before), "") << command << " " << c.name;
        }
    }
}

TEST_F(Bl2Sign, OutputNamesAndLinks) {
    const bl2_folder& f = *folder;
    scratch s;
    const std::string pkg = f.path("rsa2048_c.key");
    // (command, input name length, with a package, code): the default names
    // "%s.sig" (bl2sig3), "%s.pkg" and "%s.encrypt" (bl2sig) at 255
    // characters, and one beyond.
    const std::tuple<const char*, size_t, bool, const char*, int> cases[] = {
        {"bl2sig3", 251, false, ".sig", 0},      {"bl2sig3", 252, false, ".sig", 14289},
        {"bl2sig", 251, false, ".pkg", 0},       {"bl2sig", 252, false, ".pkg", 13432},
        {"bl2sig", 247, true, ".encrypt", 0},    {"bl2sig", 248, true, ".encrypt", 13432},
    };
    char name = 'a';
    for (const auto& [command, length, signed_form, suffix, code] : cases) {
        const std::string input(length, name++);
        SCOPED_TRACE(std::string(command) + " " + std::to_string(length));
        write_file(s.path(input), f.bl2);
        std::vector<std::string> args = {std::string("--") + command, "--input", input};
        if (signed_form) args.insert(args.end(), {"--qevuserkey", pkg});
        const folder_state before = snapshot(s);
        run_result r = tool(args, s.dir);
        if (code == 0) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(file_size(s.path(input + suffix)), static_cast<long long>(PACKAGE));
        } else {
            EXPECT_EQ(r.out, "qev log: error! file name too long: " + input + suffix + "\n" + fail_line(command, code));
            EXPECT_EQ(changes_since(s, before), "");
        }
    }
    // A symlink at the output name is replaced; its target stays.
    write_file(s.path("bl2.bin"), f.bl2);
    expect_link_replaced(s, "out.bin", [&] {
        run_result r = tool({"--bl2sig3", "--input", "bl2.bin", "--qevuserkey", pkg, "--output", "out.bin"}, s.dir);
        ASSERT_EQ(r.status, 0) << r.out;
    });
    EXPECT_EQ(file_size(s.path("out.bin")), static_cast<long long>(PACKAGE));
}

TEST_F(Bl2Sign, TheSecondVariantAddsFourHundredFiftySeven) {
    const bl2_folder& f = *folder;
    scratch s;
    const std::string bl2 = f.path("bl2.bin"), pkg = f.path("rsa2048_c.key"), km = f.path("k.bin");
    write_file(s.path("short.key"), slice(read_file(pkg), 0, 6000));
    bytes bad_words = read_file(km);
    bad_words[1712] = 0;
    write_file(s.path("kwords.bin"), bad_words);
    write_file(s.path("u.txt"), read_file(test_key("rsa2048_c.txt")));
    bytes bad_keymax = read_file(km);
    bad_keymax[2056] ^= 1;
    write_file(s.path("kmagic.bin"), bad_keymax);
    write_file(s.path("flipD.ned"), bt::flipped(read_file(test_key("rsa2048_c.ned")), 'D'));
    bytes long_bl2(45057, 1);
    write_file(s.path("long.bin"), long_bl2);
    const std::string out = s.path("out.bin"), txt = s.path("u.txt"), missing = s.path("none"),
                      short_pkg = s.path("short.key"), words = s.path("kwords.bin"), magic = s.path("kmagic.bin"),
                      flip_d = s.path("flipD.ned"), root = test_key("rsa2048_a.ned"), long_in = s.path("long.bin");
    struct variant_case {
        std::vector<const char*> slots;  // input, qevuserkey, userkey, keymax, output, skipsector
        int code;                        // of qev_bl2_sig_file_v3
        bool sig_fail_line;
    };
    const variant_case cases[] = {
        {{nullptr, nullptr, nullptr, nullptr, out.c_str(), nullptr}, 13366, false},
        {{bl2.c_str(), nullptr, nullptr, nullptr, out.c_str(), "zz"}, 13384, false},
        {{bl2.c_str(), pkg.c_str(), nullptr, nullptr, out.c_str(), "2"}, 13400, false},
        {{missing.c_str(), nullptr, nullptr, nullptr, out.c_str(), nullptr}, 13432, false},
        {{long_in.c_str(), nullptr, nullptr, nullptr, out.c_str(), nullptr}, 13440, false},
        {{bl2.c_str(), nullptr, pkg.c_str(), nullptr, out.c_str(), nullptr}, 13517, false},
        {{bl2.c_str(), nullptr, nullptr, km.c_str(), out.c_str(), nullptr}, 13517, false},
        {{bl2.c_str(), nullptr, pkg.c_str(), magic.c_str(), out.c_str(), nullptr}, 13545, false},
        {{bl2.c_str(), nullptr, root.c_str(), km.c_str(), out.c_str(), nullptr}, 13525, false},
        {{bl2.c_str(), nullptr, flip_d.c_str(), km.c_str(), out.c_str(), nullptr}, 13768, false},
        {{bl2.c_str(), missing.c_str(), nullptr, nullptr, out.c_str(), nullptr}, 13452, false},
        {{bl2.c_str(), short_pkg.c_str(), nullptr, nullptr, out.c_str(), nullptr}, 13462, false},
        {{bl2.c_str(), nullptr, pkg.c_str(), missing.c_str(), out.c_str(), nullptr}, 13480, false},
        {{bl2.c_str(), nullptr, pkg.c_str(), pkg.c_str(), out.c_str(), nullptr}, 13488, false},
        {{bl2.c_str(), nullptr, pkg.c_str(), words.c_str(), out.c_str(), nullptr}, 13541, false},
        {{bl2.c_str(), nullptr, missing.c_str(), km.c_str(), out.c_str(), nullptr}, 13517, false},
        {{bl2.c_str(), nullptr, txt.c_str(), km.c_str(), out.c_str(), nullptr}, 13517, true},
        {{bl2.c_str(), pkg.c_str(), nullptr, nullptr, out.c_str(), nullptr}, 0, false},
        {{bl2.c_str(), nullptr, nullptr, nullptr, out.c_str(), "3"}, 0, false},
    };
    for (const variant_case& c : cases) {
        const char* slots[QEV_BL2_SIGN_SLOTS] = {};
        slots[QEV_B2S_INPUT] = c.slots[0];
        slots[QEV_B2S_PACKAGE] = c.slots[1];
        slots[QEV_B2S_USERKEY] = c.slots[2];
        slots[QEV_B2S_KEYMAX] = c.slots[3];
        slots[QEV_B2S_OUTPUT] = c.slots[4];
        slots[QEV_B2S_SKIPSECTOR] = c.slots[5];
        for (int variant = 0; variant < 2; ++variant) {
            const int offset = variant == 0 ? 0 : QEV_BL2SIG_FILE_OFFSET;
            int rc = 0;
            std::string printed =
                capture_stdout([&] { rc = variant == 0 ? qev_bl2_sig_file_v3(slots) : qev_bl2_sig_file(slots); });
            EXPECT_EQ(rc, c.code == 0 ? 0 : c.code + offset) << c.code << " variant " << variant;
            const std::string line = "qev log : sig fail! Ln=" + std::to_string(13727 + offset) + " chk3=0x0";
            EXPECT_EQ(printed.rfind(line, 0) == 0, c.sig_fail_line) << printed;
            EXPECT_EQ(qt::exists(out), c.code == 0) << c.code << " variant " << variant;
            if (c.code == 0) {
                EXPECT_EQ(file_size(out), static_cast<long long>(PACKAGE));
            }
            std::remove(out.c_str());
        }
    }
}
