// sigchk: boot images and eFuse patterns made by the tool itself pass as the
// device passes them; tampered copies, one part at a time, fail with the
// code of the check that catches them. Copies are tampered in plain form
// (openssl decrypts and encrypts them again) and blocks are signed again by
// openssl where a case needs a valid signature over changed bytes. The older
// image form, which no command writes, is written here from its description,
// with openssl doing its cryptography.
#include "boot_fixtures.h"
#include "boot_image.h"
#include "signature_check.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <map>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

using namespace qt;
using namespace bt;

namespace {

constexpr size_t FIP = 0xC000;
constexpr size_t FIP_SIZE = 0x4000;
constexpr size_t ROOT = 16;      // the keymax block in the BL2 package
constexpr size_t NESTED = 2264;  // the BL2 block
constexpr size_t KEYMAX = ROOT + 1832;
constexpr size_t USER_TABLE = KEYMAX + 208;

const load_info BL31_LOAD = {0x10100000, 0x10000000, 0x200000, 0x10100000, 0x100000};

void flip(bytes& b, size_t at) { b.at(at) ^= 0x5A; }
void put16(bytes& b, size_t at, uint16_t v) {
    b.at(at) = static_cast<uint8_t>(v);
    b.at(at + 1) = static_cast<uint8_t>(v >> 8);
}
void put(bytes& b, size_t at, const bytes& v) {
    if (at + v.size() > b.size()) throw std::out_of_range("put beyond the bytes");
    std::copy(v.begin(), v.end(), b.begin() + static_cast<long>(at));
}
bytes cat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
bytes sha(const bytes& b) { return from_hex(py_sha256(b)); }

// The BootRsaKey of a shared key, by python from the key file's numbers.
const bytes& boot_key(const std::string& key) {
    static std::map<std::string, bytes> made;
    auto it = made.find(key);
    if (it == made.end()) it = made.emplace(key, from_hex(boot_rsa_key_hex(test_key(key + ".ned")))).first;
    return it->second;
}
size_t key_length(const std::string& key) { return 4 * get32(boot_key(key), 1032); }

// Signs the signed block at `at` again with `key`: over its header and the
// range its header names, into its signature area.
void resign_block(bytes& b, size_t at, const std::string& key) {
    const bytes msg = cat(slice(b, at, 64), slice(b, at + get32(b, at + 28), get32(b, at + 44)));
    put(b, at + 64, openssl_sign(test_key(key + ".pem"), msg));
}
// Signs a FIP header block (over bytes 16 to its end less L) or a stage's
// 656-byte header (bytes 16 to 655 - L) again with `key`.
void resign_tail(bytes& b, size_t end, const std::string& key) {
    const size_t L = key_length(key);
    put(b, end - L, openssl_sign(test_key(key + ".pem"), slice(b, 16, end - L - 16)));
}

// A signed image opened: BL2 package, FIP header block and stages in plain
// form, with the keys their parts are encrypted with.
struct v3_parts {
    bytes bl2, fip;
    bytes stage[4];  // empty for an absent entry
};
struct v3_image {
    bytes image;
    bytes aes;
    v3_parts plain;
    fip_block fip;
};

v3_image open_v3(const bytes& image, const bytes& aes) {
    v3_image v{image, aes, {}, {}};
    v.plain.bl2 = aes_decrypt(aes, slice(image, 0, FIP));
    v.plain.fip = aes_decrypt(aes, slice(image, FIP, FIP_SIZE));
    v.fip = read_fip(v.plain.fip);
    for (size_t i = 0; i < 4; ++i) {
        const fip_entry& e = v.fip.toc[i];
        if (e.size == 0) continue;
        v.plain.stage[i] = openssl_aes_cbc(slice(v.fip.record[i].key_iv, 0, 32), slice(v.fip.record[i].key_iv, 32, 16),
                                           slice(image, FIP + e.offset, e.size), false);
    }
    return v;
}

// The image with its plain parts changed by edit, each changed part
// encrypted again as it was.
bytes edit_v3(const v3_image& v, const std::function<void(v3_parts&)>& edit) {
    v3_parts p = v.plain;
    edit(p);
    bytes out = v.image;
    if (p.bl2 != v.plain.bl2) put(out, 0, openssl_aes_cbc(v.aes, {}, p.bl2, true));
    if (p.fip != v.plain.fip) put(out, FIP, openssl_aes_cbc(v.aes, {}, p.fip, true));
    for (size_t i = 0; i < 4; ++i) {
        if (p.stage[i] == v.plain.stage[i]) continue;
        const fip_record& r = v.fip.record[i];
        put(out, FIP + v.fip.toc[i].offset,
            openssl_aes_cbc(slice(r.key_iv, 0, 32), slice(r.key_iv, 32, 16), p.stage[i], true));
    }
    return out;
}

// The signed image that bootsig3 makes of an unsigned one (BL30-BL33, the
// BL31 with load values), and its eFuse pattern by efsgen.
struct signed_chain {
    scratch s;
    std::string pkg;
    bytes efuse;
    v3_image v;
    signed_chain() {
        pkg = package();
        unsigned_bl2(s, "bl2.pkg");
        write_file(s.path("bl30.raw"), raw_stage(3000, 30));
        write_file(s.path("bl31.raw"), raw_stage(5000, 31, &BL31_LOAD));
        write_file(s.path("bl32.raw"), raw_stage(7000, 32));
        write_file(s.path("bl33.raw"), raw_stage(9000, 33));
        for (const char* n : {"30", "31", "32", "33"})
            sign_stage(s, std::string("bl") + n + ".raw", std::string("bl") + n + ".u", std::string("bl") + n);
        run_result r = tool({"--bootmk3", "--bl2", "bl2.pkg", "--bl30", "bl30.u", "--bl31", "bl31.u", "--bl32",
                             "bl32.u", "--bl33", "bl33.u", "--output", "u.img"},
                            s.dir);
        if (r.status != 0) throw std::runtime_error("bootmk3 failed: " + r.out);
        r = tool({"--bootsig3", "--input", "u.img", "--qevuserkey", pkg, "--output", "s.img"}, s.dir);
        if (r.status != 0) throw std::runtime_error("bootsig3 failed: " + r.out);
        efuse = efsgen(s, pkg);
        v = open_v3(read_file(s.path("s.img")), package_aes(pkg));
    }
    static bytes efsgen(const scratch& s, const std::string& pkg) {
        unlink(s.path("p.efuse").c_str());
        run_result r = efuse_tool({"--efsgen", "--qevuserkey", pkg, "--output", "p.efuse"}, s.dir);
        if (r.status != 0) throw std::runtime_error("efsgen failed: " + r.out);
        return read_file(s.path("p.efuse"));
    }
};
const signed_chain& chain() {
    static signed_chain c;
    return c;
}

// sigchk on an image and a pattern written into the folder.
run_result sigchk(const scratch& s, const bytes& image, const bytes& efuse, const std::string& level = "v3") {
    write_file(s.path("t.img"), image);
    write_file(s.path("t.efuse"), efuse);
    std::vector<std::string> args = {"--sigchk", "--efuse", "t.efuse", "--uboot", "t.img"};
    if (!level.empty()) args.insert(args.end(), {"--level", level});
    return efuse_tool(args, s.dir);
}
std::string fails(int code) { return fail_line(efuse_tool_path(), "sigchk", code); }

std::string v3_pass_lines(const char* bits) {
    std::string out =
        "qev log : BL2 check=0 entry=0xff0\n\nFIP HDR qev log : R-" + std::string(bits) + " check pass!\n";
    for (const char* n : {"30", "31", "32", "33"})
        out += std::string("BL") + n + " qev log : R-" + bits + " check pass!\n";
    return out;
}

}  // namespace

