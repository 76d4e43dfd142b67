// Keymax tables: the root-key hash, the hash lookup and the signing-key
// checks, in-process on keymaxes that keysig3 writes and on altered copies.
#include "bytes.h"
#include "keymax.h"
#include "support.h"

#include <cstring>
#include <gtest/gtest.h>

using namespace qt;

namespace {

// A signed keymax with roots a, b, c, d and users c, d, signed with a.
bytes signed_keymax(const scratch& s, const std::string& name = "km") {
    run_result r = keysig3(s, {test_key("rsa2048_a.nex"), test_key("rsa2048_b.nex"), test_key("rsa2048_c.nex"),
                               test_key("rsa2048_d.nex")},
                           {test_key("rsa2048_c.nex"), test_key("rsa2048_d.nex")}, test_key("rsa2048_a.ned"), name);
    EXPECT_EQ(r.status, 0) << r.out;
    return read_file(s.path(name));
}

// The version-2 key hash of a binary key file: N at its width, then E.
bytes v2_hash(const std::string& key) {
    bytes f = read_file(key);
    size_t w = 4 * qev_get_u32(f.data() + 544);
    bytes n_e = slice(f, 0, w);
    n_e.insert(n_e.end(), f.begin() + 552, f.begin() + 556);
    return from_hex(py_sha256(n_e));
}

}  // namespace

TEST(RootKeyHash, IsTheHashOfTheFourRootEntryHashes) {
    scratch s;
    bytes km = signed_keymax(s);
    ASSERT_EQ(km.size(), 2264u);
    // Entry hashes are the hashes of the BootRsaKeys; the root-key hash covers the four.
    bytes four;
    for (const char* k : {"rsa2048_a", "rsa2048_b", "rsa2048_c", "rsa2048_d"}) {
        bytes h = from_hex(py_sha256(from_hex(boot_rsa_key_hex(test_key(std::string(k) + ".ned")))));
        four.insert(four.end(), h.begin(), h.end());
    }
    bytes taken;
    for (size_t at : {1880, 1928, 1976, 2024}) {
        bytes h = slice(km, at, 32);
        taken.insert(taken.end(), h.begin(), h.end());
    }
    EXPECT_EQ(taken, four);

    uint8_t out[32];
    ASSERT_EQ(qev_load_sha2_from_keymax(km.data(), out, 1), 0);
    EXPECT_EQ(hex(out, 32), py_sha256(four));
    // Selector 0 is the table 208 bytes from the end: the user table.
    ASSERT_EQ(qev_load_sha2_from_keymax(km.data(), out, 0), 0);
    bytes user = slice(km, 2088, 32 + 48 * 3);
    for (size_t i = 1; i < 4; ++i) memmove(user.data() + 32 * i, user.data() + 48 * i, 32);
    user.resize(128);
    EXPECT_EQ(hex(out, 32), py_sha256(user));
}

TEST(RootKeyHash, RefusesTablesOutsideTheFormat) {
    scratch s;
    const bytes km = signed_keymax(s);
    struct change {
        const char* what;
        size_t at;
        std::vector<uint8_t> value;
        int code;
    };
    const size_t t = 1848;
    const change cases[] = {
        {"magic", t, {'@', 'K', 'M', 'Y'}, 798},
        {"version", t + 4, {2}, 803},
        {"header size", t + 6, {17, 0}, 807},
        {"total at header size", t + 8, {16, 0, 0, 0}, 811},
        {"total above 16384", t + 8, {0x01, 0x40, 0, 0}, 816},
        {"total 16384", t + 8, {0x00, 0x40, 0, 0}, 0},
        {"entry count", t + 12, {3}, 820},
        {"entry size", t + 13, {47}, 824},
        {"entry 0 in data form", t + 16 + 9, {2}, 828},
        {"entry 3 of type 0", t + 16 + 3 * 48 + 9, {0}, 828},
        {"entry 3 of type 9", t + 16 + 3 * 48 + 9, {9}, 828},
    };
    for (const change& c : cases) {
        bytes k = km;
        memcpy(k.data() + c.at, c.value.data(), c.value.size());
        uint8_t out[32];
        memset(out, 0xCD, sizeof out);
        EXPECT_EQ(qev_load_sha2_from_keymax(k.data(), out, 1), c.code) << c.what;
        if (c.code != 0) {
            EXPECT_EQ(hex(out, 32), hex(bytes(32, 0xCD))) << c.what;
        }
    }
    uint8_t out[32];
    EXPECT_EQ(qev_load_sha2_from_keymax(nullptr, out, 1), 791);
    EXPECT_EQ(qev_load_sha2_from_keymax(km.data(), out, -1), 794);
    EXPECT_EQ(qev_load_sha2_from_keymax(km.data(), out, 4), 794);
    // Selector 3 lies inside the keymax (offset 600) but finds no table there.
    EXPECT_EQ(qev_load_sha2_from_keymax(km.data(), out, 3), 798);
}

TEST(KeyMatchCheck, FindsEveryEntryAndStopsAtTheCount) {
    scratch s;
    const bytes km = signed_keymax(s);
    bytes table = slice(km, 1848, 208);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(qev_key_match_check(table.data(), table.data() + 32 + 48 * i), 0) << i;
    const bytes other(32, 0x11);
    EXPECT_EQ(qev_key_match_check(table.data(), other.data()), -1);
    const bytes last = slice(table, 32 + 48 * 3, 32);
    table[12] = 3;
    EXPECT_EQ(qev_key_match_check(table.data(), last.data()), -1);
    // A count above four reads no further than the table's own 208 bytes.
    table[12] = 200;
    EXPECT_EQ(qev_key_match_check(table.data(), last.data()), 0);
    EXPECT_EQ(qev_key_match_check(table.data(), other.data()), -1);
    EXPECT_EQ(qev_key_match_check(nullptr, other.data()), -1);
}

