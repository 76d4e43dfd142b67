// bootsig3 and bootsig on unsigned images made by bootmk3: every part of the
// signed image compared with what the stage commands make of the same
// inputs, and checked with openssl; refusals leave the folder as it was.
#include "boot_fixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>

using namespace qt;
using namespace bt;

namespace {

const load_info BL31_LOAD = {0x10100000, 0x10000000, 0x200000, 0x10100000, 0x100000};
const size_t FIP = 0xC000;

bytes tail_from(const bytes& b, size_t at) { return slice(b, at, b.size() - at); }

// An unsigned image u.img of a BL2, BL30, BL31 (with an ext header), BL33
// and a USB BL2, made with the stage commands and bootmk3.
void make_unsigned_image(const scratch& s) {
    unsigned_bl2(s, "bl2.pkg");
    write_file(s.path("bl30.raw"), raw_stage(3000, 30));
    write_file(s.path("bl31.raw"), raw_stage(5000, 31, &BL31_LOAD));
    write_file(s.path("bl33.raw"), raw_stage(9000, 33));
    write_file(s.path("usb.raw"), pattern_bytes(30000, 40));
    for (const char* n : {"30", "31", "33"})
        sign_stage(s, std::string("bl") + n + ".raw", std::string("bl") + n + ".u", std::string("bl") + n);
    run_result r = tool({"--bootmk3", "--bl2", "bl2.pkg", "--bl30", "bl30.u", "--bl31", "bl31.u", "--bl33", "bl33.u",
                         "--bl2usb", "usb.raw", "--output", "u.img"},
                        s.dir);
    if (r.status != 0) throw std::runtime_error("bootmk3 failed: " + r.out);
}

// Checks a signed BL2 package (decrypted) against the one bl2sig3 makes of
// the same input with the package: same keymax, header and payload, and a
// signature that openssl verifies under the user key.
void expect_signed_bl2(const bytes& plain, const bytes& reference) {
    ASSERT_EQ(plain.size(), 49152u);
    EXPECT_EQ(slice(plain, 16, 2248), slice(reference, 16, 2248));
    EXPECT_EQ(slice(plain, 2264, 64), slice(reference, 2264, 64));
    EXPECT_EQ(tail_from(plain, 4096), tail_from(reference, 4096));
    bytes msg = slice(plain, 2264, 64);
    const bytes rest = tail_from(plain, 2264 + 64 + 256);
    msg.insert(msg.end(), rest.begin(), rest.end());
    EXPECT_TRUE(signature_verifies(test_key("rsa2048_c.ned"), msg, slice(plain, 2328, 256)));
}

void patch64(bytes& b, size_t at, uint64_t v) { put64(b, at, v); }

}  // namespace