TEST(Sigchk, RefusesMissingFilesAndOptions) {
    scratch s;
    write_file(s.path("img"), bytes(0x10000, 0));
    write_file(s.path("efuse"), bytes(1024, 0));
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{}, "qev log : illegal file (null)\n"},
        {{"--efuse", "efuse"}, "qev log : illegal file (null)\n"},
        {{"--uboot", "img"}, "qev log : illegal file (null)\n"},
        {{"--efuse", "nofile", "--uboot", "img"}, "qev log : illegal file nofile\n"},
        {{"--efuse", "efuse", "--uboot", "nofile"}, "qev log : illegal file nofile\n"},
        {{"--efuse", "efuse", "--uboot", "img", "--colour", "x"}, ""},
        {{"--efuse", "efuse", "--uboot", "img", "--level"}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--sigchk"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.back());
        const folder_state before = snapshot(s);
        run_result r = tool(args, s.dir);
        EXPECT_EQ(r.out, c.out + fail_line("sigchk", 16936));
        EXPECT_EQ(r.status, 40);
        if (c.out.empty()) {
            EXPECT_NE(r.err, "");
        }
        EXPECT_EQ(changes_since(s, before), "");
    }
}

TEST(Sigchk, ChainMadeByTheToolPasses) {
    const signed_chain& c = chain();
    scratch s;
    // An existing file of the old temporary's name stays as it is; nothing is written.
    write_file(s.path("t.efuse.raw"), pattern_bytes(512, 3));
    sigchk(s, c.v.image, c.efuse);
    const folder_state before = snapshot(s);
    run_result r =
        efuse_tool({"--sigchk", "--efuse", "t.efuse", "--uboot", "t.img", "--level", "v3", "--kernel", "none"}, s.dir);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, v3_pass_lines("2048"));
    EXPECT_EQ(changes_since(s, before), "");

    // The stage commands' road with keys of the other lengths: a 1024-bit
    // root key signs the keymax, a 4096-bit user key the rest.
    const std::string pkg = package("rsa4096", "rsa1024", "rsa4096.aes");
    write_file(s.path("bl2.raw"), pattern_bytes(30000, 9));
    ASSERT_EQ(tool({"--bl2sig3", "--input", "bl2.raw", "--qevuserkey", pkg, "--output", "bl2.sig"}, s.dir).status, 0);
    ASSERT_EQ(tool({"--bl2enc", "--input", "bl2.sig", "--aeskey", pkg, "--output", "bl2.enc"}, s.dir).status, 0);
    std::vector<std::string> mk = {"--bootmk3", "--bl2", "bl2.enc", "--userkey", pkg, "--output", "d.img"};
    for (const char* n : {"30", "31", "32", "33"}) {
        const std::string raw = std::string("st") + n;
        write_file(s.path(raw),
                   raw_stage(2000 + 700 * static_cast<size_t>(n[1] - '0'), 50, n[1] == '1' ? &BL31_LOAD : nullptr));
        sign_stage(s, raw, raw + ".sig", std::string("bl") + n, pkg);
        mk.insert(mk.end(), {std::string("--bl") + n, raw + ".sig"});
    }
    ASSERT_EQ(tool(mk, s.dir).status, 0);
    r = sigchk(s, read_file(s.path("d.img")), signed_chain::efsgen(s, pkg));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, v3_pass_lines("4096"));
}

