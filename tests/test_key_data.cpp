// Key entries and key data, in-process on the shared keys and on key files
// made from them; the BootRsaKey and the hashes are checked against python3.
#include "bytes.h"
#include "key_data.h"
#include "support.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>

using namespace qt;

namespace {

// Distance from one record of a key file to the next. The value starts at the record's beginning
// and its count of 32-bit words stands at offset 544; N, E and D follow each other in that order.
constexpr size_t RECORD = 552;

// Result of one packer run: its return value, the 48-byte entry and the key data. The data starts
// out as zeros.
struct built {
    int answer = 0;
    bytes entry = bytes(48);
    bytes data = bytes(QEV_KEY_DATA_MAX);
};

// Runs a packer on a pre-set entry (or one filled with `fill` bytes).
built pack(bool v3, int form, const std::string& path, int base = 624, int fill = -1) {
    built b;
    // A fill from 0 to 255 takes the place of the preset, which lets a test see exactly which
    // entry bytes the packer wrote.
    if (fill < 0)
        qev_key_entry_preset(b.entry.data());
    else
        memset(b.entry.data(), fill, b.entry.size());
    b.answer = v3 ? qev_create_key_from_file_x(form, path.c_str(), b.data.data(), b.entry.data(), base)
                  : qev_create_key_from_file(form, path.c_str(), b.data.data(), b.entry.data(), base);
    return b;
}

// The range is not checked, so at + n must stay within b; zero bytes are kept in the string.
std::string text(const bytes& b, size_t at, size_t n) { return std::string(b.begin() + at, b.begin() + at + n); }

// Component header i of a KeyData: type, value offset, size.
std::vector<uint16_t> header(const bytes& data, size_t i) {
    // A header takes 8 bytes, so the five of version 3 end at offset 40 and the two of version 2
    // at 16, where the values begin. The fourth number is 0 in the headers tested here.
    return {get16(data, 8 * i), get16(data, 8 * i + 2), get16(data, 8 * i + 4), get16(data, 8 * i + 6)};
}

}  // namespace