TEST(Bootsig3, SignsEveryPartAsTheStageCommandsWould) {
    scratch s;
    const std::string pkg = package();
    make_unsigned_image(s);
    const bytes unsigned_image = read_file(s.path("u.img"));
    std::vector<std::string> before = list_dir(s.dir);

    // bootsig forwards to bootsig3; aeskey and efuse need not name files.
    run_result r =
        tool({"--bootsig", "--input", "u.img", "--qevuserkey", pkg, "--aeskey", "nofile", "--efuse", "nofile"}, s.dir);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    for (const char* f : {"u.img.encrypt", "u.img.encrypt.sd.bin", "u.img.encrypt.usb.bl2", "u.img.encrypt.usb.tpl"})
        before.push_back(f);
    std::sort(before.begin(), before.end());
    EXPECT_EQ(list_dir(s.dir), before) << "no temporary is left";

    const bytes image = read_file(s.path("u.img.encrypt"));
    const bytes aes = package_aes(pkg);
    // The references: each part signed with the stage commands.
    ASSERT_EQ(tool({"--bl2sig3", "--input", "bl2.pkg", "--qevuserkey", pkg, "--output", "ref.bl2"}, s.dir).status, 0);
    ASSERT_EQ(tool({"--bl2sig3", "--input", "usb.raw", "--qevuserkey", pkg, "--output", "ref.usb"}, s.dir).status, 0);
    for (const char* n : {"30", "31", "33"})
        sign_stage(s, std::string("bl") + n + ".raw", std::string("ref") + n, std::string("bl") + n, pkg);

    expect_signed_bl2(aes_decrypt(aes, slice(image, 0, 49152)), read_file(s.path("ref.bl2")));

    const bytes plain = aes_decrypt(aes, slice(image, FIP, 16384));
    expect_signed_block(plain, test_key("rsa2048_c.ned"), 256);
    const fip_block f = read_fip(plain);
    const fip_block u = read_fip(slice(unsigned_image, FIP, 16384));
    EXPECT_EQ(f.toc[2].size, 0u) << "BL32 stays missing";
    EXPECT_TRUE(same_load_info(f.record[1], BL31_LOAD));
    EXPECT_TRUE(same_load_info(u.record[1], BL31_LOAD));
    EXPECT_TRUE(same_load_info(f.record[2], SIGNER_DEFAULTS[2]));
    // The stages are those bl3sig3 signs from the same inputs.
    const std::pair<size_t, std::string> stages[] = {{0, "ref30"}, {1, "ref31"}, {3, "ref33"}};
    for (const auto& [i, ref] : stages) {
        SCOPED_TRACE(ref);
        const bytes want = read_file(s.path(ref));
        const size_t data_at = i == 1 ? 1424 : 1168;
        EXPECT_EQ(f.toc[i].uuid, STAGE_UUIDS[i]);
        ASSERT_EQ(f.toc[i].size, want.size() - data_at);
        EXPECT_EQ(slice(image, FIP + f.toc[i].offset, f.toc[i].size), tail_from(want, data_at));
        EXPECT_EQ(f.record[i].aes_size, 256u);
        EXPECT_EQ(hex(f.record[i].boot_key), boot_rsa_key_hex(test_key("rsa2048_c.ned")));
        // The stage decrypts, and its header's signature verifies under the user key.
        const bytes stage = aes_decrypt(aes, slice(image, FIP + f.toc[i].offset, f.toc[i].size));
        EXPECT_EQ(std::string(stage.begin() + 16, stage.begin() + 20), "@QEV");
        EXPECT_EQ(hex(slice(stage, 80, 16)), STAGE_UUIDS[i]);
        EXPECT_TRUE(
            signature_verifies(test_key("rsa2048_c.ned"), slice(stage, 16, 656 - 256 - 16), slice(stage, 400, 256)));
        write_file(s.path("body"), tail_from(stage, 656));
        EXPECT_EQ(hex(slice(stage, 48, 32)), sha256sum(s.path("body")));
        unlink(s.path("body").c_str());
    }
    EXPECT_TRUE(same_load_info(f.record[0], SIGNER_DEFAULTS[0]));
    EXPECT_TRUE(same_load_info(f.record[3], SIGNER_DEFAULTS[3]));

    // The signed image carries no USB block; the signed USB BL2 is its ".usb.bl2" form.
    const size_t front = FIP + f.toc[3].offset + f.toc[3].size;
    ASSERT_EQ(image.size(), front + 512);
    EXPECT_NE(std::string(image.begin(), image.begin() + 4), "BL2U");
    expect_signed_bl2(aes_decrypt(aes, read_file(s.path("u.img.encrypt.usb.bl2"))), read_file(s.path("ref.usb")));
    EXPECT_EQ(read_file(s.path("u.img.encrypt.usb.tpl")), slice(image, 49152, front - 49152));
    EXPECT_EQ(tail_from(read_file(s.path("u.img.encrypt.sd.bin")), 512), slice(image, 0, front));
    expect_upgrade_block(image, pkg, test_key("rsa2048_c.ned"), 256);
    r = tool({"--upgsig", "--input", "u.img.encrypt", "--qevuserkey", pkg, "--option", "chk"}, s.dir);
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(Bootsig3, ForeignEntriesAreSkippedAndBl301IsSignedNotPacked) {
    scratch s;
    const std::string pkg = package();
    make_unsigned_image(s);
    bytes img = read_file(s.path("u.img"));
    // Entry 0 (BL30) becomes BL301, entry 1 (BL31) an unknown stage, and
    // BL33's record a LoadInfo of its own.
    const bytes bl301 = from_hex(BL301_UUID);
    std::copy(bl301.begin(), bl301.end(), img.begin() + FIP + 32);
    std::fill(img.begin() + FIP + 72, img.begin() + FIP + 88, 0x42);
    patch64(img, FIP + 392 + 3 * 1128 + 8, 0x77777777);
    write_file(s.path("u.img"), img);
    std::vector<std::string> before = list_dir(s.dir);
    run_result r = tool({"--bootsig3", "--input", "u.img", "--qevuserkey", pkg, "--output", "s.img"}, s.dir);
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* f : {"s.img", "s.img.sd.bin", "s.img.usb.bl2", "s.img.usb.tpl"}) before.push_back(f);
    std::sort(before.begin(), before.end());
    EXPECT_EQ(list_dir(s.dir), before);
    const fip_block f = read_fip(aes_decrypt(package_aes(pkg), slice(read_file(s.path("s.img")), FIP, 16384)));
    EXPECT_EQ(f.toc[0].size, 0u);
    EXPECT_EQ(f.toc[1].size, 0u);
    EXPECT_EQ(f.toc[2].size, 0u);
    EXPECT_NE(f.toc[3].size, 0u);
    EXPECT_TRUE(same_load_info(f.record[3], SIGNER_DEFAULTS[3]));
}