TEST(Sigchk, TamperedCopiesFailWithTheirCodes) {
    const signed_chain& c = chain();
    const v3_image& v = c.v;
    scratch s;
    const std::string bl2_failed = "qev log : sig check failed...\nqev log : BL2 check=11579 entry=0x8c8\n";
    const std::string root_failed = "qev log : sig check failed...\nqev log : BL2 check=11579 entry=0x1\n";
    auto header = [](int code) { return "qev log : BL2 check=" + std::to_string(code) + " entry=0x1\n"; };
    const std::string fip_failed = "\nFIP HDR qev log : R-2048 check fail!\n";
    const std::string v2_user_hash =
        py_sha256(cat(slice(boot_key("rsa2048_c"), 0, 256), slice(boot_key("rsa2048_c"), 512, 4)));

    struct tamper {
        std::string name;
        std::function<void(v3_parts&)> edit;
        int code;
        std::string out;  // what the output holds
    };
    std::vector<tamper> cases = {
        {"BL2 signature", [](v3_parts& p) { flip(p.bl2, NESTED + 64 + 9); }, 11579, bl2_failed},
        {"BL2 payload", [](v3_parts& p) { flip(p.bl2, 4096 + 1234); }, 11579, bl2_failed},
        {"BL2 block header", [](v3_parts& p) { flip(p.bl2, NESTED + 56); }, 11579, bl2_failed},
        {"keymax block signature", [](v3_parts& p) { flip(p.bl2, ROOT + 64 + 7); }, 11579, root_failed},
        {"embedded keymax, user table", [](v3_parts& p) { flip(p.bl2, USER_TABLE + 40); }, 11579, root_failed},
        {"embedded keymax, root table", [](v3_parts& p) { flip(p.bl2, KEYMAX + 40); }, 16770, ""},
        {"keymax block magic", [](v3_parts& p) { flip(p.bl2, ROOT); }, 11424, header(11424)},
        {"keymax block byte 10", [](v3_parts& p) { p.bl2[ROOT + 10] = 2; }, 11442, header(11442)},
        {"keymax block byte 11", [](v3_parts& p) { p.bl2[ROOT + 11] = 0; }, 11446, header(11446)},
        {"keymax block header size", [](v3_parts& p) { p.bl2[ROOT + 8] = 65; }, 11449, header(11449)},
        {"keymax block signature offset", [](v3_parts& p) { put32(p.bl2, ROOT + 20, 68); }, 11454, header(11454)},
        {"keymax block signature type", [](v3_parts& p) { put32(p.bl2, ROOT + 16, 4); }, 11460, header(11460)},
        {"keymax block signature area", [](v3_parts& p) { put32(p.bl2, ROOT + 24, 100); }, 11460, header(11460)},
        // Offsets and sizes beyond the block, read before the signature is known.
        {"keymax block digest size", [](v3_parts& p) { put32(p.bl2, ROOT + 44, 0xFFFFFF00); }, 11579, root_failed},
        {"keymax block key entry", [](v3_parts& p) { put32(p.bl2, ROOT + 36, 0x7FFFFFF0); }, 11579, root_failed},
        {"BL2 block key offset", [](v3_parts& p) { put16(p.bl2, NESTED + 576 + 24, 0xFFF0); }, 11579, bl2_failed},
        {"BL2 block digest start", [](v3_parts& p) { put32(p.bl2, NESTED + 28, 0xC000); }, 11579, bl2_failed},
        // Keys that the keymax does not list, with valid signatures.
        {"root key not in the keymax",
         [](v3_parts& p) {
             put(p.bl2, ROOT + 664, boot_key("rsa2048_b"));
             resign_block(p.bl2, ROOT, "rsa2048_b");
         },
         -1,
         "qev log: PUK is not a valid root key!\nqev log : keymax...\n" + hex_dump(slice(v.plain.bl2, KEYMAX, 208)) +
             "qev log : PUK...\n" + hex_dump(sha(boot_key("rsa2048_b"))) + "qev log : \n" + header(-1)},
        {"user key not in the user table",
         [](v3_parts& p) {
             put(p.bl2, NESTED + 664, boot_key("rsa2048_d"));
             resign_block(p.bl2, NESTED, "rsa2048_d");
         },
         -1, "qev log : BL2 check=-1 entry=0x8c8\n"},
        // Digest-only blocks, while the pattern holds a root-key hash.
        {"digest-only keymax block",
         [](v3_parts& p) {
             put32(p.bl2, ROOT + 16, 0);
             put(p.bl2, ROOT + 64, sha(cat(slice(p.bl2, ROOT, 64), slice(p.bl2, ROOT + 320, 2248 - 320))));
         },
         11500,
         "qev log : normal check Ln = 11505\nqev log : unsigned block refused: the eFuse pattern holds a root-key "
         "hash\n" +
             header(11500)},
        {"digest-only BL2 block",
         [](v3_parts& p) {
             put32(p.bl2, NESTED + 16, 0);
             put(p.bl2, NESTED + 64,
                 sha(cat(slice(p.bl2, NESTED, 64), slice(p.bl2, NESTED + 320, 0xC000 - NESTED - 320))));
         },
         11500, "hash\nqev log : BL2 check=11500 entry=0x8c8\n"},
        // The BL2 block's key moved into its payload, another key where it
        // stood: the header block is checked with the key that verified the
        // BL2 block, not with the one at the usual place.
        {"header block signed by the key at the old place, not the verified one",
         [](v3_parts& p) {
             put16(p.bl2, NESTED + 576 + 24, 1832);
             put(p.bl2, 4096, boot_key("rsa2048_c"));
             put(p.bl2, 2928, boot_key("rsa2048_d"));
             resign_block(p.bl2, NESTED, "rsa2048_c");
             resign_tail(p.fip, FIP_SIZE, "rsa2048_d");
         },
         11890, fip_failed},
        {"header block signed by the key the BL2 block verified",
         [](v3_parts& p) {
             put16(p.bl2, NESTED + 576 + 24, 1832);
             put(p.bl2, 4096, boot_key("rsa2048_c"));
             put(p.bl2, 2928, boot_key("rsa2048_d"));
             resign_block(p.bl2, NESTED, "rsa2048_c");
         },
         0, v3_pass_lines("2048")},
        // A keymax of the older hash form still lists its keys.
        {"user table of version-2 key hashes",
         [&](v3_parts& p) {
             for (size_t j = 0; j < 4; ++j) put(p.bl2, USER_TABLE + 32 + 48 * j, from_hex(v2_user_hash));
             resign_block(p.bl2, ROOT, "rsa2048_a");
         },
         0, v3_pass_lines("2048")},
        {"FIP header block", [](v3_parts& p) { flip(p.fip, 500); }, 11890, fip_failed},
        {"FIP header signature", [](v3_parts& p) { flip(p.fip, FIP_SIZE - 1); }, 11890, fip_failed},
        {"table entry beyond the image",
         [](v3_parts& p) {
             put64(p.fip, 32 + 40 * 3 + 24, uint64_t{1} << 40);
             resign_tail(p.fip, FIP_SIZE, "rsa2048_c");
         },
         11890, "BL32 qev log : R-2048 check pass!\nBL33 qev log : R-2048 check fail!\n"},
        {"stage body size beyond the stage",
         [](v3_parts& p) {
             put64(p.stage[0], 32, uint64_t{1} << 40);
             resign_tail(p.stage[0], 656, "rsa2048_c");
         },
         11907, "BL30 qev log : R-2048 check fail!\nBL31 qev log : R-2048 check pass!\n"},
    };
    const char* names[4] = {"BL30", "BL31", "BL32", "BL33"};
    for (size_t i = 0; i < 4; ++i) {
        const std::string line = std::string(names[i]) + " qev log : R-2048 check fail!\n";
        cases.push_back({std::string(names[i]) + " header", [i](v3_parts& p) { flip(p.stage[i], 100); }, 11890, line});
        cases.push_back(
            {std::string(names[i]) + " body", [i](v3_parts& p) { flip(p.stage[i], 656 + 5); }, 11907, line});
    }

    for (const tamper& t : cases) {
        SCOPED_TRACE(t.name);
        run_result r = sigchk(s, edit_v3(v, t.edit), c.efuse);
        EXPECT_EQ(r.status, t.code & 0xFF) << r.out;
        EXPECT_NE(r.out.find(t.out), std::string::npos) << r.out;
        if (t.code != 0) {
            EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), fails(t.code).size())), fails(t.code));
        }
        // Once the header block passed, every stage is checked and printed.
        if (r.out.find("FIP HDR qev log : R-2048 check pass!") != std::string::npos) {
            for (const char* n : names)
                EXPECT_NE(r.out.find(std::string(n) + " qev log : R-2048 check "), std::string::npos) << n;
        }
    }

    // The eFuse file: a byte of the pattern or of its control block, and the
    // patterns of other packages.
    bytes efuse = c.efuse;
    flip(efuse, 512 + 37);
    run_result r = sigchk(s, v.image, efuse);
    EXPECT_EQ(r.out, fails(16770));
    efuse = c.efuse;
    flip(efuse, 10);
    r = sigchk(s, v.image, efuse);
    EXPECT_EQ(r.out, fails(1602));
    for (const std::string& other :
         {package("rsa2048_c", "rsa2048_b"), package("rsa2048_c", "rsa2048_a", "rsa2048_b.aes")}) {
        r = sigchk(s, v.image, signed_chain::efsgen(s, other));
        EXPECT_EQ(r.out, fails(16770));
    }
}

