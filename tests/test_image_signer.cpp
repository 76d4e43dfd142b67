// Signed Android boot images (imgsig) and signed binaries (binsig), run as
// the built tool. Inputs come from Debian's mkbootimg and from the tests'
// own builder; every protected part is opened with outside tools only: its
// control block undone with openssl's raw public operation, its payload
// decrypted with openssl enc, digests by python3's hashlib, the page
// signature verified with openssl dgst.
#include "boot_fixtures.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qt;
using namespace bt;

namespace {

constexpr size_t PAGE = 2048;

int status_of(int code) { return static_cast<int>(static_cast<uint32_t>(code) % 256); }
std::string text(const bytes& b, size_t at, size_t n) { return std::string(b.begin() + at, b.begin() + at + n); }
uint64_t round_up(uint64_t n, uint64_t m) { return (n + m - 1) / m * m; }

// An Android boot image of header version 0 as the tests build it: the
// 2048-byte page ("ANDROID!", the three sizes, the page size, a name and a
// command line), then the parts at 2048-byte alignment. A part left empty is
// absent. `fill` goes into page bytes 1024 to 1535, where the secure image
// header will lie, to show which bytes the signer keeps.
bytes android_image(const bytes& kernel, const bytes& ramdisk, const bytes& second, bool fill = false) {
    bytes img(PAGE, 0);
    memcpy(img.data(), "ANDROID!", 8);
    put32(img, 8, static_cast<uint32_t>(kernel.size()));
    put32(img, 12, 0x10008000);
    put32(img, 16, static_cast<uint32_t>(ramdisk.size()));
    put32(img, 20, 0x11000000);
    put32(img, 24, static_cast<uint32_t>(second.size()));
    put32(img, 28, 0x10f00000);
    put32(img, 32, 0x10000100);
    put32(img, 36, PAGE);
    memcpy(img.data() + 48, "test-board", 10);
    memcpy(img.data() + 64, "console=ttyS0", 13);
    if (fill) {
        bytes f = pattern_bytes(512, 77);
        std::copy(f.begin(), f.end(), img.begin() + 1024);
    }
    for (const bytes* p : {&kernel, &ramdisk, &second}) {
        img.insert(img.end(), p->begin(), p->end());
        img.resize(round_up(img.size(), PAGE), 0);
    }
    return img;
}

// The same with Debian's mkbootimg (header version 0, page size `page`),
// from part files of the given bytes (an empty part is not passed).
std::string mkbootimg(const scratch& s, const std::string& name, const bytes& kernel, const bytes& ramdisk,
                      const bytes& second, int page = 2048) {
    std::string cmd = "mkbootimg --header_version 0 --pagesize " + std::to_string(page) + " --cmdline 'console=ttyS0'";
    const std::pair<const char*, const bytes*> parts[] = {{"kernel", &kernel}, {"ramdisk", &ramdisk}, {"second", &second}};
    for (const auto& [what, b] : parts) {
        if (b->empty()) continue;
        write_file(s.path(name + "." + what + ".part"), *b);
        cmd += std::string(" --") + what + " " + quote(name + "." + what + ".part");
    }
    run_result r = sh(cmd + " -o " + quote(name), s.dir);
    if (r.status != 0) throw std::runtime_error("mkbootimg (Debian package mkbootimg) failed: " + r.out + r.err);
    for (const auto& [what, b] : parts) unlink(s.path(name + "." + what + ".part").c_str());
    return s.path(name);
}

// The key hash that key blocks and descriptors carry: SHA-256 of N
// zero-extended to 512 bytes and E, from python3's BootRsaKey of the file.
bytes key_hash(const std::string& key_file) {
    return from_hex(py_sha256(slice(from_hex(boot_rsa_key_hex(key_file)), 0, 516)));
}

// An encrypted stage file (its control block transformed with the private
// key), opened with outside tools: the block restored chunk by chunk with
// the public key of key_file, its digest checked with hashlib and the
// payload decrypted with openssl under the block's key and IV.
struct opened_stage {
    bytes block;
    bytes payload;  // the padded plain payload
};
opened_stage open_stage(const bytes& file, const std::string& key_file, size_t L) {
    opened_stage o;
    scratch s;
    public_pem(key_file, s.path("pub.pem"));
    for (size_t at = 0; at < 512; at += L) {
        bytes chunk = openssl_raw_public(s.path("pub.pem"), slice(file, at, L));
        if (chunk.size() != L) throw std::runtime_error("openssl did not restore a chunk");
        o.block.insert(o.block.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(text(o.block, 12, 4), "QEVC");
    EXPECT_EQ(text(o.block, 252, 4), "QEVC");
    EXPECT_EQ(get16(o.block, 2), 512);
    EXPECT_EQ(get32(o.block, 20), 512u);
    const uint32_t len = get32(o.block, 16);
    if (len == 0 || len % 512 != 0 || len + 512 > file.size()) throw std::runtime_error("bad payload length");
    // The first encrypted sector stands behind the rest.
    bytes encrypted = slice(file, len, 512);
    bytes rest = slice(file, 512, len - 512);
    encrypted.insert(encrypted.end(), rest.begin(), rest.end());
    EXPECT_EQ(hex(slice(o.block, 32, 32)), py_sha256(encrypted));
    o.payload = openssl_aes_cbc(slice(o.block, 64, 32), slice(o.block, 96, 16), encrypted, false);
    return o;
}

// Checks that `payload` is `part` followed by zero bytes up to a multiple of 512.
void expect_padded(const bytes& payload, const bytes& part) {
    ASSERT_EQ(payload.size(), round_up(part.size(), 512));
    EXPECT_EQ(slice(payload, 0, part.size()), part);
    EXPECT_TRUE(all_zero(payload, part.size(), payload.size()));
}

// Checks a secure image against its input: the page, the secure image header
// and its descriptors, every protected part opened and compared with the
// input's, the page signature (openssl) and, with a package, the upgrade
// signature.
void expect_secure_image(const bytes& in, const bytes& out, const std::string& key_file, size_t L,
                         const std::string& pkg = "") {
    ASSERT_GE(out.size(), PAGE);
    const bytes hash = key_hash(key_file);
    const char* names[3] = {"kernel", "ramdisk", "second stage"};
    bytes parts[3];
    uint64_t in_at = PAGE, out_at = PAGE;
    uint32_t count = 3;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        const uint32_t n = get32(in, 8 + 8 * i);
        const size_t slot = 1024 + 32 + 96 * i;
        if (n == 0) {
            if (i > 0) --count;
            EXPECT_EQ(get32(out, 8 + 8 * i), 0u);
            EXPECT_EQ(slice(out, slot, 96), slice(in, slot, 96)) << "an absent part's slot keeps the page's bytes";
            continue;
        }
        parts[i] = slice(in, in_at, n);
        in_at += round_up(n, PAGE);
        const uint32_t p = get32(out, slot + 8);
        EXPECT_EQ(p, round_up(round_up(n, 512) + 512, PAGE));
        EXPECT_EQ(get32(out, 8 + 8 * i), p);
        EXPECT_EQ(get32(out, slot), out_at);
        EXPECT_EQ(get32(out, slot + 4), n);
        EXPECT_EQ(get32(out, slot + 12), PAGE);
        EXPECT_EQ(get32(out, slot + 16), p);
        EXPECT_TRUE(all_zero(out, slot + 20, slot + 64));
        EXPECT_EQ(hex(slice(out, slot + 64, 32)), hex(hash));
        ASSERT_LE(out_at + p, out.size());
        const bytes protected_part = slice(out, out_at, p);
        const opened_stage st = open_stage(protected_part, key_file, L);
        expect_padded(st.payload, parts[i]);
        EXPECT_TRUE(all_zero(protected_part, 512 + st.payload.size(), p)) << "zero growth behind the stage file";
        out_at += p;
    }
    // The page: the Android fields kept but the sizes, the secure image
    // header, the signature and random bytes behind it.
    for (size_t i = 0; i < 1024; ++i)
        if (i < 8 || i >= 28 || i % 8 >= 4) {
            EXPECT_EQ(out[i], in[i]) << "page byte " << i;
        }
    EXPECT_EQ(slice(out, 1344, 192), slice(in, 1344, 192));
    EXPECT_EQ(text(out, 1024, 8), "DOVUDAD!");
    EXPECT_EQ(get32(out, 1032), 0x905u);
    EXPECT_EQ(get32(out, 1036), count);
    const std::string when = text(out, 1040, 16);
    EXPECT_EQ(when.find_first_not_of("0123456789"), std::string::npos) << when;
    EXPECT_TRUE(openssl_verifies_key_file(key_file, slice(out, 0, 1536), slice(out, 1536, L)));
    if (L < 512) {
        EXPECT_FALSE(all_zero(out, 1536 + L, PAGE)) << "random bytes behind the signature";
    }
    EXPECT_EQ(out.size(), out_at + (pkg.empty() ? 0 : 512));
    if (!pkg.empty()) expect_upgrade_block(out, pkg, key_file, L);
}

run_result imgsig(const scratch& s, const std::vector<std::string>& args) {
    std::vector<std::string> a = {"--imgsig"};
    a.insert(a.end(), args.begin(), args.end());
    return tool(a, s.dir);
}
run_result binsig(const scratch& s, const std::vector<std::string>& args) {
    std::vector<std::string> a = {"--binsig"};
    a.insert(a.end(), args.begin(), args.end());
    return tool(a, s.dir);
}

// A package of the user key rsa2048_c whose keymax no longer verifies, and
// one whose user key is another than the one its keymax lists.
std::string broken_package(const scratch& s, bool unlisted) {
    bytes p = read_file(package());
    if (unlisted)
        p = with_user_key(p, test_key("rsa2048_d.ned"));
    else
        p[4680 + 64 + 10] ^= 0x01;  // a byte of the keymax's signature
    const std::string name = unlisted ? "unlisted.pkg" : "damaged.pkg";
    write_file(s.path(name), p);
    return name;
}

// A file that already is an encrypted stage file, made by bl3enc.
bytes encrypted_stage(const scratch& s, size_t n) {
    write_file(s.path("plain.tmp"), pattern_bytes(n, 5));
    run_result r = tool({"--bl3enc", "--input", "plain.tmp", "--output", "enc.tmp"}, s.dir);
    if (r.status != 0) throw std::runtime_error("bl3enc failed: " + r.out);
    bytes b = read_file(s.path("enc.tmp"));
    unlink(s.path("plain.tmp").c_str());
    unlink(s.path("enc.tmp").c_str());
    return b;
}

// A part beginning with the load record word of a stage.
bytes with_load_record(size_t n) {
    bytes b = pattern_bytes(n, 6);
    put32(b, 0, 0x12348765);
    return b;
}

}  // namespace

TEST(Imgsig, SignsAMkbootimgImagePartByPart) {
    scratch s;
    const std::string pkg = package();
    // 5000 bytes are padded to 5120, 4096 take no padding, 4097 become 4608.
    const bytes kernel = pattern_bytes(5000, 1), ramdisk = pattern_bytes(4096, 2), second = pattern_bytes(4097, 3);
    mkbootimg(s, "boot.img", kernel, ramdisk, second);
    const bytes in = read_file(s.path("boot.img"));
    ASSERT_EQ(get32(in, 36), 2048u);
    ASSERT_EQ(get32(in, 40), 0u) << "header version 0";
    run_result r = imgsig(s, {"--input", "boot.img", "--qevuserkey", pkg});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    // The default name; the temporaries are gone.
    EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"boot.img", "boot.img.encrypt"}));
    const bytes out = read_file(s.path("boot.img.encrypt"));
    EXPECT_EQ(out.size(), 2048u + 3 * 6144 + 512);
    expect_secure_image(in, out, test_key("rsa2048_c.ned"), 256, pkg);
    // The tool's own check of the upgrade signature agrees.
    EXPECT_EQ(tool({"--upgsig", "--input", "boot.img.encrypt", "--qevuserkey", pkg, "--option", "chk"}, s.dir).status, 0);
}

