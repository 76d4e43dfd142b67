// Boot images packed by bootmk3 and bootmk (and the signer's road in-process):
// the header block read by the tests' own reader, signatures and AES checked
// with openssl, digests with sha256sum, the USB BL2 with the lz4 library's
// decoder.
#include "boot_fixtures.h"
#include "boot_image.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <sys/stat.h>
#include <algorithm>
#include <cstring>

using namespace qt;
using namespace bt;

namespace {

bytes tail_from(const bytes& b, size_t at) { return slice(b, at, b.size() - at); }
bytes block_of(const bytes& image) { return slice(image, 0xC000, 16384); }

const load_info BL31_LOAD = {0x11112222, 0x33334444, 0x55556666, 0x7777, 0x8888};

// Checks the three forms of an image; `front` bytes of the image stand in
// front of its upgrade signature (the whole image without one).
void expect_forms(const std::string& image_path, size_t front) {
    const bytes image = read_file(image_path);
    const bytes usb = read_file(image_path + ".usb.bl2");
    ASSERT_EQ(usb.size(), 49152u);
    EXPECT_EQ(usb, slice(image, 0, 49152));
    EXPECT_EQ(read_file(image_path + ".usb.tpl"), slice(image, 49152, front - 49152));
    const bytes sd = read_file(image_path + ".sd.bin");
    ASSERT_EQ(sd.size(), front + 512);
    EXPECT_EQ(tail_from(sd, 512), slice(image, 0, front));
}

}  // namespace

TEST(Bootmk3, OnlyBl2GivesTheBareImageAndItsForms) {
    scratch s;
    const std::string bl2 = unsigned_bl2(s, "bl2.pkg");
    run_result r = tool({"--bootmk3", "--bl2", "bl2.pkg"}, s.dir);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    const bytes image = read_file(s.path("bl2.pkg.pkg"));
    ASSERT_EQ(image.size(), 0x10000u);
    EXPECT_EQ(slice(image, 0, 49152), read_file(bl2));

    const bytes block = block_of(image);
    const fip_block f = read_fip(block);
    EXPECT_TRUE(all_zero(block, 0, 16));
    EXPECT_EQ(f.name, 0xAA640001u);
    EXPECT_EQ(f.serial, 0x12345678u);
    EXPECT_EQ(f.flags, 0u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(f.toc[i].uuid, STAGE_UUIDS[i]);
        EXPECT_EQ(f.toc[i].offset, 0x4000u);
        EXPECT_EQ(f.toc[i].size, 0u);
        EXPECT_EQ(f.toc[i].reserved, 0u);
        EXPECT_TRUE(all_zero(block, 192 + 40 * i, 232 + 40 * i)) << "no info entry for a missing stage";
        EXPECT_TRUE(same_load_info(f.record[i], BOOTMK_DEFAULTS[i]));
        EXPECT_EQ(f.record[i].aes_size, 0u);
        EXPECT_TRUE(all_zero(f.record[i].key_iv, 0, 48));
        EXPECT_TRUE(all_zero(f.record[i].boot_key, 0, 1036));
        EXPECT_TRUE(all_zero(f.record[i].head, 0, 8));
    }
    EXPECT_EQ(f.info[4].uuid, INFO_UUIDS[4]);
    EXPECT_EQ(f.info[4].offset, 392u + 4 * 1128);
    EXPECT_EQ(f.info[4].size, 1128u);
    EXPECT_TRUE(all_zero(block, 392 + 4 * 1128, 16352)) << "record 4 and the rest";
    write_file(s.path("digested"), slice(block, 16, 16352 - 16));
    EXPECT_EQ(hex(slice(block, 16352, 32)), sha256sum(s.path("digested")));
    expect_forms(s.path("bl2.pkg.pkg"), image.size());

    // bootmk forwards: the same image.
    r = tool({"--bootmk", "--bl2", "bl2.pkg", "--output", "twin.img"}, s.dir);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(s.path("twin.img")), image);
    EXPECT_EQ(list_dir(s.dir),
              (std::vector<std::string>{"bl2.pkg", "bl2.pkg.pkg", "bl2.pkg.pkg.sd.bin", "bl2.pkg.pkg.usb.bl2",
                                        "bl2.pkg.pkg.usb.tpl", "digested", "twin.img", "twin.img.sd.bin",
                                        "twin.img.usb.bl2", "twin.img.usb.tpl"}));
}

