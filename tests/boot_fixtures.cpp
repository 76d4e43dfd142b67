#include "boot_fixtures.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <stdexcept>

using namespace qt;

namespace bt {

const char* const STAGE_UUIDS[4] = {
    "9766fd3d89bee849ae5d78a140608213",
    "47d4086d4cfe98469b952950cbbd5a00",
    "05d0e18953dc13478d2b500a4b7a3e38",
    "d6d0eea7fcead54b97829934f234b6e4",
};
const char* const BL301_UUID = "ddccbbaacdabefefabcd12345678abcd";
const char* const INFO_UUIDS[5] = {
    "f41d1486cb95e6118488842b2b01ca38", "4856ccc2cc85e611a5363c970e97a0ee", "caafb033ce85e6118c32002219c7772f",
    "34a148b8bc90e6118fefa4badb19de03", "8e59d65d5e8be611bcb5f0def1837296",
};
const load_info BOOTMK_DEFAULTS[4] = {
    {0x1100000, 0, 0, 0, 0},
    {0x10100000, 0x5000000, 0x5100000, 0x300000, 0x200000},
    {0x5300000, 0x5300000, 0x5300000, 0x2000000, 0x1400000},
    {0x1000000, 0, 0, 0, 0},
};
const load_info SIGNER_DEFAULTS[4] = {
    {0x1100000, 0, 0, 0, 0},
    {0x10100000, 0x10000000, 0x10100000, 0x200000, 0x100000},
    {0x5300000, 0x32000000, 0x32320000, 0x3200, 0x100},
    {0x1000000, 0, 0, 0, 0},
};

bool same_load_info(const fip_record& r, const load_info& li) {
    return r.a == li.a && r.b == li.b && r.c == li.c && r.d == li.d && r.e == li.e;
}

namespace {

struct package_store {
    scratch s;
    std::map<std::string, std::string> made;
};

package_store& store() {
    static package_store p;
    return p;
}

fip_entry entry_at(const bytes& b, size_t at) {
    fip_entry e;
    e.uuid = hex(slice(b, at, 16));
    e.offset = get64(b, at + 16);
    e.size = get64(b, at + 24);
    e.reserved = get64(b, at + 32);
    return e;
}

}  // namespace

std::string package(const std::string& user, const std::string& root, const std::string& aes) {
    package_store& p = store();
    const std::string id = user + "-" + root + "-" + aes;
    auto it = p.made.find(id);
    if (it != p.made.end()) return it->second;
    const std::string keymax = "kmx-" + user + "-" + root;
    if (!exists(p.s.path(keymax))) {
        run_result r =
            keysig3(p.s, {test_key(root + ".nex")}, {test_key(user + ".nex")}, test_key(root + ".ned"), keymax);
        if (r.status != 0) throw std::runtime_error("keysig3 failed: " + r.out);
    }
    const std::string name = "pkg-" + id;
    run_result r = tool({"--keybnd3", "--ukey", test_key(user + ".ned"), "--rootkeymax", keymax, "--aeskey",
                         test_key(aes), "--output", name},
                        p.s.dir);
    if (r.status != 0) throw std::runtime_error("keybnd3 failed: " + r.out);
    return p.made[id] = p.s.path(name);
}

bytes package_aes(const std::string& pkg) { return slice(read_file(pkg), 6944, 32); }

std::string root_key_hash(const std::string& pkg) {
    run_result r =
        run(python3_path(),
            {"-c",
             "import hashlib, sys\n"
             "d = open(sys.argv[1], 'rb').read()\n"
             "t = d[6528:6528 + 208]\n"
             "print(hashlib.sha256(b''.join(t[32 + 48 * i:64 + 48 * i] for i in range(4))).hexdigest(), end='')\n",
             pkg},
            ".");
    if (r.status != 0) throw std::runtime_error("python failed: " + r.err);
    return r.out;
}

bytes flipped(const bytes& key, char number) {
    bytes k = key;
    const size_t at = number == 'N' ? 100 : number == 'E' ? 552 : 2 * 552 + 50;
    k.at(at) ^= number == 'E' ? 0x02 : 0x10;
    return k;
}

bytes with_user_key(bytes package, const std::string& key_file) {
    const bytes key = read_file(key_file);
    std::copy(key.begin(), key.end(), package.begin());
    return package;
}

std::string key_1536(const scratch& s) {
    std::string path = s.path("rsa1536.txt");
    run_result r = run(python3_path(),
                       {"-c",
                        "import sys\n"
                        "from cryptography.hazmat.primitives.asymmetric import rsa\n"
                        "k = rsa.generate_private_key(65537, 1536).private_numbers()\n"
                        "p = k.public_numbers\n"
                        "v = [p.n, p.e, k.d, k.p, k.q, k.dmp1, k.dmq1, k.iqmp]\n"
                        "names = ['N', 'E', 'D', 'P', 'Q', 'DP', 'DQ', 'QP']\n"
                        "open(sys.argv[1], 'w').write(''.join('%s = %X\\n' % (a, b) for a, b in zip(names, v)))\n",
                        path},
                       ".");
    if (r.status != 0) throw std::runtime_error("python key failed: " + r.err);
    return path;
}

fip_block read_fip(const bytes& b) {
    fip_block f;
    if (b.size() != 16384) throw std::runtime_error("a header block is 16384 bytes");
    f.name = get32(b, 16);
    f.serial = get32(b, 20);
    f.flags = get64(b, 24);
    for (size_t i = 0; i < 4; ++i) f.toc[i] = entry_at(b, 32 + 40 * i);
    for (size_t j = 0; j < 5; ++j) f.info[j] = entry_at(b, 192 + 40 * j);
    for (size_t i = 0; i < 5; ++i) {
        const size_t at = 392 + 1128 * i;
        fip_record& r = f.record[i];
        r.head = slice(b, at, 8);
        r.a = get64(b, at + 8);
        r.b = get64(b, at + 16);
        r.c = get64(b, at + 24);
        r.d = get32(b, at + 32);
        r.e = get32(b, at + 36);
        r.aes_size = get32(b, at + 40);
        r.key_iv = slice(b, at + 44, 48);
        r.boot_key = slice(b, at + 92, 1036);
    }
    return f;
}

bytes aes_decrypt(const bytes& key, const bytes& data) { return openssl_aes_cbc(key, {}, data, false); }

bool signature_verifies(const std::string& key_file, const bytes& msg, const bytes& sig) {
    return openssl_verifies_key_file(key_file, msg, sig);
}

void expect_signed_block(const bytes& plain, const std::string& key_file, size_t L) {
    ASSERT_EQ(plain.size(), 16384u);
    EXPECT_TRUE(signature_verifies(key_file, slice(plain, 16, 16384 - L - 16), slice(plain, 16384 - L, L)));
}

void expect_upgrade_block(const bytes& image, const std::string& pkg, const std::string& user_key, size_t L) {
    ASSERT_GE(image.size(), 512u);
    const bytes stored = slice(image, image.size() - 512, 512);
    scratch s;
    public_pem(user_key, s.path("pub.pem"));
    bytes plain;
    for (size_t at = 0; at < 512; at += L) {
        bytes chunk = openssl_raw_public(s.path("pub.pem"), slice(stored, at, L));
        ASSERT_EQ(chunk.size(), L);
        EXPECT_EQ(chunk[0], 0) << "chunk " << at;
        plain.insert(plain.end(), chunk.begin(), chunk.end());
    }
    write_file(s.path("front"), slice(image, 0, image.size() - 512));
    EXPECT_TRUE(all_zero(plain, 0, 16));
    EXPECT_EQ(hex(slice(plain, 16, 32)), sha256sum(s.path("front")));
    EXPECT_EQ(hex(slice(plain, 48, 32)), root_key_hash(pkg));
    EXPECT_EQ(slice(plain, 80, 32), package_aes(pkg));
    for (size_t i = 112; i < 512; ++i) {
        if (i == 132 || i == 260 || i == 388)
            EXPECT_NE(plain[i], 0) << i;
        else
            EXPECT_EQ(plain[i], 0) << i;
    }
}

std::string unsigned_bl2(const scratch& s, const std::string& name, uint32_t seed) {
    write_file(s.path(name + ".raw"), pattern_bytes(40000, seed));
    run_result r = tool({"--bl2sig3", "--input", name + ".raw", "--output", name}, s.dir);
    if (r.status != 0) throw std::runtime_error("bl2sig3 failed: " + r.out);
    unlink(s.path(name + ".raw").c_str());
    return s.path(name);
}

bytes raw_stage(size_t n, uint32_t seed, const load_info* ext) {
    bytes body = pattern_bytes(n, seed);
    if (!ext) return body;
    bytes b(512, 0);
    put32(b, 0, 0x12348765);
    put64(b, 8, ext->a);
    put64(b, 16, ext->b);
    put64(b, 24, ext->d);
    put64(b, 32, ext->c);
    put64(b, 40, ext->e);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

void sign_stage(const scratch& s, const std::string& in, const std::string& out, const std::string& type,
                const std::string& key) {
    std::vector<std::string> args = {"--bl3sig3", "--input", in, "--output", out, "--type", type};
    if (!key.empty()) args.insert(args.end(), {"--qevuserkey", key});
    run_result r = tool(args, s.dir);
    if (r.status != 0) throw std::runtime_error("bl3sig3 failed: " + r.out);
}

std::string refusal(const std::string& command, int code, const std::string& message) {
    return message + fail_line(command, code);
}

}  // namespace bt