TEST(Imgsig, AbsentPartsAndEveryKeyLength) {
    struct image_case {
        const char* name;
        size_t kernel, ramdisk, second;
        const char* key;
        size_t L;
        bool outside;  // made by mkbootimg
    };
    const image_case cases[] = {
        // No second stage: two descriptors, a zero second-stage size field.
        {"kernel and ramdisk", 3000, 6144, 0, "rsa4096.ned", 512, false},
        // No ramdisk: the second stage is read behind the kernel's pages and
        // placed right behind the kernel.
        {"kernel and second stage", 2049, 0, 700, "rsa1024.ned", 128, false},
        {"kernel alone", 1, 0, 0, "rsa2048_b.ned", 256, true},
    };
    for (const image_case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        const bytes k = pattern_bytes(c.kernel, 11), rd = pattern_bytes(c.ramdisk, 12), sc = pattern_bytes(c.second, 13);
        if (c.outside)
            mkbootimg(s, "a.img", k, rd, sc);
        else
            write_file(s.path("a.img"), android_image(k, rd, sc, true));
        const bytes in = read_file(s.path("a.img"));
        run_result r = imgsig(s, {"--input", "a.img", "--qevuserkey", test_key(c.key), "--output", "signed.img"});
        ASSERT_EQ(r.status, 0) << r.out;
        // A bare key file: no upgrade signature.
        expect_secure_image(in, read_file(s.path("signed.img")), test_key(c.key), c.L);
        EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"a.img", "signed.img"}));
    }
}