TEST(Sigchk, LargeStagesAndStagesSharingBytes) {
    // A BL33 that spans several read blocks passes; one byte changed deep in
    // its body fails it alone.
    scratch s;
    const std::string pkg = package();
    unsigned_bl2(s, "bl2.pkg");
    write_file(s.path("bl30.raw"), raw_stage(3000, 30));
    write_file(s.path("bl33.raw"), raw_stage(700000, 33));
    sign_stage(s, "bl30.raw", "bl30.u", "bl30");
    sign_stage(s, "bl33.raw", "bl33.u", "bl33");
    ASSERT_EQ(tool({"--bootmk3", "--bl2", "bl2.pkg", "--bl30", "bl30.u", "--bl33", "bl33.u", "--output", "u.img"}, s.dir)
                  .status,
              0);
    ASSERT_EQ(tool({"--bootsig3", "--input", "u.img", "--qevuserkey", pkg, "--output", "s.img"}, s.dir).status, 0);
    const bytes efuse = signed_chain::efsgen(s, pkg);
    const v3_image v = open_v3(read_file(s.path("s.img")), package_aes(pkg));
    const std::string head = "qev log : BL2 check=0 entry=0xff0\n\nFIP HDR qev log : R-2048 check pass!\n"
                             "BL30 qev log : R-2048 check pass!\n";
    run_result r = sigchk(s, v.image, efuse);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, head + "BL33 qev log : R-2048 check pass!\n");
    r = sigchk(s, edit_v3(v, [](v3_parts& p) { flip(p.stage[3], 656 + 600000); }), efuse);
    EXPECT_EQ(r.out, head + "BL33 qev log : R-2048 check fail!\n" + fails(11907));

    // BL33's entry naming BL30's bytes: the BL30 check decrypts them in
    // place, so the BL33 check decrypts them a second time and fails.
    const bytes shared = edit_v3(v, [](v3_parts& p) {
        put(p.fip, 32 + 40 * 3 + 16, slice(p.fip, 32 + 16, 16));
        resign_tail(p.fip, FIP_SIZE, "rsa2048_c");
    });
    r = sigchk(s, shared, efuse);
    EXPECT_EQ(r.out, head + "BL33 qev log : R-2048 check fail!\n" + fails(11890));
}