TEST(Bootmk3, StagesFollowTheirEntriesAndRecords) {
    scratch s;
    const std::string pkg = package();
    unsigned_bl2(s, "bl2.pkg");
    // BL31 behind a prefix (from its ext header), BL33 without; both signed,
    // so their records carry the user key.
    write_file(s.path("bl31.raw"), raw_stage(5000, 31, &BL31_LOAD));
    write_file(s.path("bl33.raw"), raw_stage(9000, 33));
    sign_stage(s, "bl31.raw", "bl31.sig", "bl31", pkg);
    sign_stage(s, "bl33.raw", "bl33.sig", "bl33", pkg);
    const bytes bl31 = read_file(s.path("bl31.sig")), bl33 = read_file(s.path("bl33.sig"));
    ASSERT_EQ(std::string(bl31.begin(), bl31.begin() + 8), "BL3X-HDR");

    run_result r =
        tool({"--bootmk3", "--bl2", "bl2.pkg", "--bl31", "bl31.sig", "--bl33", "bl33.sig", "--output", "u.img"}, s.dir);
    ASSERT_EQ(r.status, 0) << r.out;
    const bytes image = read_file(s.path("u.img"));
    const fip_block f = read_fip(block_of(image));
    const uint64_t n31 = bl31.size() - 1424, n33 = bl33.size() - 1168;
    const uint64_t want[4][2] = {{0x4000, 0}, {0x4000, n31}, {0x4000 + n31, 0}, {0x4000 + n31, n33}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(f.toc[i].uuid, STAGE_UUIDS[i]);
        EXPECT_EQ(f.toc[i].offset, want[i][0]) << i;
        EXPECT_EQ(f.toc[i].size, want[i][1]) << i;
    }
    ASSERT_EQ(image.size(), 0x10000 + n31 + n33);
    EXPECT_EQ(slice(image, 0xC000 + 0x4000, n31), tail_from(bl31, 1424));
    EXPECT_EQ(slice(image, 0xC000 + 0x4000 + n31, n33), tail_from(bl33, 1168));
    // Info entries of present stages only.
    for (size_t j : {0, 2}) EXPECT_TRUE(all_zero(block_of(image), 192 + 40 * j, 232 + 40 * j));
    for (size_t j : {1, 3}) {
        EXPECT_EQ(f.info[j].uuid, INFO_UUIDS[j]);
        EXPECT_EQ(f.info[j].offset, 392 + 1128 * j);
    }
    // The prefix's LoadInfo and key at 344; the default and key at 88.
    EXPECT_TRUE(same_load_info(f.record[1], BL31_LOAD));
    EXPECT_TRUE(same_load_info(f.record[3], BOOTMK_DEFAULTS[3]));
    EXPECT_EQ(hex(f.record[1].boot_key), boot_rsa_key_hex(test_key("rsa2048_c.ned")));
    EXPECT_EQ(f.record[1].boot_key, slice(bl31, 344, 1036));
    EXPECT_EQ(f.record[3].boot_key, slice(bl33, 88, 1036));
    // Unsigned: no AES fields even for signed stage files.
    EXPECT_EQ(f.record[1].aes_size, 0u);
    EXPECT_TRUE(all_zero(f.record[1].key_iv, 0, 48));
}

