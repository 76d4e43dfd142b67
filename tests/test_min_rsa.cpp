// The device-side RSA verifier in-process: exponentiation against python3's
// pow(), signatures made by openssl and by the tool, padding faults and the
// key checks that come before any arithmetic.
#include "min_rsa/min_rsa.h"
#include "rsa_key.h"
#include "support.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sstream>

using namespace qt;

namespace {

using words = std::vector<uint32_t>;

// Lines of python3's output split into words.
std::vector<std::vector<std::string>> py_lines(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> a = {"-c", script};
    a.insert(a.end(), args.begin(), args.end());
    run_result r = run(python3_path(), a, ".");
    if (r.status != 0) throw std::runtime_error("python failed: " + r.err);
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream ws(line);
        std::vector<std::string> w;
        for (std::string t; ws >> t;) w.push_back(t);
        if (!w.empty()) lines.push_back(w);
    }
    return lines;
}

// The numbers of a stored BootRsaKey, as python reads the layout.
const char* const PY_KEY =
    "import sys, random\n"
    "k = bytes.fromhex(sys.argv[1])\n"
    "W = int.from_bytes(k[1032:1036], 'little')\n"
    "n = int.from_bytes(k[0:4 * W], 'little')\n"
    "e = int.from_bytes(k[512:516], 'little')\n"
    "R = 2 ** (32 * W)\n"
    "rnd = random.Random(int(sys.argv[2]))\n"
    "h = lambda x: x.to_bytes(4 * W, 'big').hex()\n";

// Inputs around N and R with python's pow(x, e, N) of each: "in out" lines.
std::vector<std::vector<std::string>> py_pow_cases(const bytes& key, int seed) {
    return py_lines(
        std::string(PY_KEY) +
            "xs = [0, 1, 2, n - 1, n, n + 1, R - 1, rnd.randrange(n), rnd.randrange(n), rnd.randrange(n, R)]\n"
            "for x in xs:\n"
            "    if x < R: print(h(x), h(pow(x, e, n)))\n",
        {hex(key), std::to_string(seed)});
}

// A stored BootRsaKey for a modulus given as a python expression.
bytes py_boot_key(const std::string& n_expr, uint32_t e, int w) {
    return from_hex(
        py_lines("n = " + n_expr + "\nW = " + std::to_string(w) + "\ne = " + std::to_string(e) +
                     "\nrr = pow(2, 64 * W, n)\nn0inv = (-pow(n, -1, 2 ** 32)) % 2 ** 32\n"
                     "k = n.to_bytes(512, 'little') + e.to_bytes(4, 'little') + rr.to_bytes(512, 'little')\n"
                     "print((k + n0inv.to_bytes(4, 'little') + W.to_bytes(4, 'little')).hex())\n",
                 {})
            .at(0)
            .at(0));
}

BootRsaKey key_of(const bytes& stored) {
    EXPECT_EQ(stored.size(), QEV_MIN_RSA_KEY_BYTES);
    BootRsaKey k{};
    boot_rsa_key_read(stored.data(), &k);
    return k;
}

bytes stored_key(const std::string& key_file) { return from_hex(boot_rsa_key_hex(key_file)); }

// Numbers as big-endian hex and back.
words words_of(const std::string& be_hex) {
    const bytes b = from_hex(be_hex);
    words w(b.size() / 4);
    for (size_t i = 0; i < w.size(); ++i) {
        const uint8_t* p = b.data() + b.size() - 4 * (i + 1);
        w[i] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    return w;
}
std::string hex_of(const words& w) {
    bytes b;
    for (size_t i = w.size(); i-- > 0;)
        for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(w[i] >> s));
    return hex(b);
}

// mod_pow_F4 of every python case, with a fresh scratch each.
void expect_pow_matches(const BootRsaKey& key, const bytes& stored, int seed, const std::string& what) {
    const auto cases = py_pow_cases(stored, seed);
    ASSERT_GE(cases.size(), 8u) << what;
    for (const auto& c : cases) {
        bytes block = from_hex(c.at(0));
        ASSERT_EQ(block.size(), 4 * size_t{key.nwords}) << what;
        words scratch(QEV_MIN_RSA_SCRATCH_WORDS);
        mod_pow_F4(&key, block.data(), scratch.data());
        EXPECT_EQ(hex(block), c.at(1)) << what << " input " << c.at(0);
    }
}