TEST(Sigchk, UnsignedChainNeedsAnEmptyRootHash) {
    const signed_chain& c = chain();
    scratch s;
    // A pattern without a root-key hash, with the package's AES key.
    bytes plain(512, 0);
    put(plain, 0x40, package_aes(c.pkg));
    write_file(s.path("z.plain"), plain);
    ASSERT_EQ(efuse_tool({"--efsproc", "--input", "z.plain", "--output", "z.efuse"}, s.dir).status, 0);
    const bytes zero = read_file(s.path("z.efuse"));
    // An unsigned BL2 encrypted with that key in an unsigned image.
    unsigned_bl2(s, "bl2.pkg");
    ASSERT_EQ(
        tool({"--bl2enc", "--input", "bl2.pkg", "--aeskey", test_key("rsa2048_a.aes"), "--output", "bl2.enc"}, s.dir)
            .status,
        0);
    ASSERT_EQ(tool({"--bootmk3", "--bl2", "bl2.enc", "--output", "u.img"}, s.dir).status, 0);
    const bytes image = read_file(s.path("u.img"));
    const bytes aes = package_aes(c.pkg);
    auto with_bl2 = [&](const std::function<void(bytes&)>& edit) {
        bytes bl2 = aes_decrypt(aes, slice(image, 0, FIP));
        edit(bl2);
        bytes out = image;
        put(out, 0, openssl_aes_cbc(aes, {}, bl2, true));
        return out;
    };

    // The digest-only chain passes; the unsigned header block has no key.
    run_result r = sigchk(s, image, zero);
    EXPECT_EQ(r.out,
              "qev log : normal check Ln = 11505\nqev log : BL2 check=0 entry=0xff0\n\nFIP HDR qev log : R-0 "
              "check fail!\n" +
                  fails(11890));
    // Its digest fails for a changed payload or a range beyond the block.
    for (const auto& edit : std::vector<std::function<void(bytes&)>>{
             [](bytes& b) { flip(b, 4096 + 77); }, [](bytes& b) { put32(b, ROOT + 44, 0xFFFFFFF0); }}) {
        r = sigchk(s, with_bl2(edit), zero);
        EXPECT_EQ(r.out, "qev log : normal check Ln = 11505\nqev log : BL2 check=11505 entry=0x1\n" + fails(11505));
    }
    // A signed image against the empty hash, and a signed keymax block whose
    // root table is broken.
    r = sigchk(s, c.v.image, zero);
    EXPECT_EQ(r.out, fails(16770));
    r = sigchk(s,
               edit_v3(c.v,
                       [](v3_parts& p) {
                           flip(p.bl2, KEYMAX);
                           resign_block(p.bl2, ROOT, "rsa2048_a");
                       }),
               zero);
    EXPECT_EQ(r.out, "qev log: check keymax of root key fail!\nqev log : BL2 check=-1 entry=0x1\n" + fails(-1));
    EXPECT_EQ(r.status, 255);
}