TEST(Bootmk3, BothRoadsAgreeOnPrefixesAndDifferInDefaults) {
    scratch s;
    const std::string bl2 = unsigned_bl2(s, "bl2.pkg");
    write_file(s.path("bl31.raw"), raw_stage(2000, 3, &BL31_LOAD));
    write_file(s.path("bl32.raw"), raw_stage(2000, 4));
    sign_stage(s, "bl31.raw", "bl31.sig", "bl31");
    sign_stage(s, "bl32.raw", "bl32.sig", "bl32");
    ASSERT_EQ(
        tool({"--bootmk3", "--bl2", "bl2.pkg", "--bl31", "bl31.sig", "--bl32", "bl32.sig", "--output", "a.img"}, s.dir)
            .status,
        0);
    const std::string out = s.path("b.img"), bl31 = s.path("bl31.sig"), bl32 = s.path("bl32.sig");
    BootMakeOptions opt = {};
    opt[QEV_BM_BL2] = bl2.c_str();
    opt[2] = bl31.c_str();
    opt[3] = bl32.c_str();
    opt[QEV_BM_OUTPUT] = out.c_str();
    ASSERT_EQ(qev_boot_make_file_v3(opt), 0);
    const fip_block a = read_fip(block_of(read_file(s.path("a.img"))));
    const fip_block b = read_fip(block_of(read_file(out)));
    EXPECT_TRUE(same_load_info(a.record[1], BL31_LOAD));
    EXPECT_TRUE(same_load_info(b.record[1], BL31_LOAD));
    EXPECT_TRUE(same_load_info(a.record[2], BOOTMK_DEFAULTS[2]));
    EXPECT_TRUE(same_load_info(b.record[2], SIGNER_DEFAULTS[2]));
    // Missing stages take their road's defaults too.
    EXPECT_TRUE(same_load_info(b.record[0], SIGNER_DEFAULTS[0]));
    EXPECT_TRUE(same_load_info(b.record[3], SIGNER_DEFAULTS[3]));
    EXPECT_TRUE(exists(out + ".usb.bl2") && exists(out + ".usb.tpl") && exists(out + ".sd.bin"));
}

TEST(Bootmk3, SignedImageChecksWithOpenssl) {
    struct key_case {
        std::string key;       // what --userkey names
        std::string user_key;  // its key file, for the referees
        size_t L;
        bool upgrade;
    };
    const key_case cases[] = {
        {package(), test_key("rsa2048_c.ned"), 256, true},
        {package("rsa1024"), test_key("rsa1024.ned"), 128, true},
        {package("rsa4096"), test_key("rsa4096.ned"), 512, true},
        // A text key file signs through the CRT; it is no package: no upgrade signature.
        {test_key("rsa2048_b.txt"), test_key("rsa2048_b.txt"), 256, false},
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.key);
        scratch s;
        unsigned_bl2(s, "bl2.pkg");
        write_file(s.path("bl30.raw"), raw_stage(3000, 30));
        write_file(s.path("bl32.raw"), raw_stage(7000, 32));
        sign_stage(s, "bl30.raw", "bl30.sig", "bl30", package());
        sign_stage(s, "bl32.raw", "bl32.sig", "bl32", package());
        run_result r = tool(
            {"--bootmk3", "--bl2", "bl2.pkg", "--bl30", "bl30.sig", "--bl32", "bl32.sig", "--userkey", c.key}, s.dir);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "");
        const std::string path = s.path("bl2.pkg.encrypt");
        const bytes image = read_file(path);
        const size_t front = 0x10000 + (file_size(s.path("bl30.sig")) - 1168) + (file_size(s.path("bl32.sig")) - 1168);
        ASSERT_EQ(image.size(), front + (c.upgrade ? 512 : 0));

        const bytes aes = tail_from(read_file(c.key), read_file(c.key).size() - 32);
        const bytes plain = aes_decrypt(aes, block_of(image));
        expect_signed_block(plain, c.user_key, c.L);
        const fip_block f = read_fip(plain);
        EXPECT_EQ(f.name, 0xAA640001u);
        bytes key_iv = aes;
        key_iv.resize(48, 0);
        for (size_t i : {0, 2}) {
            EXPECT_EQ(f.record[i].aes_size, 256u);
            EXPECT_EQ(f.record[i].key_iv, key_iv);
            EXPECT_EQ(hex(f.record[i].boot_key), boot_rsa_key_hex(test_key("rsa2048_c.ned")));
        }
        for (size_t i : {1, 3}) {
            EXPECT_EQ(f.toc[i].size, 0u);
            EXPECT_EQ(f.record[i].aes_size, 0u) << "a missing stage holds its LoadInfo alone";
            EXPECT_TRUE(all_zero(f.record[i].key_iv, 0, 48));
        }
        if (c.upgrade) expect_upgrade_block(image, c.key, c.user_key, c.L);
        expect_forms(path, front);
    }
}

