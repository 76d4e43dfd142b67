// The upgrade signature (upgsig and its operation, checked chunk by chunk
// with openssl's raw public operation) and the post-processing of images
// into their delivery forms, run in-process.
#include "boot_fixtures.h"
#include "upgrade_signature.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace qt;
using namespace bt;

namespace {

std::string upgsig_line(bool verify, bool pass) {
    return std::string("qev log: upgrade signature") + (verify ? " verify" : "") + (pass ? " pass!\n" : " fail!\n");
}

run_result upgsig(const scratch& s, const std::string& image, const std::string& key, bool check = false) {
    std::vector<std::string> args = {"--upgsig", "--input", image, "--qevuserkey", key};
    if (check) args.insert(args.end(), {"--option", "chk"});
    return tool(args, s.dir);
}

}  // namespace

TEST(Upgsig, SignsAndChecksAgainstThePackage) {
    scratch s;
    const std::string pkg = package();
    const bytes image = pattern_bytes(65536, 12);
    write_file(s.path("img"), image);
    run_result r = upgsig(s, "img", pkg);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, upgsig_line(false, true));
    bytes signed_once = read_file(s.path("img"));
    ASSERT_EQ(signed_once.size(), 65536u + 512);
    EXPECT_EQ(slice(signed_once, 0, 65536), image);
    expect_upgrade_block(signed_once, pkg, test_key("rsa2048_c.ned"), 256);
    r = upgsig(s, "img", pkg, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, upgsig_line(true, true));
    EXPECT_EQ(read_file(s.path("img")), signed_once) << "chk changes nothing";

    // A second block covers the first; chk checks the last.
    ASSERT_EQ(upgsig(s, "img", pkg).status, 0);
    const bytes twice = read_file(s.path("img"));
    ASSERT_EQ(twice.size(), 65536u + 1024);
    EXPECT_EQ(slice(twice, 0, signed_once.size()), signed_once);
    expect_upgrade_block(twice, pkg, test_key("rsa2048_c.ned"), 256);
    EXPECT_EQ(upgsig(s, "img", pkg, true).status, 0);

    // The 1024-bit key transforms four chunks; an empty image signs too.
    const std::string pkg1024 = package("rsa1024");
    write_file(s.path("empty"), {});
    ASSERT_EQ(upgsig(s, "empty", pkg1024).status, 0);
    expect_upgrade_block(read_file(s.path("empty")), pkg1024, test_key("rsa1024.ned"), 128);
    EXPECT_EQ(upgsig(s, "empty", pkg1024, true).status, 0);
}

TEST(Upgsig, CheckFindsEveryChange) {
    scratch s;
    const std::string pkg = package();
    write_file(s.path("img"), pattern_bytes(4096, 3));
    ASSERT_EQ(upgsig(s, "img", pkg).status, 0);
    const bytes good = read_file(s.path("img"));
    bytes changed = good;
    changed[100] ^= 1;
    bytes high = good;  // a first chunk that is no number below the modulus
    std::fill(high.end() - 512, high.end() - 256, 0xFF);
    struct check_case {
        bytes image;
        std::string key;
        int code;
        std::string message;
    };
    const check_case cases[] = {
        {changed, pkg, 6700, "qev log: IMG corrupt!\n"},
        {good, package("rsa2048_c", "rsa2048_a", "rsa2048_b.aes"), 6714, "qev log: AES key corrupt!\n"},
        {good, package("rsa2048_c", "rsa2048_b"), 6707, "qev log: RSA root key corrupt!\n"},
        {good, package("rsa2048_d"), 6688, "qev log: control block corrupt!\n"},
        {high, pkg, 6664, "qev log: RSA key corrupt!\n"},
        {slice(good, 0, 256), pkg, 6645, ""},  // shorter than a block
    };
    for (const check_case& c : cases) {
        SCOPED_TRACE(c.code);
        write_file(s.path("img"), c.image);
        run_result r = upgsig(s, "img", c.key, true);
        // Another key's public operation may meet a chunk that is no number below its modulus.
        if (c.code == 6688 && r.out.find("RSA key corrupt!") != std::string::npos) {
            EXPECT_EQ(r.out, "qev log: RSA key corrupt!\n" + upgsig_line(true, false) + fail_line("upgsig", 6664));
        } else {
            EXPECT_EQ(r.status, c.code % 256);
            EXPECT_EQ(r.out, c.message + upgsig_line(true, false) + fail_line("upgsig", c.code));
        }
        EXPECT_EQ(read_file(s.path("img")), c.image);
    }
}