TEST(Sigchk, TruncatedAndOversizedImagesFailCleanly) {
    const signed_chain& c = chain();
    scratch s;
    const bytes& image = c.v.image;
    const std::string illegal = "qev log : illegal image t.img: ";
    for (size_t n : {size_t{0}, size_t{100}, FIP, FIP + FIP_SIZE - 1}) {
        SCOPED_TRACE(n);
        run_result r = sigchk(s, slice(image, 0, n), c.efuse);
        EXPECT_EQ(r.out, illegal + std::to_string(n) + " bytes long, not 64 KiB to 2 GiB\n" + fails(16706));
        r = sigchk(s, slice(image, 0, n), c.efuse, "");
        EXPECT_EQ(r.out, illegal + std::to_string(n) + " bytes long, not 64 KiB to 2 GiB\n" + fails(16454));
    }
    // The header block alone: every stage lies beyond the end.
    run_result r = sigchk(s, slice(image, 0, FIP + FIP_SIZE), c.efuse);
    std::string stages;
    for (const char* n : {"30", "31", "32", "33"}) stages += std::string("BL") + n + " qev log : R-2048 check fail!\n";
    EXPECT_EQ(r.out,
              "qev log : BL2 check=0 entry=0xff0\n\nFIP HDR qev log : R-2048 check pass!\n" + stages + fails(11890));
    // The last stage cut short.
    const size_t end = FIP + c.v.fip.toc[3].offset + c.v.fip.toc[3].size;
    r = sigchk(s, slice(image, 0, end - 1000), c.efuse);
    EXPECT_NE(r.out.find("BL32 qev log : R-2048 check pass!\nBL33 qev log : R-2048 check fail!\n"), std::string::npos);
    EXPECT_EQ(r.status, 11890 & 0xFF);
    // A sparse file beyond 2 GiB is refused by its size, before any read.
    const std::string big = s.path("big.img");
    int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t{1} << 31) + 4096), 0);
    close(fd);
    r = efuse_tool({"--sigchk", "--efuse", "t.efuse", "--uboot", "big.img", "--level", "v3"}, s.dir);
    EXPECT_EQ(r.out, "qev log : illegal image big.img: 2147487744 bytes long, not 64 KiB to 2 GiB\n" + fails(16706));
    unlink(big.c_str());
    // An image that cannot be opened, and a tool without its eFuse-key setting.
    ASSERT_EQ(mkdir(s.path("dir.img").c_str(), 0700), 0);
    r = efuse_tool({"--sigchk", "--efuse", "t.efuse", "--uboot", "dir.img", "--level", "v3"}, s.dir);
    EXPECT_EQ(r.out, fails(16706));
    r = tool({"--sigchk", "--efuse", "t.efuse", "--uboot", "t.img", "--level", "v3"}, s.dir);
    EXPECT_EQ(r.out, fail_line("sigchk", -1));
    EXPECT_NE(r.err.find("eFuse key setting not found"), std::string::npos) << r.err;
    // An eFuse file that is no 1024-byte encrypted pattern.
    for (const bytes& e : {bytes(512, 1), bytes(1025, 1), bytes{}}) {
        r = sigchk(s, image, e);
        EXPECT_EQ(r.out, "qev log : illegal eFuse file t.efuse: not an encrypted eFuse pattern of 1024 bytes\n" +
                             fails(16706));
    }
}

TEST(Sigchk, LevelSelectsTheFlow) {
    const signed_chain& c = chain();
    scratch s;
    // Only the exact text v3 selects the version-3 flow; the default flow
    // reads the version-3 header block as a version-2 one and refuses it.
    for (const char* level : {"", "V3", "v2"}) {
        SCOPED_TRACE(level);
        run_result r = sigchk(s, c.v.image, c.efuse, level);
        EXPECT_EQ(r.out.rfind("qev log : BL2 check=0 entry=0xff0\n\nFIP HDR qev log : R2048 check fail with ERR = ", 0),
                  0u)
            << r.out;
        EXPECT_NE(r.status, 0);
    }
}

// The user table's entry count is read only up to the four entries a
// table holds.
TEST(Sigchk, UserTableCountIsCappedAtFour) {
    const bytes& bl2 = chain().v.plain.bl2;
    const uint8_t* nested = bl2.data() + NESTED;
    const size_t size = FIP - NESTED;
    bytes table = slice(bl2, USER_TABLE, 208);
    uint32_t entry = 1;
    const uint8_t* key = nullptr;
    EXPECT_EQ(qev_sig_check_buffer_fix_x(nested, size, table.data(), &entry, true, &key), 0);
    EXPECT_EQ(entry, 1u + 1832u);
    EXPECT_EQ(key, nested + 664);

    // The key's hash in a fifth slot behind the table, which claims five.
    table.resize(272, 0);
    for (size_t j = 0; j < 4; ++j) std::fill(table.begin() + 32 + 48 * j, table.begin() + 64 + 48 * j, 0);
    put(table, 32 + 48 * 4, slice(bl2, USER_TABLE + 32, 32));
    table[12] = 5;
    EXPECT_EQ(qev_sig_check_buffer_fix_x(nested, size, table.data(), &entry, true, &key), -1);
}