TEST(Imgsig, RefusalsLeaveTheFolderAsItWas) {
    const bytes kernel = pattern_bytes(3000, 21), ramdisk = pattern_bytes(1000, 22);
    const bytes good = android_image(kernel, ramdisk, {});
    auto changed = [&](size_t at, uint32_t v) {
        bytes b = good;
        put32(b, at, v);
        return b;
    };
    bytes short_page = slice(good, 0, 1500);
    bytes tail = good;
    tail[2000] = 1;
    bytes secured = good;
    memcpy(secured.data() + 1024, "DOVUDAD!", 8);
    const std::string too_long_kernel = "qev log: error! the kernel of boot.img ends beyond the file\n";
    struct refusal_case {
        const char* name;
        bytes image;  // written as boot.img (empty: the mkbootimg image of page size 4096)
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    const std::string key = test_key("rsa2048_a.ned");
    const std::vector<std::string> std_args = {"--input", "boot.img", "--qevuserkey", key, "--output", "out.img"};
    const refusal_case cases[] = {
        {"unknown option", good, {"--input", "boot.img", "--qevuserkey", key, "--colour", "red"}, 10662, ""},
        {"no key", good, {"--input", "boot.img"}, 10662, ""},
        {"missing key", good, {"--input", "boot.img", "--qevuserkey", "none.key"}, 10662,
         "qev log: error! Illegal key [none.key]\n"},
        {"no input", good, {"--qevuserkey", key}, 10662, "qev log: error! Please set input first!\n"},
        {"missing input", good, {"--input", "none.img", "--qevuserkey", key}, 10662,
         "qev log: error! Illegal [input] none.img\n"},
        {"output naming the input", good, {"--input", "boot.img", "--qevuserkey", key, "--output", "boot.img"}, 10714,
         "qev log: error! Illegal [output] boot.img\n"},
        {"output naming a folder", good, {"--input", "boot.img", "--qevuserkey", key, "--output", "dir"}, 10714, ""},
        {"input naming a folder", good, {"--input", "dir", "--qevuserkey", key, "--output", "out.img"}, 10714, ""},
        {"no Android image", pattern_bytes(4096, 1), std_args, 10728, ""},
        {"already secured", secured, std_args, 10732, ""},
        {"short header page", short_page, std_args, 10740,
         "qev log: error! boot.img is shorter than its 2048-byte header page\n"},
        {"page size 4096 (mkbootimg)", {}, std_args, 10740, "qev log: error! page size 4096 of boot.img is not 2048\n"},
        {"kernel beyond the end", changed(8, 8000), std_args, 10740, too_long_kernel},
        {"kernel size that wraps 32 bits", changed(8, 0xFFFFF801), std_args, 10740, too_long_kernel},
        {"ramdisk beyond the end", changed(16, 2049), std_args, 10740,
         "qev log: error! the ramdisk of boot.img ends beyond the file\n"},
        {"data in the signature area", tail, std_args, 10911, ""},
        {"key that does not load", good, {"--input", "boot.img", "--qevuserkey", "junk.key", "--output", "out.img"},
         10922, ""},
        {"text key file (no key data)", good,
         {"--input", "boot.img", "--qevuserkey", test_key("rsa2048_a.txt"), "--output", "out.img"}, 10922,
         "qev log: error! Illegal key [" + test_key("rsa2048_a.txt") + "]\n"},
        {"keymax that does not verify", good,
         {"--input", "boot.img", "--qevuserkey", "damaged.pkg", "--output", "out.img"}, 10922,
         "qev log: error! the keymax of damaged.pkg does not verify\n"},
        {"keymax that does not list the user key", good,
         {"--input", "boot.img", "--qevuserkey", "unlisted.pkg", "--output", "out.img"}, 10922,
         "qev log: error! the keymax of unlisted.pkg does not list its user key\n"},
        // Parts that cannot be made: the encryption leaves an encrypted stage
        // alone, takes a load record out of the payload, and the signer
        // refuses a public key file.
        {"kernel that is an encrypted stage", {}, std_args, 10800,
         "qev log: error! the kernel of boot.img cannot be encrypted\n"},
        {"ramdisk with a load record", android_image(kernel, with_load_record(2048), {}), std_args, 10800,
         "qev log: error! the ramdisk of boot.img cannot be encrypted\n"},
        {"public key file", good, {"--input", "boot.img", "--qevuserkey", test_key("rsa2048_a.nex"), "--output", "out.img"},
         10800,
         "qev log: error! the signing key does not match the stage's key block\n"
         "qev log: error! the kernel of boot.img cannot be signed\n"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        if (std::string(c.name) == "page size 4096 (mkbootimg)")
            mkbootimg(s, "boot.img", kernel, ramdisk, {}, 4096);
        else if (std::string(c.name) == "kernel that is an encrypted stage")
            write_file(s.path("boot.img"), android_image(encrypted_stage(s, 3000), ramdisk, {}));
        else
            write_file(s.path("boot.img"), c.image);
        write_text(s.path("out.img"), "an older output\n");
        write_text(s.path("junk.key"), "no key at all\n");
        mkdir(s.path("dir").c_str(), 0755);
        broken_package(s, false);
        broken_package(s, true);
        const folder_state before = snapshot(s);
        run_result r = imgsig(s, c.args);
        EXPECT_EQ(r.status, status_of(c.code));
        EXPECT_EQ(r.out, refusal("imgsig", c.code, c.message));
        EXPECT_EQ(changes_since(s, before), "");
    }
    // A layout that the 32-bit descriptors and the file steps cannot hold: a
    // sparse input of 2 GiB filled by its kernel.
    scratch s;
    bytes page = slice(changed(8, 0x7FFFFC00), 0, PAGE);
    put32(page, 16, 0);
    write_file(s.path("big.img"), page);
    ASSERT_EQ(truncate(s.path("big.img").c_str(), 2048 + 0x7FFFFC00LL), 0);
    run_result r = imgsig(s, {"--input", "big.img", "--qevuserkey", key});
    EXPECT_EQ(r.out, refusal("imgsig", 10740, "qev log: error! the secure image of big.img would be too large\n"));
    EXPECT_EQ(list_dir(s.dir), std::vector<std::string>{"big.img"});
}

TEST(Imgsig, TemporariesAreExclusiveAndCheckedAtTheirWidest) {
    scratch s;
    const bytes in = android_image(pattern_bytes(2500, 31), pattern_bytes(600, 32), pattern_bytes(100, 33));
    // Files that hold the first names of the parts' temporaries stay.
    write_file(s.path("k.img"), in);
    for (const char* name : {"k.img.0", "k.img.1.enc", "k.img.2.enc.sig"}) write_text(s.path(name), name);
    const folder_state before = snapshot(s);
    run_result r = imgsig(s, {"--input", "k.img", "--qevuserkey", test_key("rsa2048_a.ned")});
    ASSERT_EQ(r.status, 0) << r.out;
    folder_state after = snapshot(s);
    after.entries.erase("k.img.encrypt");
    EXPECT_EQ(after.entries, before.entries);
    expect_secure_image(in, read_file(s.path("k.img.encrypt")), test_key("rsa2048_a.ned"), 256);
    // The secure image is no input for another run.
    const folder_state signed_once = snapshot(s);
    r = imgsig(s, {"--input", "k.img.encrypt", "--qevuserkey", test_key("rsa2048_a.ned")});
    EXPECT_EQ(r.out, refusal("imgsig", 10732));
    EXPECT_EQ(changes_since(s, signed_once), "");

    // "<input>.<number>.enc.sig" and the signer's ".<number>.tp" behind it
    // at ten digits each: 33 characters beyond the input's name.
    for (size_t length : {222, 223}) {
        SCOPED_TRACE(length);
        scratch t;
        const std::string name = std::string(length - 4, 'k') + ".img";
        write_file(t.path(name), in);
        const folder_state was = snapshot(t);
        r = imgsig(t, {"--input", name, "--qevuserkey", test_key("rsa2048_a.ned")});
        if (length == 222) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_TRUE(exists(t.path(name + ".encrypt")));
        } else {
            const std::string widest = name + ".2147483647.enc.sig.2147483647.tp";
            EXPECT_EQ(r.out, refusal("imgsig", 10800, "qev log: error! file name too long: " + widest + "\n"));
            EXPECT_EQ(changes_since(t, was), "");
        }
    }
}

TEST(Imgsig, FailuresLateInTheRunLeaveNoOutput) {
    // The page signed with a public key file: no part's signer runs before it
    // (the image has none), so the page's own check refuses it.
    {
        scratch s;
        write_file(s.path("empty.img"), android_image({}, {}, {}));
        write_text(s.path("out.img"), "older\n");
        const folder_state before = snapshot(s);
        const std::string pub = test_key("rsa2048_a.nex");
        run_result r = imgsig(s, {"--input", "empty.img", "--qevuserkey", pub, "--output", "out.img"});
        EXPECT_EQ(r.out, refusal("imgsig", 10925,
                                 "qev log: error! the signature of the header page does not verify under " + pub + "\n"));
        EXPECT_EQ(changes_since(s, before), "");
        // With the full key the page alone is signed.
        r = imgsig(s, {"--input", "empty.img", "--qevuserkey", test_key("rsa2048_a.ned"), "--output", "out.img"});
        ASSERT_EQ(r.status, 0) << r.out;
        expect_secure_image(read_file(s.path("empty.img")), read_file(s.path("out.img")), test_key("rsa2048_a.ned"), 256);
    }
    // A full disk while the parts are written (the output grows to 20480
    // bytes, every temporary stays below 8 KiB), and one that leaves no room
    // for the upgrade signature.
    const std::string pkg = package();
    const bytes in = android_image(pattern_bytes(5000, 41), pattern_bytes(4096, 42), pattern_bytes(4097, 43));
    const std::pair<long long, int> limits[] = {{15000, 10716}, {20480, 6650}};
    for (const auto& [limit, code] : limits) {
        SCOPED_TRACE(limit);
        scratch s;
        write_file(s.path("boot.img"), in);
        write_text(s.path("out.img"), "older\n");
        const folder_state before = snapshot(s);
        run_result r = tool_with_file_limit(
            limit, {"--imgsig", "--input", "boot.img", "--qevuserkey", pkg, "--output", "out.img"}, s.dir);
        EXPECT_EQ(r.out, refusal("imgsig", code));
        EXPECT_EQ(changes_since(s, before), "");
    }
}

TEST(Binsig, SignsABinaryBehindItsKeyHash) {
    const std::string pkg = package();
    const std::string user = test_key("rsa2048_c.ned");
    const bytes hash = key_hash(user);
    {
        scratch s;
        const bytes in = pattern_bytes(3000, 51);
        write_file(s.path("x.bin"), in);
        run_result r = binsig(s, {"--input", "x.bin", "--qevuserkey", pkg});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"x.bin", "x.bin.encrypt"}));
        const bytes out = read_file(s.path("x.bin.encrypt"));
        // The key hash, the encrypted stage file, the upgrade signature.
        ASSERT_EQ(out.size(), 32u + 512 + 3072 + 512);
        EXPECT_EQ(hex(slice(out, 0, 32)), hex(hash));
        const opened_stage st = open_stage(slice(out, 32, 512 + 3072), user, 256);
        expect_padded(st.payload, in);
        expect_upgrade_block(out, pkg, user, 256);
    }
    {
        // A binary that begins with the load record word is taken as a stage
        // with a load record: the signed file has the record's first 80 bytes
        // in front, and the output still starts at its byte 1136, so that it
        // begins 112 bytes before the encrypted file, in the key block.
        scratch s;
        const bytes in = with_load_record(2048);
        write_file(s.path("x.bin"), in);
        run_result r = binsig(s, {"--input", "x.bin", "--qevuserkey", pkg, "--output", "x.signed"});
        ASSERT_EQ(r.status, 0) << r.out;
        const bytes out = read_file(s.path("x.signed"));
        ASSERT_EQ(out.size(), 112u + 512 + 1536 + 512);
        EXPECT_EQ(hex(slice(out, 0, 68)), boot_rsa_key_hex(user).substr(2 * 968)) << "key block bytes 1056-1123";
        EXPECT_TRUE(all_zero(out, 68, 80));
        EXPECT_EQ(hex(slice(out, 80, 32)), hex(hash));
        const opened_stage st = open_stage(slice(out, 112, 512 + 1536), user, 256);
        EXPECT_TRUE(all_zero(st.block, 256, 336)) << "the record's head moved in front of the file";
        expect_padded(st.payload, slice(in, 512, 1536));
        expect_upgrade_block(out, pkg, user, 256);
    }
}