TEST(Bootmk3, UsbBl2IsCompressedBehindTheStages) {
    for (size_t n : {49152, 30001}) {
        SCOPED_TRACE(n);
        scratch s;
        const bytes bl2 = read_file(unsigned_bl2(s, "bl2.pkg"));
        bytes usb = pattern_bytes(n, 9);
        for (size_t i = 0; i < n; i += 3) usb[i] = 0x5A;  // something to compress
        write_file(s.path("usb.bin"), usb);
        write_file(s.path("bl33.raw"), raw_stage(1000, 33));
        sign_stage(s, "bl33.raw", "bl33.sig", "bl33");
        run_result r = tool(
            {"--bootmk3", "--bl2", "bl2.pkg", "--bl33", "bl33.sig", "--bl2usb", "usb.bin", "--output", "u.img"}, s.dir);
        ASSERT_EQ(r.status, 0) << r.out;
        const bytes image = read_file(s.path("u.img"));
        const uint32_t E = static_cast<uint32_t>(0x10000 + file_size(s.path("bl33.sig")) - 1168);
        EXPECT_EQ(std::string(image.begin(), image.begin() + 4), "BL2U");
        EXPECT_EQ(std::string(image.begin() + 12, image.begin() + 16), "BL2U");
        EXPECT_EQ(get32(image, 4), E);
        EXPECT_EQ(slice(image, 16, 49152 - 16), slice(bl2, 16, 49152 - 16));

        const bytes h = slice(image, E, 128);
        EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "LZ4C");
        EXPECT_EQ(std::string(h.begin() + 92, h.begin() + 96), "LZ4C");
        EXPECT_EQ(get16(h, 6), 128);
        EXPECT_EQ(get32(h, 8), n);
        const uint32_t c = get32(h, 12);
        const size_t rounded = (c + 15) / 16 * 16;
        EXPECT_EQ(get32(image, 8), 128 + rounded);
        ASSERT_EQ(image.size(), E + 128 + rounded);
        EXPECT_EQ(hex(slice(h, 96, 32)), py_sha256(slice(h, 0, 96)));
        EXPECT_EQ(hex(slice(h, 16, 32)), n % 16 == 0 ? py_sha256(usb) : std::string(64, '0'));
        EXPECT_TRUE(all_zero(image, E + 128 + c, image.size()));
        bytes decoded(n);
        ASSERT_EQ(
            LZ4_decompress_safe(reinterpret_cast<const char*>(image.data() + E + 128),
                                reinterpret_cast<char*>(decoded.data()), static_cast<int>(c), static_cast<int>(n)),
            static_cast<int>(n));
        EXPECT_EQ(decoded, usb);
        // The block's digest is untouched by the record.
        write_file(s.path("digested"), slice(block_of(image), 16, 16336));
        EXPECT_EQ(hex(slice(block_of(image), 16352, 32)), sha256sum(s.path("digested")));
        // The USB BL2 itself is the ".usb.bl2" form.
        EXPECT_EQ(read_file(s.path("u.img.usb.bl2")), usb);
        EXPECT_EQ(read_file(s.path("u.img.usb.tpl")), tail_from(image, 49152));
    }
}