namespace {

// BootImageV2, written from its description: the BL2 package of a signed
// image, the FIP header block as an encrypted stage file of its first
// 0x3E00 bytes whose control block the BL2's key transforms, and version-2
// stages (encrypted stage files whose control blocks their keys transform),
// each padded to the next multiple of 0x4000 from the block's start.
struct v2_stage {
    const char* uuid;                       // hex
    std::string key;                        // signing key; its key block goes into the header block
    size_t size;                            // payload bytes before the fill to 512
    bool plain = false;                     // the control block left untransformed
    std::function<void(bytes&)> ctrl = {};  // changes the control block first
};
struct v2_options {
    std::vector<v2_stage> stages;
    bool plain_fip = false;
    std::function<void(bytes&)> fip_edit = {};  // changes the plain header block
    std::function<void(bytes&)> fip_ctrl = {};  // changes its control block
};
struct v2_image {
    bytes image;
    std::vector<size_t> at;  // image offset of each stage
};

bytes encrypted_stage(const bytes& payload, const std::string& key, bool plain, uint32_t seed,
                      const std::function<void(bytes&)>& patch) {
    const size_t len = payload.size();
    const bytes key_iv = pattern_bytes(48, seed);
    const bytes enc = openssl_aes_cbc(slice(key_iv, 0, 32), slice(key_iv, 32, 16), payload, true);
    bytes c(512, 0);
    put16(c, 2, 512);
    put16(c, 4, 1);
    put16(c, 6, 1);
    put(c, 12, {'Q', 'E', 'V', 'C'});
    put32(c, 16, static_cast<uint32_t>(len));
    put32(c, 20, 512);
    put32(c, 24, static_cast<uint32_t>(len));
    put32(c, 28, static_cast<uint32_t>(len));
    put(c, 32, sha(enc));
    put(c, 64, key_iv);
    const std::string stamp = "AES-CBC2025/01/02 03:04:05";
    put(c, 136, bytes(stamp.begin(), stamp.end()));
    put16(c, 250, 512);
    put(c, 252, {'Q', 'E', 'V', 'C'});
    const size_t L = key_length(key);
    put(c, 8, {0x5B, 0x17, 0xC3, 0x2D});
    for (size_t i = 0; i < 176; ++i) c[0x150 + i] = i % L == 0 ? 0 : static_cast<uint8_t>(0x80 + i);
    if (patch) patch(c);
    if (!plain)
        for (size_t at = 0; at < 512; at += L) put(c, at, openssl_raw_private(test_key(key + ".pem"), slice(c, at, L)));
    return cat(cat(c, slice(enc, 512, len - 512)), slice(enc, 0, 512));
}

v2_image make_v2(const bytes& bl2, const v2_options& o) {
    bytes fip(FIP_SIZE, 0);
    put32(fip, 0, 0xAA640001);
    put32(fip, 4, 0x12345678);
    std::fill(fip.begin() + 0xC00, fip.begin() + 0xC80, 0xFF);
    v2_image v;
    bytes stages;
    uint64_t offset = FIP_SIZE;
    for (size_t i = 0; i < o.stages.size(); ++i) {
        const v2_stage& st = o.stages[i];
        bytes payload = pattern_bytes(st.size, 60 + static_cast<uint32_t>(i));
        payload.resize((st.size + 511) / 512 * 512, 0);
        const bytes file = encrypted_stage(payload, st.key, st.plain, 70 + static_cast<uint32_t>(i), st.ctrl);
        const size_t e = 16 + 40 * i;
        put(fip, e, from_hex(st.uuid));
        put64(fip, e + 16, offset);
        put64(fip, e + 24, file.size());
        const bytes& bk = boot_key(st.key);
        const bytes hash = sha(slice(bk, 0, 516));
        put(fip, 0xC80 + 32 * i, hash);
        put(fip, 0xDC0 + 1080 * i, cat(cat(bk, bytes(12, 0)), hash));
        v.at.push_back(FIP + offset);
        const size_t padded = (file.size() + FIP_SIZE - 1) / FIP_SIZE * FIP_SIZE;
        stages = cat(cat(stages, file), pattern_bytes(padded - file.size(), 90 + static_cast<uint32_t>(i)));
        offset += padded;
    }
    if (o.fip_edit) o.fip_edit(fip);
    const bytes stored = encrypted_stage(slice(fip, 0, 0x3E00), "rsa2048_c", o.plain_fip, 80, o.fip_ctrl);
    v.image = cat(cat(bl2, stored), stages);
    return v;
}

// The table's stages: BL30, BL301 (named BL00), BL31, BL33 and one under
// the BL2's identifier (named BL20).
v2_options v2_default() {
    static const std::string bl2_uuid = hex(qev_fip_uuid(0), 16);
    v2_options o;
    o.stages = {{STAGE_UUIDS[0], "rsa2048_c", 3000},
                {BL301_UUID, "rsa2048_d", 1500},
                {STAGE_UUIDS[1], "rsa2048_d", 6000},
                {STAGE_UUIDS[3], "rsa4096", 10000},
                {bl2_uuid.c_str(), "rsa2048_c", 700}};
    return o;
}

const std::string V2_PASS =
    "qev log : BL2 check=0 entry=0xff0\n\nFIP HDR qev log : R2048 check pass!\nBL30 qev log : R2048 check pass!\n"
    "BL00 qev log : R2048 check pass!\nBL31 qev log : R2048 check pass!\nBL33 qev log : R4096 check pass!\n"
    "BL20 qev log : R2048 check pass!\n";

}  // namespace