TEST(Binsig, RefusalsLeaveTheFolderAsItWas) {
    const std::string pkg = package();
    struct refusal_case {
        const char* name;
        bytes input;
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    const std::string txt = test_key("rsa2048_a.txt");
    const std::string nex = test_key("rsa2048_a.nex");
    auto args = [&](const std::string& key) {
        return std::vector<std::string>{"--input", "b.bin", "--qevuserkey", key, "--output", "out.bin"};
    };
    const refusal_case cases[] = {
        {"unknown option", pattern_bytes(100, 1), {"--input", "b.bin", "--qevuserkey", pkg, "--level", "1"}, 11005, ""},
        {"no key", pattern_bytes(100, 1), {"--input", "b.bin"}, 11005, "qev log: error! Illegal key [(null)]\n"},
        {"missing key", pattern_bytes(100, 1), args("none.pkg"), 11005, "qev log: error! Illegal key [none.pkg]\n"},
        {"no input", pattern_bytes(100, 1), {"--qevuserkey", pkg}, 11005, "qev log: error! Illegal [input] (null)\n"},
        {"missing input", pattern_bytes(100, 1), {"--input", "none.bin", "--qevuserkey", pkg}, 11005,
         "qev log: error! Illegal [input] none.bin\n"},
        {"input naming a folder", pattern_bytes(100, 1), {"--input", "dir", "--qevuserkey", pkg}, 11005,
         "qev log: error! Illegal [input] dir\n"},
        {"output naming the key", pattern_bytes(100, 1), {"--input", "b.bin", "--qevuserkey", "copy.pkg", "--output",
                                                          "copy.pkg"},
         11005, "qev log: error! Illegal [output] copy.pkg\n"},
        {"text key file (no key data)", pattern_bytes(100, 1), args(txt), 11005,
         "qev log: error! Illegal key [" + txt + "]\n"},
        {"keymax that does not list the user key", pattern_bytes(100, 1), args("unlisted.pkg"), 11005,
         "qev log: error! the keymax of unlisted.pkg does not list its user key\n"},
        {"empty input", {}, args(pkg), 11010, "qev log: error! b.bin cannot be encrypted and signed\n"},
        {"input that already is an encrypted stage", {}, args(pkg), 11010,
         "qev log: error! b.bin cannot be encrypted and signed\n"},
        {"public key file", pattern_bytes(100, 1), args(nex), 11010,
         "qev log: error! the signing key does not match the stage's key block\n"
         "qev log: error! b.bin cannot be encrypted and signed\n"},
        {"output naming a folder", pattern_bytes(100, 1), {"--input", "b.bin", "--qevuserkey", pkg, "--output", "dir"},
         11015, ""},
        // A bare key file signs, but the upgrade signature needs a package.
        {"key that is no package", pattern_bytes(100, 1), args(test_key("rsa2048_a.ned")), 6543,
         "qev log : upg fail with Ln=6543\n"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        if (std::string(c.name) == "input that already is an encrypted stage")
            write_file(s.path("b.bin"), encrypted_stage(s, 700));
        else
            write_file(s.path("b.bin"), c.input);
        write_text(s.path("out.bin"), "an older output\n");
        write_file(s.path("copy.pkg"), read_file(pkg));
        mkdir(s.path("dir").c_str(), 0755);
        broken_package(s, true);
        const folder_state before = snapshot(s);
        run_result r = binsig(s, c.args);
        EXPECT_EQ(r.status, status_of(c.code));
        EXPECT_EQ(r.out, refusal("binsig", c.code, c.message));
        EXPECT_EQ(changes_since(s, before), "");
    }
}

TEST(Binsig, TemporariesAreFreshAndCheckedAtTheirWidest) {
    const std::string pkg = package();
    {
        // Half of the 65536 numbers are taken, by a file of either name.
        scratch s;
        write_file(s.path("b.bin"), pattern_bytes(1000, 61));
        for (int n = 0; n < 65536; n += 2)
            write_text(s.path("b.bin." + std::to_string(n) + (n % 4 == 0 ? ".enc" : ".enc.sig")), "keep");
        run_result r = binsig(s, {"--input", "b.bin", "--qevuserkey", pkg});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(list_dir(s.dir).size(), 32768u + 2);
        for (int n = 0; n < 65536; n += 2)
            ASSERT_EQ(read_text(s.path("b.bin." + std::to_string(n) + (n % 4 == 0 ? ".enc" : ".enc.sig"))), "keep") << n;
        EXPECT_EQ(file_size(s.path("b.bin.encrypt")), 32 + 512 + 1024 + 512);
    }
    // "<input>.<number>.enc.sig" with five digits and the signer's
    // ".<number>.tp" with ten: 28 characters beyond the input's name.
    for (size_t length : {227, 228}) {
        SCOPED_TRACE(length);
        scratch s;
        const std::string name = std::string(length - 4, 'b') + ".bin";
        write_file(s.path(name), pattern_bytes(100, 62));
        const folder_state was = snapshot(s);
        run_result r = binsig(s, {"--input", name, "--qevuserkey", pkg});
        if (length == 227) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_TRUE(exists(s.path(name + ".encrypt")));
        } else {
            const std::string widest = name + ".65535.enc.sig.2147483647.tp";
            EXPECT_EQ(r.out, refusal("binsig", 11010, "qev log: error! file name too long: " + widest + "\n"));
            EXPECT_EQ(changes_since(s, was), "");
        }
    }
}