// Signature by openssl's own private-key step over msg: the signature and
// python's SHA-256 of msg.
std::pair<bytes, bytes> openssl_signature(const std::string& pem, const bytes& msg) {
    return {openssl_sign(pem, msg), from_hex(py_sha256(msg))};
}

int verify(const BootRsaKey& key, const bytes& sig, const bytes& digest) {
    words scratch(QEV_MIN_RSA_SCRATCH_WORDS);
    return rsa_verify(&key, sig.data(), digest.data(), scratch.data());
}

}  // namespace

TEST(MinRsa, EveryKeySizeAndExponentMatchesPowAndVerifiesOpensslSignatures) {
    // rsagen's keys of the other two exponents beside the shared 0x10001 keys.
    scratch s;
    std::string line;
    struct key_files {
        std::string name, ned, pem;
        uint32_t e;
    };
    std::vector<key_files> keys;
    for (const char* bits : {"1024", "2048", "4096"}) {
        for (const char* exp : {"3", "1374B"}) {
            const std::string k = std::string("k") + bits + "_" + exp;
            line += "( " + quote(tool_path()) + " --rsagen --keylen " + bits + " --exp " + exp + " --ned " + k +
                    ".ned --nex " + k + ".nex --nxd " + k + ".nxd --txt " + k + ".txt --aes " + k + ".aes >" + k +
                    ".log 2>&1 ) & ";
            keys.push_back({k, s.path(k + ".ned"), s.path(k + ".ned.pem"), uint32_t(std::stoul(exp, nullptr, 16))});
        }
    }
    ASSERT_EQ(sh(line + "wait", s.dir).status, 0);
    for (const char* shared : {"rsa1024", "rsa2048_a", "rsa4096"})
        keys.push_back(
            {shared, test_key(std::string(shared) + ".ned"), test_key(std::string(shared) + ".pem"), 0x10001});

    int seed = 1;
    for (const auto& [name, ned, pem, e] : keys) {
        const std::string log = s.path(name + ".log");
        ASSERT_EQ(file_size(ned), 4680) << name << ": " << (exists(log) ? read_text(log) : "");
        const bytes stored = stored_key(ned);
        const BootRsaKey key = key_of(stored);
        ASSERT_EQ(key.e, e) << name;
        ASSERT_TRUE(boot_rsa_key_ok(&key)) << name;
        expect_pow_matches(key, stored, seed++, name);

        const bytes msg = pattern_bytes(100, seed++);
        auto [sig, digest] = openssl_signature(pem, msg);
        ASSERT_EQ(sig.size(), 4 * size_t{key.nwords}) << name;
        const bytes before = sig;
        EXPECT_EQ(verify(key, sig, digest), 1) << name;
        EXPECT_EQ(sig, before) << name << ": the signature is read only";

        bytes other = digest;
        other[31] ^= 0x01;
        EXPECT_EQ(verify(key, sig, other), 0) << name;
        bytes bad = sig;
        bad[sig.size() / 2] ^= 0x10;
        EXPECT_EQ(verify(key, bad, digest), 0) << name;
    }
}

TEST(MinRsa, SignaturesAtOrAboveNOrZeroFail) {
    const bytes stored = stored_key(test_key("rsa2048_a.ned"));
    const BootRsaKey key = key_of(stored);
    auto [sig, digest] = openssl_signature(test_key("rsa2048_a.pem"), pattern_bytes(64, 7));
    ASSERT_EQ(verify(key, sig, digest), 1);
    words n(key.n, key.n + key.nwords);
    EXPECT_EQ(verify(key, from_hex(hex_of(n)), digest), 0);
    EXPECT_EQ(verify(key, bytes(256, 0xFF), digest), 0);
    EXPECT_EQ(verify(key, bytes(256, 0x00), digest), 0);
}