TEST(Upgsig, RefusalsLeaveTheImageAsItWas) {
    scratch s;
    const std::string pkg = package();
    write_file(s.path("img"), pattern_bytes(65536, 5));
    write_file(s.path("odd.img"), pattern_bytes(1000, 5));
    bytes p = read_file(pkg);
    auto variant = [&](const std::string& name, size_t at, uint8_t flip) {
        bytes v = p;
        v[at] ^= flip;
        write_file(s.path(name), v);
    };
    variant("bad_root_magic.pkg", 6528, 0x01);  // the root table's magic
    variant("bad_keymax_sig.pkg", 4680 + 16 + 64 + 10, 0x01);
    variant("damaged_d.pkg", 2 * 552 + 40, 0x04);
    write_file(s.path("unlisted.pkg"), with_user_key(p, test_key("rsa2048_d.ned")));
    write_text(s.path("text.key"), std::string(32, 'x'));
    write_file(s.path("three.key"), slice(read_file(test_key("rsa2048_c.ned")), 0, 1920));

    struct refusal_case {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    const refusal_case cases[] = {
        {{"--input", "img", "--qevuserkey", pkg, "--nosuch", "x"}, 6759, ""},
        {{"--input", "missing", "--qevuserkey", pkg}, 6759, "qev log: error! Illegal [input] missing\n"},
        {{"--input", "odd.img", "--qevuserkey", pkg}, 6759, "qev log: error! Illegal file size [odd.img] \n"},
        {{"--input", "img", "--qevuserkey", "missing"}, 6759, "qev log: error! Illegal [qevuserkey] missing\n"},
        {{"--qevuserkey", pkg}, 6494, ""},
        {{"--input", "img", "--qevuserkey", "text.key"}, 6537, ""},
        {{"--input", "img"}, 6537, ""},
        {{"--input", "img", "--qevuserkey", "three.key"}, 6543, ""},  // a key, but no package
        {{"--input", "img", "--qevuserkey", "bad_root_magic.pkg"}, 798, ""},
        {{"--input", "img", "--qevuserkey", "bad_keymax_sig.pkg"},
         6560,
         "qev log: error! the keymax of bad_keymax_sig.pkg does not verify\n"},
        {{"--input", "img", "--qevuserkey", "unlisted.pkg"},
         6560,
         "qev log: error! the keymax of unlisted.pkg does not list its user key\n"},
        {{"--input", "img", "--qevuserkey", "damaged_d.pkg"},
         6670,
         "qev log: error! the key of damaged_d.pkg does not undo its own transform\n"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.args.back());
        std::vector<std::string> args = {"--upgsig"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const folder_state before = snapshot(s);
        run_result r = tool(args, s.dir);
        EXPECT_EQ(r.out, c.message + upgsig_line(false, false) + fail_line("upgsig", c.code));
        EXPECT_EQ(changes_since(s, before), "");
    }
    // The operation itself refuses the 1000-byte image: its length is no multiple of 16.
    const std::string odd_img = s.path("odd.img");
    const UpgradeSignRequest req = {odd_img.c_str(), pkg.c_str(), nullptr};
    EXPECT_EQ(qev_upgrade_sig_file(req), 6645);

    // A write that fails (the file size limit) cuts the image back.
    const folder_state before = snapshot(s);
    run_result r = tool_with_file_limit(65536 + 100, {"--upgsig", "--input", "img", "--qevuserkey", pkg}, s.dir);
    EXPECT_EQ(r.out, upgsig_line(false, false) + fail_line("upgsig", 6650));
    EXPECT_EQ(changes_since(s, before), "");
}

TEST(UbootProcess, FormsOfAnImage) {
    scratch s;
    const std::string pkg = package();
    // A short image: ".usb.bl2" zero-filled to 48 KiB, ".usb.tpl" empty.
    const bytes small = pattern_bytes(1000, 8);
    write_file(s.path("small"), small);
    const std::string small_path = s.path("small");
    UbootPostRequest req = {small_path.c_str(), nullptr, nullptr};
    ASSERT_EQ(qev_uboot_process(req), 0);
    bytes usb = small;
    usb.resize(49152, 0);
    EXPECT_EQ(read_file(small_path + ".usb.bl2"), usb);
    EXPECT_EQ(file_size(small_path + ".usb.tpl"), 0);
    EXPECT_EQ(slice(read_file(small_path + ".sd.bin"), 512, 1000), small);
    EXPECT_EQ(file_size(small_path + ".sd.bin"), 1512);

    // With a package: the forms, then the upgrade signature on the image;
    // a USB BL2 file replaces the ".usb.bl2" form.
    const bytes image = pattern_bytes(70000 - 70000 % 16, 9);
    write_file(s.path("img"), image);
    write_file(s.path("usb"), pattern_bytes(777, 1));
    const std::string img = s.path("img"), usb_file = s.path("usb");
    UbootPostRequest with_key = {img.c_str(), pkg.c_str(), usb_file.c_str()};
    ASSERT_EQ(qev_uboot_process(with_key), 0);
    const bytes now = read_file(img);
    ASSERT_EQ(now.size(), image.size() + 512);
    expect_upgrade_block(now, pkg, test_key("rsa2048_c.ned"), 256);
    EXPECT_EQ(read_file(img + ".usb.bl2"), read_file(usb_file));
    EXPECT_EQ(read_file(img + ".usb.tpl"), slice(image, 49152, image.size() - 49152));
    EXPECT_EQ(slice(read_file(img + ".sd.bin"), 512, image.size()), image);
    EXPECT_EQ(file_size(img + ".sd.bin"), static_cast<long long>(image.size()) + 512);

    // A key that is no package: forms, no upgrade signature, success.
    write_file(img, image);
    const std::string bare_key = test_key("rsa2048_c.ned");
    UbootPostRequest bare = {img.c_str(), bare_key.c_str(), nullptr};
    ASSERT_EQ(qev_uboot_process(bare), 0);
    EXPECT_EQ(read_file(img), image);

    // Failures: nothing appears, the image stays as it was.
    write_file(s.path("odd"), pattern_bytes(1000, 2));
    mkdir(s.path("img2.usb.tpl").c_str(), 0755);
    write_file(s.path("img2"), image);
    const std::string odd = s.path("odd"), missing = s.path("missing"), img2 = s.path("img2");
    struct failure_case {
        UbootPostRequest req;
        int code;
    };
    const failure_case cases[] = {
        {{missing.c_str(), nullptr, nullptr}, 8005},
        {{odd.c_str(), pkg.c_str(), nullptr}, 6645},
        {{img2.c_str(), pkg.c_str(), nullptr}, 8019},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.code);
        const folder_state before = snapshot(s);
        EXPECT_EQ(qev_uboot_process(c.req), c.code);
        EXPECT_EQ(changes_since(s, before), "");
    }
    EXPECT_EQ(qev_uboot_process(nullptr), 8005);
}