TEST(KeyData, Version3ValuesAreTheBootRsaKey) {
    scratch s;
    struct key_case {
        const char* key;
        int type;
        const char* data_tag;
        const char* hash_tag;
        uint32_t words;
    };
    for (const key_case& k : {key_case{"rsa1024", 1, "R1SA", "R1HA", 32}, key_case{"rsa2048_a", 2, "R2SA", "R2HA", 64},
                              key_case{"rsa4096", 3, "R4SA", "R4HA", 128}}) {
        const std::string ned = test_key(std::string(k.key) + ".ned");
        const std::string boot = boot_rsa_key_hex(ned);
        // The BootRsaKey is 512 + 4 + 512 + 4 + 4 = 1036 bytes, with two hex digits for each byte.
        ASSERT_EQ(boot.size(), 2u * 1036);

        built d = pack(true, 0, ned);
        // 40 bytes of headers and 1036 of values.
        EXPECT_EQ(d.answer, 1076) << k.key;
        // Each offset is the previous one plus its size: 40 + 512 = 552, + 4 = 556, + 512 = 1068,
        // + 4 = 1072. The 512-byte fields keep that width for the 1024-bit and 2048-bit keys too.
        const std::vector<std::vector<uint16_t>> headers = {
            {1, 40, 512, 0}, {2, 552, 4, 0}, {9, 556, 512, 0}, {13, 1068, 4, 0}, {2, 1072, 4, 0}};
        for (size_t i = 0; i < 5; ++i) EXPECT_EQ(header(d.data, i), headers[i]) << k.key << " component " << i;
        EXPECT_EQ(hex(slice(d.data, 40, 1036)), boot) << k.key;
        // The last component is the modulus length in 32-bit words, for instance 2048 / 32 = 64.
        EXPECT_EQ(get32(d.data, 1072), k.words);

        const bytes& e = d.entry;
        EXPECT_EQ(text(e, 0, 4), "@KEY");
        // The 48 bytes of the entry plus the 1076 of key data.
        EXPECT_EQ(get32(e, 4), 1124u);
        EXPECT_EQ(e[8], 1);
        EXPECT_EQ(e[9], k.type);
        EXPECT_EQ(e[10], 48);
        EXPECT_EQ(text(e, 12, 4), k.data_tag);
        EXPECT_EQ(e[16], 5);
        EXPECT_EQ(e[17], 8);
        // The entry holds two pairs of offset and size: the whole key data at the base with 1076
        // bytes, then the values alone, 40 further on (624 + 40 = 664) with 1036.
        EXPECT_EQ(get16(e, 20), 624);
        EXPECT_EQ(get16(e, 22), 1076);
        EXPECT_EQ(get16(e, 24), 664);
        EXPECT_EQ(get16(e, 26), 1036);

        // Another base moves only the offsets (a stage key block uses 48).
        built at48 = pack(true, 0, ned, 48);
        EXPECT_EQ(get16(at48.entry, 20), 48);
        EXPECT_EQ(get16(at48.entry, 24), 88);

        // Hash form: the type plus 4, the SHA-256 of the BootRsaKey, size 48.
        built h = pack(true, 1, ned);
        EXPECT_EQ(h.answer, 0);
        EXPECT_EQ(h.entry[9], k.type + 4);
        EXPECT_EQ(text(h.entry, 12, 4), k.hash_tag);
        EXPECT_EQ(get32(h.entry, 4), 48u);
        // The hash fills bytes 16 to 47 and so takes the place of the counts, offsets and creation
        // time of the data form.
        EXPECT_EQ(hex(slice(h.entry, 16, 32)), py_sha256(from_hex(boot))) << k.key;

        // The public key file and a key package carrying the key give the same key.
        bytes package = read_file(ned);
        bytes tail = pattern_bytes(2296, 5);
        package.insert(package.end(), tail.begin(), tail.end());
        write_file(s.path("k.pkg"), package);
        for (const std::string& other : {test_key(std::string(k.key) + ".nex"), s.path("k.pkg")}) {
            built o = pack(true, 1, other);
            // Whole entries can be compared because the hash form holds no creation time that
            // would differ between runs.
            EXPECT_EQ(o.entry, h.entry) << other;
        }
    }
}

TEST(KeyData, Version2HashesNAtItsWidthAndE) {
    const std::string ned = test_key("rsa2048_a.ned");
    const bytes file = read_file(ned);
    built d = pack(false, 0, ned);
    // 16 bytes of headers, 256 of N and 4 of E. Version 2 stores N at its own width and does not
    // widen it to 512.
    EXPECT_EQ(d.answer, 276);
    EXPECT_EQ(header(d.data, 0), (std::vector<uint16_t>{1, 16, 256, 0}));
    EXPECT_EQ(header(d.data, 1), (std::vector<uint16_t>{2, 272, 4, 0}));
    EXPECT_EQ(d.entry[16], 2);
    EXPECT_EQ(get16(d.entry, 24), 640);
    EXPECT_EQ(get32(d.entry, 4), 48u + 276);

    // The expected input is built from the file itself: N from the start of the first record, E
    // from the start of the second.
    bytes n_e = slice(file, 0, 256);
    bytes e = slice(file, RECORD, 4);
    n_e.insert(n_e.end(), e.begin(), e.end());
    EXPECT_EQ(hex(slice(d.data, 16, 260)), hex(n_e));
    built h = pack(false, 1, ned);
    EXPECT_EQ(h.entry[9], 6);
    EXPECT_EQ(text(h.entry, 12, 4), "R2HA");
    EXPECT_EQ(hex(slice(h.entry, 16, 32)), py_sha256(n_e));
}