TEST(Sigchk, DefaultFlowReadsTheOlderImageForm) {
    const signed_chain& c = chain();
    scratch s;
    const bytes bl2 = slice(c.v.image, 0, FIP);
    const v2_image good = make_v2(bl2, v2_default());
    run_result r = sigchk(s, good.image, c.efuse, "");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, V2_PASS);
    // The version-3 flow reads its header block as a version-3 one.
    r = sigchk(s, good.image, c.efuse);
    EXPECT_EQ(r.out, "qev log : BL2 check=0 entry=0xff0\n\nFIP HDR qev log : R-2048 check fail!\n" + fails(11890));
    // An eFuse pattern of another package.
    r = sigchk(s, good.image, signed_chain::efsgen(s, package("rsa2048_c", "rsa2048_b")), "");
    EXPECT_EQ(r.out, fails(16514));

    const std::string fip_pass = "\nFIP HDR qev log : R2048 check pass!\n";
    struct tamper {
        std::string name;
        std::function<void(v2_options&)> options;  // how the image is written
        std::function<void(v2_image&)> raw;        // then changed
        int code;
        std::string out;
    };
    const std::vector<tamper> cases = {
        {"header block control block",
         {},
         [](v2_image& v) { flip(v.image, FIP + 100); },
         1602,
         "\nFIP HDR qev log : R2048 check fail with ERR = 1602\n"},
        {"header block payload", {}, [](v2_image& v) { flip(v.image, FIP + 0x2000); }, 11742, fip_pass},
        {"header block first sector", {}, [](v2_image& v) { flip(v.image, FIP + 0x3E00 + 5); }, 11742, fip_pass},
        {"header block in plain form", [](v2_options& o) { o.plain_fip = true; }, {}, 11730, "\nFIP HDR "},
        {"header block encrypted length",
         [](v2_options& o) { o.fip_ctrl = [](bytes& b) { put32(b, 28, 0x3DF8); }; },
         {},
         11742,
         fip_pass},
        {"header block length beyond it",
         [](v2_options& o) { o.fip_ctrl = [](bytes& b) { put32(b, 16, 0x7FFFFE00); }; },
         {},
         11742,
         fip_pass},
        {"BL30 payload",
         {},
         [](v2_image& v) { flip(v.image, v.at[0] + 0x400); },
         11742,
         "BL30 qev log : R2048 check pass!\nBL00 qev log : R2048 check pass!\n"},
        {"BL301 control block",
         {},
         [](v2_image& v) { flip(v.image, v.at[1] + 40); },
         1602,
         "BL00 qev log : R2048 check fail with ERR = 1602\nBL31 qev log : R2048 check pass!\n"},
        {"BL31 in plain form",
         [](v2_options& o) { o.stages[2].plain = true; },
         {},
         11730,
         "BL00 qev log : R2048 check pass!\nBL31 BL33 qev log : R4096 check pass!\n"},
        {"BL31 key hash in no key block",
         [](v2_options& o) { o.fip_edit = [](bytes& b) { flip(b, 0xC80 + 32 * 2); }; },
         {},
         11720,
         "BL31 qev log : no key block carries the key of stage 2\nBL33 qev log : R4096 check pass!\n"},
        {"BL33 beyond the image",
         [](v2_options& o) { o.fip_edit = [](bytes& b) { put64(b, 16 + 40 * 3 + 16, 0x100000); }; },
         {},
         1597,
         "BL33 qev log : R4096 check fail with ERR = 1597\n"},
        {"BL30 control block sizes",
         [](v2_options& o) { o.stages[0].ctrl = [](bytes& b) { put16(b, 250, 256); }; },
         {},
         1612,
         "BL30 qev log : R2048 check fail with ERR = 1612\n"},
        {"BL301 control block payload offset",
         [](v2_options& o) { o.stages[1].ctrl = [](bytes& b) { put32(b, 20, 1024); }; },
         {},
         1623,
         "BL00 qev log : R2048 check fail with ERR = 1623\n"},
        {"BL30 length beyond the stage",
         [](v2_options& o) { o.stages[0].ctrl = [](bytes& b) { put32(b, 16, 0x7FFFFE00); }; },
         {},
         11742,
         "BL30 qev log : R2048 check pass!\nBL00"},
        {"image cut short",
         {},
         [](v2_image& v) { v.image.resize(v.at[3] + 100); },
         1597,
         "BL33 qev log : R4096 check fail with ERR = 1597\n"},
    };
    for (const tamper& t : cases) {
        SCOPED_TRACE(t.name);
        v2_options o = v2_default();
        if (t.options) t.options(o);
        v2_image v = t.options ? make_v2(bl2, o) : good;
        if (t.raw) t.raw(v);
        r = sigchk(s, v.image, c.efuse, "");
        EXPECT_NE(r.out.find(t.out), std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), fails(t.code).size())), fails(t.code)) << r.out;
    }
}

// The flows called without the handler: files that do not exist.
TEST(Sigchk, FlowsRefuseMissingFiles) {
    const char* slots[QEV_SIGCHK_SLOTS] = {"/nonexistent/efuse", "/nonexistent/img", nullptr, nullptr, nullptr};
    EXPECT_EQ(qev_secure_boot(slots), QEV_SB_NO_FILE);
    EXPECT_EQ(qev_secure_boot_v3(slots), QEV_SB3_NO_FILE);
}