TEST(Bootmk3, RefusalsLeaveTheFolderAsItWas) {
    scratch s;
    const std::string pkg = package();
    unsigned_bl2(s, "bl2.pkg");
    bytes bl2 = read_file(s.path("bl2.pkg"));
    bytes big = bl2;
    big.resize(49252, 0);
    big[49200] = 1;
    write_file(s.path("big_bl2"), big);
    write_file(s.path("short_bl2"), slice(bl2, 0, 40000));
    write_file(s.path("bl31.raw"), raw_stage(3000, 31, &BL31_LOAD));
    write_file(s.path("bl33.raw"), raw_stage(3000, 33));
    sign_stage(s, "bl31.raw", "bl31.sig", "bl31", pkg);
    sign_stage(s, "bl33.raw", "bl33.sig", "bl33", pkg);
    // A prefixed stage that ends inside its image header, a plain one likewise.
    write_file(s.path("short_prefixed"), slice(read_file(s.path("bl31.sig")), 0, 1424 + 600));
    write_file(s.path("short_plain"), slice(read_file(s.path("bl33.sig")), 0, 1168 + 655));
    // A stage whose size is no multiple of 16: the image cannot carry an upgrade signature.
    bytes odd = read_file(s.path("bl33.sig"));
    odd.push_back(0);
    write_file(s.path("odd.sig"), odd);
    write_file(s.path("usb_big"), bytes(49153, 1));
    write_file(s.path("usb.bin"), bytes(1000, 2));
    write_text(s.path("garbage.key"), "no key here\n");
    // A package whose user key its keymax does not list.
    write_file(s.path("unlisted.pkg"), with_user_key(read_file(pkg), test_key("rsa2048_d.ned")));
    // A 1536-bit key: it loads but cannot sign a block the device reads.
    key_1536(s);
    // A text key whose P is 0: its CRT signature fails in the library.
    std::string no_p = read_text(test_key("rsa2048_b.txt"));
    const size_t p_at = no_p.find("\nP = ") + 1;
    no_p.replace(p_at, no_p.find('\n', p_at) - p_at, "P = 0");
    write_text(s.path("no_p.txt"), no_p);
    mkdir(s.path("dir").c_str(), 0755);
    for (const char* form : {"f1.img.usb.bl2", "f2.img.usb.tpl", "f3.img.sd.bin"}) mkdir(s.path(form).c_str(), 0755);
    write_text(s.path("out.img"), "an earlier image\n");
    const std::string long_name(248, 'n');

    const std::vector<std::string> base = {"--bootmk3", "--bl2", "bl2.pkg"};
    struct refusal_case {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    const refusal_case cases[] = {
        {{"--bootmk3", "--output", "out.img"}, 15799, ""},
        {{"--bootmk3", "--bl2", "missing", "--output", "out.img"}, 15799, ""},
        {{"--bootmk3", "--bl2", "bl2.pkg", "--nosuch", "x", "--output", "out.img"}, 15799, ""},
        {{"--bootmk3", "--bl2", "bl2.pkg", "--bl3", "bl31.sig", "--output", "out.img"}, 15799, ""},  // ambiguous
        {{"--bootmk3", "--bl2", "bl2.pkg", "--output", "out.img", "--userkey"}, 15799, ""},          // no value
        {{"--bootmk3", "--bl2", "bl2.pkg", "--userkey", "missing", "--output", "out.img"},
         15806,
         "qev log: error! Illegal [userkey] missing\n"},
        {{"--bootmk3", "--bl2", "bl2.pkg", "--userkey", "garbage.key", "--output", "out.img"},
         15806,
         "qev log: error! garbage.key does not load as an RSA key\n"},
        {{"--bootmk3", "--bl2", "bl2.pkg", "--userkey", "rsa1536.txt", "--output", "out.img"},
         15811,
         "qev log: error! the key of rsa1536.txt is not a 1024-, 2048- or 4096-bit key\n"},
        {{"--bootmk3", "--bl2", "bl2.pkg", "--userkey", "unlisted.pkg", "--output", "out.img"},
         15821,
         "qev log: error! the keymax of unlisted.pkg does not list its user key\n"},
        {{"--bootmk3", "--bl2", "bl2.pkg", "--userkey", "no_p.txt", "--output", "out.img"}, -17156, ""},
        {{"--bootmk3", "--bl2", "bl2.pkg", "--userkey", pkg, "--bl2usb", "usb.bin", "--output", "out.img"},
         15826,
         "qev log: error! a signed image takes a signed USB BL2: sign the unsigned image with bootsig3\n"},
        {{"--bootmk3", "--bl2", "bl2.pkg", "--bl2usb", "missing", "--output", "out.img"},
         15831,
         "qev log: error! Illegal [bl2usb] missing\n"},
        {{"--bootmk3", "--bl2", "bl2.pkg", "--bl2usb", "usb_big", "--output", "out.img"},
         15831,
         "qev log: error! USB BL2 usb_big is 49153 bytes long, more than 49152\n"},
        {{"--bootmk3", "--bl2", "bl2.pkg", "--bl2usb", "dir", "--output", "out.img"},
         15831,
         "qev log: error! Illegal [bl2usb] dir\n"},
        {{"--bootmk3", "--bl2", "bl2.pkg", "--output", "bl2.pkg"}, 15838, ""},
        {{"--bootmk3", "--bl2", "bl2.pkg", "--bl33", "bl33.sig", "--output", "bl33.sig"}, 15838, ""},
        {{"--bootmk3", "--bl2", "bl2.pkg", "--output", "dir"}, 15838, ""},
        {{"--bootmk3", "--bl2", "short_bl2", "--output", "out.img"}, 15958, ""},
        {{"--bootmk3", "--bl2", "big_bl2", "--output", "out.img"},
         15963,
         "qev log: error! BL2 big_bl2 is 49252 bytes long, more than 49152\n"},
        {{"--bootmk3", "--bl2", "bl2.pkg", "--bl31", "missing", "--output", "out.img"},
         15968,
         "qev log: error! Illegal [bl31] missing\n"},
        {{"--bootmk3", "--bl2", "bl2.pkg", "--bl30", "dir", "--output", "out.img"},
         15968,
         "qev log: error! Illegal [bl30] dir\n"},
        {{"--bootmk3", "--bl2", "bl2.pkg", "--bl31", "short_prefixed", "--output", "out.img"},
         15973,
         "qev log: error! stage file short_prefixed is 2024 bytes long, shorter than its headers\n"},
        {{"--bootmk3", "--bl2", "bl2.pkg", "--bl33", "short_plain", "--output", "out.img"},
         15973,
         "qev log: error! stage file short_plain is 1823 bytes long, shorter than its headers\n"},
        {{"--bootmk3", "--bl2", "bl2.pkg", "--output", "f1.img"}, 8012, ""},
        {{"--bootmk3", "--bl2", "bl2.pkg", "--output", "f2.img"}, 8019, ""},
        {{"--bootmk3", "--bl2", "bl2.pkg", "--output", "f3.img"}, 8026, ""},
        {{"--bootmk3", "--bl2", "bl2.pkg", "--bl33", "out.img.sd.bin", "--output", "out.img"}, 8026, ""},
        {{"--bootmk3", "--bl2", "bl2.pkg", "--output", long_name},
         8012,
         "qev log: error! file name too long: " + long_name + ".usb.bl2\n"},
        {{"--bootmk3", "--bl2", "bl2.pkg", "--bl33", "odd.sig", "--userkey", pkg, "--output", "out.img"}, 6645, ""},
        {{"--bootmk", "--bl2", "bl2.pkg", "--nosuch", "x", "--output", "out.img"}, 15799, ""},
    };
    // A form that names an input: the input is there.
    write_file(s.path("out.img.sd.bin"), read_file(s.path("bl33.sig")));
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.args[c.args.size() > 3 ? 3 : c.args.size() - 1] + " " + std::to_string(c.code));
        const folder_state before = snapshot(s);
        run_result r = tool(c.args, s.dir);
        EXPECT_EQ(r.out, c.message + fail_line(c.args[0].substr(2), c.code));
        EXPECT_EQ(changes_since(s, before), "");
        if (std::find(c.args.begin(), c.args.end(), "--nosuch") != c.args.end()) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one complaint, at the first parse";
        }
    }

    // Passing neighbours: zero padding beyond 48 KiB, the longest output name.
    big[49200] = 0;
    write_file(s.path("big_bl2"), big);
    ASSERT_EQ(tool({"--bootmk3", "--bl2", "big_bl2", "--output", "padded.img"}, s.dir).status, 0);
    EXPECT_EQ(slice(read_file(s.path("padded.img")), 0, 49152), slice(big, 0, 49152));
    run_result r = tool({"--bootmk3", "--bl2", "bl2.pkg", "--output", long_name.substr(1)}, s.dir);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(exists(s.path(long_name.substr(1) + ".usb.bl2")));
}