TEST(KeyData, FilesThatGiveNoKeyData) {
    scratch s;
    const bytes ned = read_file(test_key("rsa2048_b.ned"));
    // Works on a fresh copy, so each case built with it differs from the good file in one field.
    auto with = [&](size_t at, uint32_t v) {
        bytes b = ned;
        put32(b, at, v);
        return b;
    };
    bytes three(ned.begin(), ned.begin() + 3 * RECORD);
    bytes tail264 = three, tail40 = three;
    // Three records are 1656 bytes; 264 zero bytes more give 1920, and 40 more give 1696. Of these
    // two, the packers accept the shorter.
    tail264.resize(1920);
    tail40.resize(1696);
    bytes even = ned;
    // The lowest byte comes first, so this makes N even. Version 3 needs the inverse of N modulo
    // 2^32, which exists for odd N alone; version 2 merely hashes the bytes and still takes the
    // key.
    even[0] &= 0xFE;
    bytes zero_n = ned;
    memset(zero_n.data(), 0, 256);
    // A three-record file whose D count runs past the records: the loader refuses it.
    bytes long_d = tail40;
    // 200 words are 800 bytes, so D would run from 1104 to 1904 in a file of 1696.
    put32(long_d, 2 * RECORD + 544, 200);

    struct file_case {
        const char* name;
        bytes content;  // empty: use `shared`
        const char* shared;
        int v3_type, v2_type;
    };
    const file_case cases[] = {
        {"three records, 1696 bytes", tail40, nullptr, 2, 2},
        {"three records, 1920 bytes", tail264, nullptr, 0, 0},
        {"text key file", {}, "rsa2048_b.txt", 0, 0},
        {"PEM-style key file", {}, "rsa2048_b.pem", 0, 0},
        {"AES key file", {}, "rsa2048_b.aes", 0, 0},
        {"N word count 33", with(544, 33), nullptr, 0, 0},
        {"N word count 0", with(544, 0), nullptr, 0, 0},
        {"E word count 0", with(RECORD + 544, 0), nullptr, 0, 0},
        {"E word count 257", with(RECORD + 544, 257), nullptr, 0, 0},
        {"even N", even, nullptr, 0, 2},
        {"zero N", zero_n, nullptr, 0, 2},
        {"loader refuses", long_d, nullptr, 0, 2},
    };
    for (const file_case& c : cases) {
        std::string path = c.shared ? test_key(c.shared) : s.path("key");
        if (!c.shared) write_file(path, c.content);
        for (bool v3 : {true, false}) {
            const int type = v3 ? c.v3_type : c.v2_type;
            built d = pack(v3, 0, path);
            // The other base and the 0xAB fill make any offset, size or tag written by the hash
            // form visible.
            built h = pack(v3, 1, path, 208, 0xAB);
            EXPECT_EQ(d.entry[9], type) << c.name << (v3 ? " v3" : " v2");
            // For an accepted key the type is all this test looks at; the tests above cover the
            // contents.
            if (type != 0) continue;
            EXPECT_EQ(d.answer, 0) << c.name;
            // No tag, no offsets or sizes; only the creation time.
            EXPECT_EQ(d.entry, [&] {
                bytes e(48);
                qev_key_entry_preset(e.data());
                // The creation time changes from run to run, so it is taken over from the result
                // before the entries are compared.
                memcpy(e.data() + 32, d.entry.data() + 32, 16);
                return e;
            }()) << c.name;
            // Hash form leaves everything but the type as the caller had it.
            bytes expected(48, 0xAB);
            expected[9] = 0;
            EXPECT_EQ(h.entry, expected) << c.name;
            EXPECT_EQ(h.answer, 0);
        }
    }
    built missing = pack(true, 1, s.path("none"));
    EXPECT_EQ(missing.entry[9], 0);
}