TEST(Bootsig3, TemporaryNamesAreCheckedAtTheirWidest) {
    scratch s;
    const std::string pkg = package();
    make_unsigned_image(s);
    // The longest temporary: "<input>.bl301.<5 digits>.bin.sig" and the stage
    // signer's ".<10 digits>.tp" behind it, 34 characters beyond the input.
    const std::string fits(221, 'i'), beyond(222, 'i');
    write_file(s.path(fits), read_file(s.path("u.img")));
    write_file(s.path(beyond), read_file(s.path("u.img")));
    run_result r = tool({"--bootsig3", "--input", fits, "--qevuserkey", pkg}, s.dir);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(exists(s.path(fits + ".encrypt.usb.bl2")));
    const folder_state before = snapshot(s);
    r = tool({"--bootsig3", "--input", beyond, "--qevuserkey", pkg}, s.dir);
    EXPECT_EQ(r.out, "qev log: error! file name too long: " + beyond + ".bl301.65535.bin.sig.2147483647.tp\n" +
                         fail_line("bootsig3", 1283));
    EXPECT_EQ(changes_since(s, before), "");
}

TEST(Bootsig3, RefusalsLeaveTheFolderAsItWas) {
    scratch s;
    const std::string pkg = package();
    make_unsigned_image(s);
    const bytes good = read_file(s.path("u.img"));
    ASSERT_EQ(tool({"--bootsig3", "--input", "u.img", "--qevuserkey", pkg, "--output", "signed.img"}, s.dir).status, 0);
    write_file(s.path("short.pkg"), bytes(5000, 1));
    make_socket(s, "sock");
    // A package whose keymax lists its user key by the version-2 hash (N, E).
    bytes v2 = read_file(pkg);
    bytes n_e = slice(v2, 0, 256);
    n_e.insert(n_e.end(), v2.begin() + 552, v2.begin() + 556);
    const bytes v2_hash = from_hex(py_sha256(n_e));
    for (size_t i = 0; i < 4; ++i) std::copy(v2_hash.begin(), v2_hash.end(), v2.begin() + 6736 + 32 + 48 * i);
    write_file(s.path("v2.pkg"), v2);

    // Images that are no unsigned BootImageV3 or do not hold what they say.
    const fip_block u = read_fip(slice(good, FIP, 16384));
    const uint64_t end33 = FIP + u.toc[3].offset + u.toc[3].size;
    const uint32_t usb_at = get32(good, 4);
    auto variant = [&](auto change) {
        bytes b = good;
        change(b);
        return b;
    };
    struct image_case {
        const char* what;
        bytes image;
        int code;
        std::string message = "";
    };
    const std::string no_image = "qev log: error! in.img is no unsigned boot image\n";
    const std::string damaged_usb = "qev log: error! the USB BL2 block of in.img is damaged\n";
    const image_case images[] = {
        {"signed", read_file(s.path("signed.img")), 9600, no_image},
        {"foreign", pattern_bytes(70000, 1), 9600, no_image},
        {"48 KiB short", slice(good, 0, 40000), 1291},
        {"64 KiB short", slice(good, 0, 60000), 1291},
        {"cut in BL33", slice(good, 0, end33 - 100), 1291},
        {"offset far", variant([](bytes& b) { put64(b, FIP + 32 + 40 + 16, 0xFFFFFFFF00000000ull); }), 1291},
        {"size far", variant([](bytes& b) { put64(b, FIP + 32 + 40 + 24, 0xFFFFFFFFFFFFF000ull); }), 1291},
        {"entry below its header", variant([](bytes& b) { put64(b, FIP + 32 + 40 + 24, 600); }), 1283},
        {"entry of its header alone", variant([](bytes& b) { put64(b, FIP + 32 + 40 + 24, 656); }), 1283},
        {"duplicate",
         variant([](bytes& b) { std::copy(b.begin() + FIP + 32, b.begin() + FIP + 48, b.begin() + FIP + 152); }), 9610,
         "qev log: error! the table of in.img names bl30 twice\n"},
        {"USB size off by one", variant([&](bytes& b) { put32(b, usb_at + 8, get32(b, usb_at + 8) + 1); }), 9790,
         damaged_usb},
        {"USB larger than 48 KiB", variant([&](bytes& b) { put32(b, usb_at + 8, 49153); }), 9790, damaged_usb},
        {"USB block beyond the end", variant([&](bytes& b) { put32(b, usb_at + 12, 0x100000); }), 9790, damaged_usb},
        {"USB header beyond the end", variant([&](bytes& b) { put32(b, 4, static_cast<uint32_t>(b.size() - 50)); }),
         9770},
    };
    // Earlier signed images of the default names, and a form of one, stay as they were.
    write_text(s.path("in.img.encrypt"), "an earlier image\n");
    write_text(s.path("in.img.encrypt.sd.bin"), "an earlier form\n");
    write_text(s.path("u.img.encrypt"), "an earlier image\n");
    for (const image_case& c : images) {
        SCOPED_TRACE(c.what);
        write_file(s.path("in.img"), c.image);
        const folder_state before = snapshot(s);
        run_result r = tool({"--bootsig3", "--input", "in.img", "--qevuserkey", pkg}, s.dir);
        EXPECT_EQ(r.out, c.message + fail_line("bootsig3", c.code));
        EXPECT_EQ(changes_since(s, before), "");
    }

    // The stage operations' refusals pass through: a BL2 that is no package
    // and longer than the BL2 signer takes, in the image and as its USB BL2.
    bytes plain_bl2 = good;
    std::copy_n(pattern_bytes(49152, 77).begin(), 49152, plain_bl2.begin());
    write_file(s.path("long.raw"), pattern_bytes(49152, 78));
    ASSERT_EQ(tool({"--bootmk3", "--bl2", "bl2.pkg", "--bl2usb", "long.raw", "--output", "long_usb.img"}, s.dir).status,
              0);
    const std::pair<bytes, int> passed[] = {{plain_bl2, 13440}, {read_file(s.path("long_usb.img")), 13440 + 457}};
    for (const auto& [image, code] : passed) {
        SCOPED_TRACE(code);
        write_file(s.path("in.img"), image);
        const folder_state before = snapshot(s);
        run_result r = tool({"--bootsig3", "--input", "in.img", "--qevuserkey", pkg}, s.dir);
        EXPECT_EQ(r.out.substr(0, 24), "qev log: error! BL2 in.i") << r.out;
        EXPECT_NE(r.out.find(" is 49152 bytes long, more than 45056\n" + fail_line("bootsig3", code)),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(changes_since(s, before), "");
    }

    // The handlers' own checks, and what the package check answers.
    struct handler_case {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    const handler_case handlers[] = {
        {{"--bootsig3"}, 10339, ""},
        {{"--bootsig3", "--input"}, 10339, ""},
        {{"--bootsig3", "--input", "u.img", "--qevuserkey", pkg, "--nosuch", "x"}, 10339, ""},
        {{"--bootsig3", "--qevuserkey", pkg, "--input=u.img"}, 10359, ""},
        {{"--bootsig3", "--input", "u.img", "--qevuserkey", pkg, "--rootkeymax", "missing"},
         10359,
         "qev log: error! Illegal [rootkeymax] missing\n"},
        {{"--bootsig3", "--input", "missing", "--qevuserkey", pkg}, 10359, "qev log: error! Illegal [input] missing\n"},
        {{"--bootsig3", "--qevuserkey", pkg, "--output", "x.img"}, 10387, "qev log: error! Please set input first!\n"},
        {{"--bootsig3", "--input", "u.img"}, 8986, ""},
        {{"--bootsig3", "--input", "u.img", "--qevuserkey", "short.pkg"}, 9052, ""},
        {{"--bootsig3", "--input", "u.img", "--qevuserkey", "sock"}, 8998, ""},
        {{"--bootsig3", "--input", "u.img", "--qevuserkey", "v2.pkg"},
         9038,
         "qev log : ERROR ! key file [v2.pkg] is v2 but used as v3!\n"},
        {{"--bootsig3", "--input", "u.img", "--qevuserkey", pkg, "--output", "u.img"}, 8562, ""},
        {{"--bootsig3", "--input", "u.img", "--qevuserkey", pkg, "--output", pkg}, 8562, ""},
        {{"--bootsig"}, 10445, ""},
        {{"--bootsig", "--input", "u.img", "--qevuserkey", pkg, "--nosuch", "x"}, 10445, ""},
        {{"--bootsig", "--qevuserkey", pkg, "--input=u.img"}, 10465, ""},
        {{"--bootsig", "--input", "missing", "--qevuserkey", pkg}, 10465, "qev log: error! Illegal [input] missing\n"},
        {{"--bootsig", "--qevuserkey", pkg, "--output", "x.img"}, 10465, "qev log: error! Please set input first!\n"},
    };
    for (const handler_case& c : handlers) {
        SCOPED_TRACE(c.args.back() + " " + std::to_string(c.code));
        const folder_state before = snapshot(s);
        run_result r = tool(c.args, s.dir);
        EXPECT_EQ(r.out, c.message + fail_line(c.args[0].substr(2), c.code));
        EXPECT_EQ(changes_since(s, before), "");
    }
}

TEST(Bootsig3, WritesCutShortByAFileSizeLimit) {
    scratch s;
    const std::string pkg = package();
    unsigned_bl2(s, "bl2.pkg");
    write_file(s.path("bl33.raw"), raw_stage(200000, 33));
    sign_stage(s, "bl33.raw", "bl33.u", "bl33");
    ASSERT_EQ(tool({"--bootmk3", "--bl2", "bl2.pkg", "--bl33", "bl33.u", "--output", "u.img"}, s.dir).status, 0);
    write_text(s.path("u.img.encrypt"), "an earlier image\n");
    // (limit, code): within the size of the stage, the copy of the stage;
    // beyond it, the signed stage file; beyond that, the signed image.
    for (const auto& [limit, code] :
         {std::pair<long long, int>{150000, 1291}, {201000, 14855}, {240000, 8694}}) {
        SCOPED_TRACE(limit);
        const folder_state before = snapshot(s);
        run_result r = tool_with_file_limit(limit, {"--bootsig3", "--input", "u.img", "--qevuserkey", pkg}, s.dir);
        EXPECT_EQ(r.out, fail_line("bootsig3", code));
        EXPECT_EQ(changes_since(s, before), "");
    }
}