TEST(SigKeyCheck, CodesOfBothVersions) {
    scratch s;
    const bytes km = signed_keymax(s);
    write_file(s.path("km416"), slice(km, 1848, 416));
    write_file(s.path("km417"), slice(km, 1847, 417));
    // A keymax listing version-2 hashes of the user keys (no command writes one).
    bytes v2 = km;
    bytes hc = v2_hash(test_key("rsa2048_c.ned"));
    for (size_t i = 0; i < 4; ++i) memcpy(v2.data() + 2056 + 32 + 48 * i, hc.data(), 32);
    write_file(s.path("km_v2"), v2);
    make_socket(s, "sock");
    // A text key file of three lines: the loader fails at P.
    std::string txt = read_text(test_key("rsa2048_c.txt"));
    size_t third = 0;
    for (int i = 0; i < 3; ++i) third = txt.find('\n', third) + 1;
    write_text(s.path("three.txt"), txt.substr(0, third));

    const std::string km_path = s.path("km");
    struct check_case {
        const char* what;
        std::string keymax, key;
        int table;
        int v3, v2;
    };
    const check_case cases[] = {
        {"no keymax path", "", test_key("rsa2048_c.ned"), 0, 2798, 2702},
        {"no keymax file", s.path("none"), test_key("rsa2048_c.ned"), 0, 2798, 2702},
        {"no key file", km_path, s.path("none"), 0, 2803, 2707},
        {"keymax cannot be opened", s.path("sock"), test_key("rsa2048_c.ned"), 0, 2807, 2711},
        {"keymax of 417 bytes", s.path("km417"), test_key("rsa2048_c.ned"), 0, 2816, 2720},
        {"key the loader refuses", km_path, s.path("three.txt"), 0, 2838, 2742},
        {"public key file", km_path, test_key("rsa2048_c.nex"), 0, 2844, 2748},
        {"private key file (random E)", km_path, test_key("rsa2048_c.nxd"), 0, 2844, 2748},
        {"user key in the user table", km_path, test_key("rsa2048_c.ned"), 0, 0, 2776},
        {"root key not in the user table", km_path, test_key("rsa2048_a.ned"), 0, 2877, 2776},
        {"root key in the root table", km_path, test_key("rsa2048_a.ned"), 1, 0, 2776},
        {"unlisted key", km_path, test_key("rsa1024.ned"), 1, 2877, 2776},
        {"text form of a listed key: no key data", km_path, test_key("rsa2048_c.txt"), 0, 2877, 2776},
        {"unsigned keymax, root table first", s.path("km416"), test_key("rsa2048_b.ned"), 1, 0, 2776},
        {"version-2 hashes", s.path("km_v2"), test_key("rsa2048_c.ned"), 0, 2877, 0},
        {"table bit 0 only", km_path, test_key("rsa2048_a.ned"), 3, 0, 2776},
    };
    for (const check_case& c : cases) {
        const char* keymax = c.keymax.empty() ? nullptr : c.keymax.c_str();
        EXPECT_EQ(qev_sig_key_check_v3(keymax, c.key.c_str(), c.table, nullptr), c.v3) << c.what;
        EXPECT_EQ(qev_sig_key_check(keymax, c.key.c_str(), c.table), c.v2) << c.what;
    }
    EXPECT_EQ(qev_sig_key_check_v3(km_path.c_str(), nullptr, 0, nullptr), 2803);
    EXPECT_EQ(qev_sig_key_check(km_path.c_str(), nullptr, 0), 2707);
}

TEST(SigKeyCheck, SlotAndEntryCount) {
    scratch s;
    bytes km = signed_keymax(s);
    const char* keys[4] = {"rsa2048_a", "rsa2048_b", "rsa2048_c", "rsa2048_d"};
    for (int i = 0; i < 4; ++i) {
        int slot = -1;
        EXPECT_EQ(qev_sig_key_check_v3(s.path("km").c_str(), test_key(std::string(keys[i]) + ".ned").c_str(), 1, &slot), 0);
        EXPECT_EQ(slot, i);
    }
    // The user table lists c and d in entries 0 and 1; entry 2 and 3 repeat c.
    int slot = -1;
    EXPECT_EQ(qev_sig_key_check_v3(s.path("km").c_str(), test_key("rsa2048_d.ned").c_str(), 0, &slot), 0);
    EXPECT_EQ(slot, 1);

    // Only entries below the count are compared; a count above four counts four.
    km[1848 + 12] = 2;
    write_file(s.path("km2"), km);
    EXPECT_EQ(qev_sig_key_check_v3(s.path("km2").c_str(), test_key("rsa2048_c.ned").c_str(), 1, nullptr), 2877);
    EXPECT_EQ(qev_sig_key_check_v3(s.path("km2").c_str(), test_key("rsa2048_b.ned").c_str(), 1, nullptr), 0);
    km[1848 + 12] = 0;
    write_file(s.path("km0"), km);
    EXPECT_EQ(qev_sig_key_check_v3(s.path("km0").c_str(), test_key("rsa2048_a.ned").c_str(), 1, nullptr), 2877);
    km[1848 + 12] = 255;
    write_file(s.path("km255"), km);
    EXPECT_EQ(qev_sig_key_check_v3(s.path("km255").c_str(), test_key("rsa2048_d.ned").c_str(), 1, nullptr), 0);
}