TEST(KeyData, EightKilobitModulusAndWiderExponent) {
    scratch s;
    // A 4680-byte file whose N claims 256 words: 1024 bytes of N read across
    // the records behind it.
    bytes big = read_file(test_key("rsa2048_c.ned"));
    // N becomes odd and gets its top bit set, so it is a full 8192-bit modulus.
    big[0] |= 1;
    big[1023] |= 0x80;
    // The count at offset 544 lies inside the 1024 bytes now read as N, so it has to be in place
    // before the expected values are cut from this buffer.
    put32(big, 544, 256);
    write_file(s.path("big.ned"), big);
    built d = pack(true, 0, s.path("big.ned"));
    // 40 + 1024 + 4 + 1024 + 4 + 4 = 2100.
    EXPECT_EQ(d.answer, 2100);
    EXPECT_EQ(d.entry[9], 4);
    EXPECT_EQ(text(d.entry, 12, 4), "R8SA");
    const std::vector<std::vector<uint16_t>> headers = {
        {1, 40, 1024, 0}, {2, 1064, 4, 0}, {9, 1068, 1024, 0}, {13, 2092, 4, 0}, {2, 2096, 4, 0}};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(header(d.data, i), headers[i]) << i;
    EXPECT_EQ(slice(d.data, 40, 1024), slice(big, 0, 1024));
    EXPECT_EQ(get32(d.data, 2096), 256u);
    // Python works out the two derived values on its own: 2^(64 * 256) mod N, which is the square
    // of 2^8192, and the negated inverse of N modulo 2^32.
    run_result r = run(python3_path(),
                       {"-c",
                        "import sys\n"
                        "n = int.from_bytes(bytes.fromhex(sys.argv[1]), 'little')\n"
                        "print(pow(2, 64 * 256, n).to_bytes(1024, 'little').hex() +"
                        " ((-pow(n, -1, 2 ** 32)) % 2 ** 32).to_bytes(4, 'little').hex(), end='')",
                        hex(slice(big, 0, 1024))},
                       ".");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(hex(slice(d.data, 1068, 1028)), r.out);
    built h = pack(true, 1, s.path("big.ned"));
    EXPECT_EQ(h.entry[9], 8);
    EXPECT_EQ(text(h.entry, 12, 4), "R8HA");

    // E of two words: V = 8; version 3 keeps E's low 32 bits, version 2 the 8 bytes.
    bytes wide = read_file(test_key("rsa2048_c.ned"));
    put32(wide, RECORD + 544, 2);
    // This byte lies above the low 32 bits of E, so it must vanish in version 3 and survive in
    // version 2.
    wide[RECORD + 4] = 0x5A;
    write_file(s.path("wide.ned"), wide);
    built w3 = pack(true, 0, s.path("wide.ned"));
    // The value field for E grows from 4 to 8 bytes and takes the total from 1076 to 1080.
    EXPECT_EQ(w3.answer, 48 + 2 * 512 + 8);
    EXPECT_EQ(header(w3.data, 1), (std::vector<uint16_t>{2, 552, 8, 0}));
    EXPECT_EQ(slice(w3.data, 552, 8), (bytes{0x01, 0x00, 0x01, 0x00, 0, 0, 0, 0}));
    built w2 = pack(false, 0, s.path("wide.ned"));
    EXPECT_EQ(w2.answer, 16 + 256 + 8);
    EXPECT_EQ(slice(w2.data, 272, 8), slice(wide, RECORD, 8));
}

TEST(KeyData, CreationTimeIsLocalTimeAndARandomNumber) {
    // The same seed is set twice, so r is the number the packer's first rand() will return. A call
    // to rand() slipped in before that point would break the match.
    srand(77);
    const int r = rand();
    srand(77);
    const time_t before = time(nullptr);
    built d = pack(true, 0, test_key("rsa1024.ned"));
    const time_t after = time(nullptr);
    const std::string t = text(d.entry, 32, 16);
    char number[32];
    snprintf(number, sizeof number, "%04d", r);
    // The time takes 14 of the 16 characters, which leaves room for the first two digits of the
    // number: 1234 gives "12" and 5, printed as 0005, gives "00".
    EXPECT_EQ(t.substr(14), std::string(number, 2));
    bool matched = false;
    // The clock may move on to the next second during the call, so every second from before to
    // after is accepted.
    for (time_t at = before; at <= after; ++at) {
        struct tm lt;
        localtime_r(&at, &lt);
        char stamp[32];
        snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                 lt.tm_hour, lt.tm_min, lt.tm_sec);
        matched = matched || t.substr(0, 14) == stamp;
    }
    EXPECT_TRUE(matched) << t;
}