TEST(MinRsa, PaddingFaultsFailCheckPaddingAndVerification) {
    const std::string ned = test_key("rsa2048_a.ned");
    const BootRsaKey key = key_of(stored_key(ned));
    qev_rsa_context ctx;
    rsa_init(&ctx, 0, 0);
    ASSERT_EQ(qev_vq_load_rsa_key_file(&ctx, ned.c_str()), 0);

    // The encoding of an openssl signature, recovered by openssl.
    scratch s;
    public_pem(ned, s.path("pub.pem"));
    auto [sig, digest] = openssl_signature(test_key("rsa2048_a.pem"), pattern_bytes(80, 3));
    const bytes em = openssl_raw_public(s.path("pub.pem"), sig);
    ASSERT_EQ(em.size(), 256u);
    ASSERT_EQ(check_padding(em.data(), 224), 0);
    ASSERT_EQ(hex(slice(em, 224, 32)), hex(digest));

    struct fault {
        size_t at;
        uint8_t value;
    };
    std::vector<fault> faults = {{0, 0x01}, {1, 0x02}, {1, 0x00}, {2, 0xFE}, {100, 0xFE}, {203, 0xFE}, {203, 0x00}};
    for (size_t i = 204; i < 224; ++i) faults.push_back({i, uint8_t(em[i] ^ 0x01)});  // separator and DigestInfo
    for (const fault& f : faults) {
        bytes bad = em;
        bad[f.at] = f.value;
        EXPECT_EQ(check_padding(bad.data(), 224), 1) << "byte " << f.at;
        // Signed as it stands: the digest still matches, the padding does not.
        bytes bad_sig(256);
        ASSERT_EQ(rsa_private(&ctx, bad.data(), bad_sig.data()), 0) << "byte " << f.at;
        EXPECT_EQ(verify(key, bad_sig, digest), 0) << "byte " << f.at;
    }
    // The same encoding one byte longer or shorter in its 0xFF run.
    EXPECT_EQ(check_padding(em.data() + 1, 223), 1);
    EXPECT_EQ(check_padding(em.data(), 225), 1);

    // Shortest encoding: 0x00, 0x01, no 0xFF, the DigestInfo prefix; below
    // that nothing is read.
    bytes shortest = {0x00, 0x01};
    shortest.insert(shortest.end(), em.begin() + 204, em.begin() + 224);
    EXPECT_EQ(check_padding(shortest.data(), 22), 0);
    for (int n : {21, 2, 0, -1, -1000}) EXPECT_EQ(check_padding(shortest.data(), n), 1) << n;
}