TEST(Bootmk3, WriteFailuresLeaveNothing) {
    scratch s;
    const std::string pkg = package();
    unsigned_bl2(s, "bl2.pkg");
    write_file(s.path("bl30.raw"), raw_stage(3000, 30));
    sign_stage(s, "bl30.raw", "bl30.sig", "bl30", pkg);
    write_text(s.path("out.img"), "an earlier image\n");
    const long long image = 0x10000 + file_size(s.path("bl30.sig")) - 1168;
    // (file size limit, code): the image itself, then its SD-card form.
    for (auto [limit, code] : {std::pair<long long, int>{40000, 15983}, {image + 100, 8026}}) {
        SCOPED_TRACE(limit);
        const folder_state before = snapshot(s);
        run_result r = tool_with_file_limit(
            limit, {"--bootmk3", "--bl2", "bl2.pkg", "--bl30", "bl30.sig", "--userkey", pkg, "--output", "out.img"},
            s.dir);
        EXPECT_EQ(r.out, fail_line("bootmk3", code));
        EXPECT_EQ(changes_since(s, before), "");
    }
}

TEST(Bootmk3, DamagedKeysSignNothing) {
    scratch s;
    unsigned_bl2(s, "bl2.pkg");
    const bytes key = read_file(test_key("rsa2048_a.ned"));
    // One flipped bit in D, in N and in E.
    for (size_t at : {2 * 552 + 40, 100, 552}) {
        SCOPED_TRACE(at);
        bytes k = key;
        k[at] ^= 0x04;
        write_file(s.path("damaged.ned"), k);
        const folder_state before = snapshot(s);
        run_result r =
            tool({"--bootmk3", "--bl2", "bl2.pkg", "--userkey", "damaged.ned", "--output", "out.img"}, s.dir);
        EXPECT_EQ(r.out, "qev log: error! the signature does not verify under the key of damaged.ned\n" +
                             fail_line("bootmk3", 15978));
        EXPECT_EQ(changes_since(s, before), "");
    }
    // The sound key signs; a bare key file gives no upgrade signature.
    run_result r =
        tool({"--bootmk3", "--bl2", "bl2.pkg", "--userkey", test_key("rsa2048_a.ned"), "--output", "out.img"}, s.dir);
    ASSERT_EQ(r.status, 0) << r.out;
    const bytes image = read_file(s.path("out.img"));
    ASSERT_EQ(image.size(), 0x10000u);
    expect_signed_block(aes_decrypt(slice(key, key.size() - 32, 32), block_of(image)), test_key("rsa2048_a.ned"), 256);
}