TEST(MinRsa, KeysThatFailTheChecksAreRefusedBeforeAnyArithmetic) {
    const bytes stored = stored_key(test_key("rsa2048_a.ned"));
    const BootRsaKey good = key_of(stored);
    auto [sig, digest] = openssl_signature(test_key("rsa2048_a.pem"), pattern_bytes(48, 11));
    ASSERT_EQ(verify(good, sig, digest), 1);

    struct change {
        const char* what;
        void (*apply)(BootRsaKey&);
    };
    const change changes[] = {
        {"nwords 48 (1536 bits)", [](BootRsaKey& k) { k.nwords = 48; }},
        {"nwords 0", [](BootRsaKey& k) { k.nwords = 0; }},
        {"nwords 1", [](BootRsaKey& k) { k.nwords = 1; }},
        {"nwords 63", [](BootRsaKey& k) { k.nwords = 63; }},
        {"nwords 129", [](BootRsaKey& k) { k.nwords = 129; }},
        {"nwords 256", [](BootRsaKey& k) { k.nwords = 256; }},
        {"nwords 0xFFFFFFFF", [](BootRsaKey& k) { k.nwords = 0xFFFFFFFF; }},
        {"N even", [](BootRsaKey& k) { k.n[0] ^= 1; }},
        {"N zero", [](BootRsaKey& k) { memset(k.n, 0, sizeof k.n); }},
        {"n0inv off by one", [](BootRsaKey& k) { k.n0inv += 1; }},
        {"n0inv zero", [](BootRsaKey& k) { k.n0inv = 0; }},
        {"n0inv of +N", [](BootRsaKey& k) { k.n0inv = -k.n0inv; }},
        {"e 0", [](BootRsaKey& k) { k.e = 0; }},
        {"e 1", [](BootRsaKey& k) { k.e = 1; }},
        {"e 0x80000000", [](BootRsaKey& k) { k.e = 0x80000000; }},
        {"e 0x80010001", [](BootRsaKey& k) { k.e = 0x80010001; }},
        {"e 0xFFFFFFFF", [](BootRsaKey& k) { k.e = 0xFFFFFFFF; }},
    };
    for (const change& c : changes) {
        BootRsaKey key = good;
        c.apply(key);
        EXPECT_FALSE(boot_rsa_key_ok(&key)) << c.what;
        // Scratch and block as they were: nothing was computed.
        words scratch(QEV_MIN_RSA_SCRATCH_WORDS, 0xA5A5A5A5);
        EXPECT_EQ(rsa_verify(&key, sig.data(), digest.data(), scratch.data()), 0) << c.what;
        bytes block = sig;
        block.resize(512, 0x5A);
        const bytes before = block;
        mod_pow_F4(&key, block.data(), scratch.data());
        EXPECT_EQ(block, before) << c.what;
        EXPECT_EQ(scratch, words(QEV_MIN_RSA_SCRATCH_WORDS, 0xA5A5A5A5)) << c.what;
    }
    EXPECT_FALSE(boot_rsa_key_ok(nullptr));
    words scratch(QEV_MIN_RSA_SCRATCH_WORDS);
    EXPECT_EQ(rsa_verify(nullptr, sig.data(), digest.data(), scratch.data()), 0);

    // The exponent limits themselves compute block^e.
    for (uint32_t e : {2u, 0x7FFFFFFFu, 0x40000001u}) {
        bytes changed = stored;
        for (int i = 0; i < 4; ++i) changed[512 + i] = uint8_t(e >> (8 * i));
        const BootRsaKey key = key_of(changed);
        ASSERT_TRUE(boot_rsa_key_ok(&key)) << e;
        expect_pow_matches(key, changed, int(e), "e " + std::to_string(e));
    }
}

TEST(MinRsa, ModuliFarBelowTheWordWidthReduceFullyAndStop) {
    // The final reduction runs at most once even when N is tiny against R;
    // rr and n0inv as the key builder makes them.
    struct small {
        const char* n;
        uint32_t e;
        int w;
    };
    for (const small& m :
         {small{"1", 3, 32}, small{"3", 0x10001, 32}, small{"2 ** 61 - 1", 0x1374B, 64}, small{"2 ** 1279 - 1", 3, 128},
          small{"2 ** 2048 - 2 ** 64 + 1", 0x10001, 128}, small{"2 ** 1024 - 1", 0x10001, 32}}) {
        const bytes stored = py_boot_key(m.n, m.e, m.w);
        const BootRsaKey key = key_of(stored);
        ASSERT_TRUE(boot_rsa_key_ok(&key)) << m.n;
        expect_pow_matches(key, stored, m.w, m.n);
    }
}