TEST(BootMakeFile, TheSignersRoadHasItsOwnCodes) {
    scratch s;
    const std::string pkg = package();
    const std::string bl2 = unsigned_bl2(s, "bl2.pkg");
    write_file(s.path("short_bl2"), slice(read_file(bl2), 0, 40000));
    bytes big = read_file(bl2);
    big.push_back(1);
    write_file(s.path("big_bl2"), big);
    write_file(s.path("bl30.raw"), raw_stage(1000, 30));
    sign_stage(s, "bl30.raw", "bl30.sig", "bl30");
    write_file(s.path("short_stage"), slice(read_file(s.path("bl30.sig")), 0, 1500));
    write_file(s.path("usb_big"), bytes(49153, 1));
    write_file(s.path("unlisted.pkg"), with_user_key(read_file(pkg), test_key("rsa2048_d.ned")));
    bytes damaged = read_file(test_key("rsa2048_a.ned"));
    damaged[2 * 552 + 40] ^= 0x04;
    write_file(s.path("damaged.ned"), damaged);
    mkdir(s.path("dir").c_str(), 0755);
    const std::string p_bl2 = bl2, out = s.path("out.img"), missing = s.path("missing"), dir = s.path("dir"),
                      short_bl2 = s.path("short_bl2"), big_bl2 = s.path("big_bl2"), short_stage = s.path("short_stage"),
                      usb_big = s.path("usb_big"), p_unlisted = s.path("unlisted.pkg"),
                      p_damaged = s.path("damaged.ned");
    struct road_case {
        const char* bl2;
        const char* bl30;
        const char* key;
        const char* usb;
        const char* output;
        int code;
    };
    const road_case cases[] = {
        {nullptr, nullptr, nullptr, nullptr, out.c_str(), 8523},
        {missing.c_str(), nullptr, nullptr, nullptr, out.c_str(), 8523},
        {p_bl2.c_str(), nullptr, missing.c_str(), nullptr, out.c_str(), 8530},
        {p_bl2.c_str(), nullptr, p_unlisted.c_str(), nullptr, out.c_str(), 8545},
        {p_bl2.c_str(), nullptr, nullptr, usb_big.c_str(), out.c_str(), 8555},
        {p_bl2.c_str(), nullptr, nullptr, nullptr, dir.c_str(), 8562},
        {short_bl2.c_str(), nullptr, nullptr, nullptr, out.c_str(), 8669},
        {big_bl2.c_str(), nullptr, nullptr, nullptr, out.c_str(), 8674},
        {p_bl2.c_str(), missing.c_str(), nullptr, nullptr, out.c_str(), 8679},
        {p_bl2.c_str(), short_stage.c_str(), nullptr, nullptr, out.c_str(), 8684},
        {p_bl2.c_str(), nullptr, p_damaged.c_str(), nullptr, out.c_str(), 8689},
    };
    for (const road_case& c : cases) {
        SCOPED_TRACE(c.code);
        BootMakeOptions opt = {};
        opt[QEV_BM_BL2] = c.bl2;
        opt[QEV_BM_BL30] = c.bl30;
        opt[QEV_BM_USERKEY] = c.key;
        opt[QEV_BM_BL2USB] = c.usb;
        opt[QEV_BM_OUTPUT] = c.output;
        const folder_state before = snapshot(s);
        EXPECT_EQ(qev_boot_make_file_v3(opt), c.code);
        EXPECT_EQ(changes_since(s, before), "");
    }
    // A signed run on this road takes the (signed) USB BL2 as its ".usb.bl2" form.
    write_file(s.path("usb.sig"), pattern_bytes(49152, 3));
    const std::string usb = s.path("usb.sig");
    BootMakeOptions opt = {};
    opt[QEV_BM_BL2] = p_bl2.c_str();
    opt[QEV_BM_USERKEY] = pkg.c_str();
    opt[QEV_BM_BL2USB] = usb.c_str();
    opt[QEV_BM_OUTPUT] = out.c_str();
    ASSERT_EQ(qev_boot_make_file_v3(opt), 0);
    EXPECT_EQ(read_file(out + ".usb.bl2"), read_file(usb));
    EXPECT_EQ(file_size(out), 0x10000 + 512) << "no USB block in a signed image";
}