TEST(MinRsa, MontgomeryStepsMatchPython) {
    const bytes stored = stored_key(test_key("rsa1024.ned"));
    const BootRsaKey key = key_of(stored);
    const size_t w = key.nwords;

    // ge_mod and sub_mod around N: "x ge (x - N) mod R".
    for (const auto& c :
         py_lines(std::string(PY_KEY) + "top = ((n >> (32 * (W - 1))) + 1) << (32 * (W - 1))\n"
                                        "for x in [n, n - 1, n + 1, 0, R - 1, top, top - 1, n + 2 ** 32]:\n"
                                        "    print(h(x), int(x >= n), h((x - n) % R))\n",
                  {hex(stored), "1"})) {
        words x = words_of(c.at(0));
        ASSERT_EQ(x.size(), w);
        EXPECT_EQ(ge_mod(&key, x.data()), std::stoi(c.at(1))) << c.at(0);
        sub_mod(&key, x.data());
        EXPECT_EQ(hex_of(x), c.at(2)) << c.at(0);
    }

    // mont_mul (c = a b R^-1) and one mont_mul_add step (c = (c + a b) 2^-32)
    // give the residue, or the residue plus N while below R.
    for (const auto& c :
         py_lines(std::string(PY_KEY) +
                      "ri = pow(R, -1, n)\nwi = pow(2 ** 32, -1, n)\n"
                      "def both(r): return h(r) + ' ' + (h(r + n) if r + n < R else '-')\n"
                      "for _ in range(6):\n"
                      "    a, b, c, d = rnd.randrange(R), rnd.randrange(R), rnd.randrange(n), rnd.randrange(2 ** 32)\n"
                      "    print(h(a), h(b), both(a * b * ri % n))\n"
                      "    print(h(c), h(b), d, both((c + d * b) * wi % n))\n"
                      "a = n - 1\nprint(h(a), h(a), both(a * a * ri % n))\n",
                  {hex(stored), "2"})) {
        words out(w, 0xDEADBEEF);
        std::vector<std::string> expected;
        if (c.size() == 4) {
            const words a = words_of(c[0]), b = words_of(c[1]);
            mont_mul(&key, out.data(), a.data(), b.data());
            expected = {c[2], c[3]};
        } else {
            out = words_of(c[0]);
            const words b = words_of(c[1]);
            mont_mul_add(&key, out.data(), uint32_t(std::stoul(c[2])), b.data());
            expected = {c[3], c[4]};
        }
        const std::string got = hex_of(out);
        EXPECT_TRUE(got == expected[0] || got == expected[1]) << got << " for " << c[0];
    }
}

TEST(MinRsa, VerifiesSignaturesTheToolMakes) {
    // The signed keymax of keysig3: its signature over the header and the
    // digested range, under the BootRsaKey the block carries.
    scratch s;
    for (const char* root : {"rsa1024.ned", "rsa2048_a.ned", "rsa4096.ned"}) {
        const std::string rk = test_key(root);
        ASSERT_EQ(keysig3(s, {rk}, {test_key("rsa2048_b.nex")}, rk, "km").status, 0) << root;
        const bytes km = read_file(s.path("km"));
        ASSERT_EQ(km.size(), 2264u);
        const bytes block = slice(km, 16, 2248);
        const uint32_t start = get32(block, 28);
        ASSERT_TRUE(start == 64 + 128 || start == 64 + 256 || start == 64 + 512) << root;
        bytes signed_bytes = slice(block, 0, 64);
        const bytes range = slice(block, start, 2248 - start);
        signed_bytes.insert(signed_bytes.end(), range.begin(), range.end());
        const bytes digest = from_hex(py_sha256(signed_bytes));
        const bytes carried = slice(block, 664, 1036);
        EXPECT_EQ(hex(carried), boot_rsa_key_hex(rk)) << root;
        const BootRsaKey key = key_of(carried);
        const bytes sig = slice(block, 64, start - 64);
        EXPECT_EQ(verify(key, sig, digest), 1) << root;
        bytes other = digest;
        other[0] ^= 0x80;
        EXPECT_EQ(verify(key, sig, other), 0) << root;
    }

    // The tool's checked PKCS#1 signature, from binary (D alone) and text
    // (CRT) key files.
    for (const char* file : {"rsa1024.ned", "rsa2048_c.txt", "rsa4096.ned", "rsa2048_d.ned"}) {
        const std::string path = test_key(file);
        qev_rsa_context ctx;
        rsa_init(&ctx, 0, 0);
        ASSERT_EQ(qev_vq_load_rsa_key_file(&ctx, path.c_str()), 0) << file;
        const bytes digest = pattern_bytes(32, 5);
        bytes sig(ctx.rsa.len);
        ASSERT_EQ(qev_rsa_sign_checked(&ctx, digest.data(), sig.data()), 0) << file;
        const std::string ned = path.substr(0, path.size() - 4) + ".ned";
        EXPECT_EQ(verify(key_of(stored_key(ned)), sig, digest), 1) << file;
    }
}

TEST(MinRsa, BootMallocIsPlainAllocation) {
    void* p = boot_malloc(1036);
    ASSERT_NE(p, nullptr);
    memset(p, 0xA5, 1036);
    boot_free(p);
    EXPECT_EQ(boot_malloc(-1), nullptr);
    EXPECT_EQ(boot_malloc(INT32_MIN), nullptr);
    boot_free(nullptr);
}
