// Signed blocks: the signed Keymax that keysig3 writes, checked with openssl
// and python3; the block assembly and sealing in-process, signed and in the
// unsigned forms the BL2 signer builds; the signed-block writer's failures.
#include "bytes.h"
#include "keymax.h"
#include "rsa_key.h"
#include "signed_block.h"
#include "support.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>

using namespace qt;

namespace {

// openssl's verdict on a block: the signature at 64 over header bytes 0-63
// and the digested range, under the public key of a key file.
bool block_verifies(const bytes& block, size_t L, const std::string& key_file) {
    bytes message = slice(block, 0, 64);
    message.insert(message.end(), block.begin() + 64 + L, block.end());
    return openssl_verifies_key_file(key_file, message, slice(block, 64, L));
}

}  // namespace

TEST(SignedKeymax, LayoutForEveryRootKeySize) {
    scratch s;
    struct size_case {
        const char* key;
        uint32_t L;
        int type;
        uint32_t words;
    };
    for (const size_case& c : {size_case{"rsa1024", 128, 1, 32}, size_case{"rsa2048_a", 256, 2, 64},
                               size_case{"rsa4096", 512, 3, 128}}) {
        const std::string ned = test_key(std::string(c.key) + ".ned");
        run_result r = keysig3(s, {ned}, {test_key("rsa2048_d.nex")}, ned, "km");
        ASSERT_EQ(r.status, 0) << r.out;
        const bytes file = read_file(s.path("km"));
        ASSERT_EQ(file.size(), 2264u);
        EXPECT_TRUE(all_zero(file, 0, 16));
        const bytes b = slice(file, 16, 2248);

        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "@QEV");
        EXPECT_EQ(get32(b, 4), 2248u);
        EXPECT_EQ(b[8], 64);
        EXPECT_EQ(b[9], 0);
        EXPECT_EQ(b[10], 1);
        EXPECT_EQ(b[11], 1);
        const uint32_t fields[] = {get32(b, 16), get32(b, 20), get32(b, 24), get32(b, 28), get32(b, 32), get32(b, 36),
                                   get32(b, 40), get32(b, 44), get32(b, 52), get32(b, 56)};
        const uint32_t expected[] = {1, 64, 512, 64 + c.L, static_cast<uint32_t>(c.type), 576, 1256,
                                     2248 - 64 - c.L, 1832, 416};
        for (size_t i = 0; i < 10; ++i) EXPECT_EQ(fields[i], expected[i]) << c.key << " field " << i;
        EXPECT_TRUE(all_zero(b, 12, 16) && all_zero(b, 48, 52) && all_zero(b, 60, 64));
        EXPECT_TRUE(all_zero(b, 64 + c.L, 576)) << c.key;

        // The key area: the data-form entry, the key data, zero to 1256 bytes.
        EXPECT_EQ(std::string(b.begin() + 576, b.begin() + 580), "@KEY");
        EXPECT_EQ(get32(b, 580), 1124u);
        EXPECT_EQ(b[585], c.type);
        EXPECT_EQ(get16(b, 596), 624);
        EXPECT_EQ(get16(b, 600), 664);
        EXPECT_EQ(hex(slice(b, 664, 1036)), boot_rsa_key_hex(ned)) << c.key;
        EXPECT_TRUE(all_zero(b, 624 + 1076, 1832));
        EXPECT_EQ(file[1712], c.words);

        EXPECT_TRUE(block_verifies(b, c.L, ned)) << c.key;
        EXPECT_EQ(list_dir(s.dir), (std::vector<std::string>{"km"}));
    }
}

TEST(SignedKeymax, SlotOfTheSigningKeyAndEveryByteOutsideTheSignatureCounts) {
    scratch s;
    std::vector<std::string> roots;
    for (const char* k : {"rsa2048_a", "rsa2048_b", "rsa2048_c", "rsa2048_d"}) roots.push_back(test_key(std::string(k) + ".nex"));
    run_result r = keysig3(s, roots, {test_key("rsa1024.nex")}, test_key("rsa2048_c.ned"), "km");
    ASSERT_EQ(r.status, 0) << r.out;
    const bytes b = slice(read_file(s.path("km")), 16, 2248);
    EXPECT_EQ(b[9], 2);
    public_pem(test_key("rsa2048_c.ned"), s.path("pub.pem"));
    auto verifies = [&](const bytes& block) {
        bytes message = slice(block, 0, 64);
        message.insert(message.end(), block.begin() + 320, block.end());
        return openssl_verifies(s.path("pub.pem"), message, slice(block, 64, 256));
    };
    ASSERT_TRUE(verifies(b));
    // Header, the zero tail of the signature area, key area, payload.
    for (size_t at : {size_t{0}, size_t{9}, size_t{28}, size_t{63}, size_t{320}, size_t{575}, size_t{576},
                      size_t{700}, size_t{1700}, size_t{1832}, size_t{2100}, size_t{2247}}) {
        bytes t = b;
        t[at] ^= 0x01;
        EXPECT_FALSE(verifies(t)) << at;
    }
}

TEST(SignedBlock, UnsignedFormsOfTheBl2Signer) {
    const bytes payload = pattern_bytes(45056, 3);
    for (int n : {0, 1, 4}) {
        const int L = n == 0 ? 32 : 512 * n - 80;
        qev_signed_block blk;
        ASSERT_EQ(qev_signed_block_build(blk, payload.data(), payload.size(), 0, L, 3456, nullptr), QEV_BLOCK_OK);
        bytes& b = blk.bytes;
        ASSERT_EQ(b.size(), 49136u);
        EXPECT_EQ(get32(b, 16), 0u);
        EXPECT_EQ(get32(b, 28), 64u + L);
        EXPECT_EQ(get32(b, 32), 0u);
        EXPECT_EQ(get32(b, 40), 3504u);
        EXPECT_EQ(get32(b, 44), 49136u - 64 - L);
        EXPECT_EQ(get32(b, 52), 4080u);
        EXPECT_EQ(get32(b, 56), 45056u);
        EXPECT_TRUE(all_zero(b, 64, 4080));
        EXPECT_EQ(slice(b, 4080, 45056), payload);
        // The BL2 signer writes its own fields between the two steps.
        qev_put_u16(b.data() + 600, 664);
        ASSERT_EQ(qev_signed_block_seal(blk, nullptr), 0);
        bytes message = slice(b, 0, 64);
        message.insert(message.end(), b.begin() + 64 + L, b.end());
        EXPECT_EQ(hex(slice(b, 64, 32)), py_sha256(message)) << n;
        if (n > 0) {
            // Bytes between the digest and the digested start are outside it.
            bytes digest = slice(b, 64, 32);
            b[200] ^= 0xFF;
            ASSERT_EQ(qev_signed_block_seal(blk, nullptr), 0);
            EXPECT_EQ(slice(b, 64, 32), digest);
        }
    }
    // A payload that is no multiple of 16 is zero-filled to one.
    qev_signed_block blk;
    const bytes odd = pattern_bytes(17, 4);
    ASSERT_EQ(qev_signed_block_build(blk, odd.data(), odd.size(), 1, 32, 0, nullptr), QEV_BLOCK_OK);
    EXPECT_EQ(blk.bytes.size(), 576u + 48 + 32);
    EXPECT_EQ(get32(blk.bytes, 56), 32u);
    EXPECT_EQ(blk.bytes[9], 1);
    EXPECT_TRUE(all_zero(blk.bytes, 624 + 17, 656));
}

TEST(SignedBlock, SignedAssemblyKeepsItsRoom) {
    const std::string ned = test_key("rsa2048_b.ned");
    const bytes payload = pattern_bytes(416, 5);
    qev_rsa_context key;
    rsa_init(&key, 0, 0);
    ASSERT_EQ(qev_vq_load_rsa_key_file(&key, ned.c_str()), 0);

    struct room_case {
        int R;
        int status;
    };
    for (const room_case& c : {room_case{1208, QEV_BLOCK_OK}, room_case{1088, QEV_BLOCK_OK},
                               room_case{1087, QEV_BLOCK_NO_ROOM}, room_case{-1, QEV_BLOCK_NO_ROOM}}) {
        qev_signed_block blk;
        EXPECT_EQ(qev_signed_block_build(blk, payload.data(), payload.size(), 3, 256, c.R, ned.c_str()), c.status)
            << c.R;
        if (c.status != QEV_BLOCK_OK) {
            EXPECT_TRUE(blk.bytes.empty());
            continue;
        }
        EXPECT_EQ(blk.key_data_size, 1076);
        EXPECT_EQ(blk.bytes.size(), 576u + 48 + c.R + 416);
        ASSERT_EQ(qev_signed_block_seal(blk, &key), 0);
        EXPECT_TRUE(block_verifies(blk.bytes, 256, ned)) << c.R;
    }

    // A key file without key data: the block is laid out with an entry of type 0.
    qev_signed_block text;
    EXPECT_EQ(qev_signed_block_build(text, payload.data(), payload.size(), 0, 256, 1208,
                                     test_key("rsa2048_b.txt").c_str()),
              QEV_BLOCK_NO_KEY_DATA);
    ASSERT_EQ(text.bytes.size(), 2248u);
    EXPECT_EQ(text.key_data_size, 0);
    EXPECT_EQ(text.bytes[585], 0);
    EXPECT_EQ(get16(text.bytes, 600), 0);

    // Layouts that make no block, and seals that do not fit it.
    qev_signed_block blk;
    EXPECT_EQ(qev_signed_block_build(blk, payload.data(), payload.size(), 4, 256, 1208, ned.c_str()),
              QEV_BLOCK_BAD_LAYOUT);
    EXPECT_EQ(qev_signed_block_build(blk, payload.data(), payload.size(), 0, 16, 1208, nullptr), QEV_BLOCK_BAD_LAYOUT);
    EXPECT_EQ(qev_signed_block_build(blk, payload.data(), payload.size(), 0, 513, 1208, ned.c_str()),
              QEV_BLOCK_BAD_LAYOUT);
    EXPECT_EQ(qev_signed_block_build(blk, nullptr, 16, 0, 32, 0, nullptr), QEV_BLOCK_BAD_LAYOUT);
    ASSERT_EQ(qev_signed_block_build(blk, payload.data(), payload.size(), 0, 128, 1208, ned.c_str()), QEV_BLOCK_OK);
    EXPECT_EQ(qev_signed_block_seal(blk, &key), QEV_BLOCK_BAD_LAYOUT);  // a 256-byte key for L = 128
    EXPECT_EQ(qev_signed_block_seal(blk, nullptr), QEV_BLOCK_BAD_LAYOUT);
    qev_signed_block empty;
    EXPECT_EQ(qev_signed_block_seal(empty, &key), QEV_BLOCK_BAD_LAYOUT);
}

TEST(SignedBlock, SealRefusesASignatureThatDoesNotVerifyUnderTheCarriedKey) {
    // A damaged D or N in the signing context (the key file is sound, so the
    // block carries the right key): the signature is made, does not verify
    // under the block's BootRsaKey, and is not left in the block.
    const std::string ned = test_key("rsa2048_b.ned");
    const bytes payload = pattern_bytes(416, 5);
    for (int number : {static_cast<int>(QEV_RSA_D), static_cast<int>(QEV_RSA_N), -1}) {
        qev_rsa_context key;
        rsa_init(&key, 0, 0);
        ASSERT_EQ(qev_vq_load_rsa_key_file(&key, ned.c_str()), 0);
        if (number >= 0) {
            mbedtls_mpi* x = qev_rsa_mpi(&key, number);
            ASSERT_EQ(mbedtls_mpi_set_bit(x, 700, mbedtls_mpi_get_bit(x, 700) ^ 1), 0);
        }
        qev_signed_block blk;
        ASSERT_EQ(qev_signed_block_build(blk, payload.data(), payload.size(), 0, 256, 1208, ned.c_str()), QEV_BLOCK_OK);
        const int st = qev_signed_block_seal(blk, &key);
        if (number < 0) {
            EXPECT_EQ(st, 0);
            EXPECT_TRUE(block_verifies(blk.bytes, 256, ned));
            continue;
        }
        EXPECT_EQ(st, QEV_BLOCK_SIG_MISMATCH) << number;
        EXPECT_TRUE(all_zero(blk.bytes, 64, 576)) << number;
    }
}

TEST(SignatureFileFix, FailuresAndWhatTheyLeave) {
    scratch s;
    const std::string root = test_key("rsa2048_a.ned");
    ASSERT_EQ(keysig3(s, {root}, {test_key("rsa2048_b.nex")}, root, "km").status, 0);
    const bytes km = read_file(s.path("km"));
    write_file(s.path("km416"), slice(km, 1848, 416));
    const std::string in416 = s.path("km416");
    write_text(s.path("old"), "earlier keymax");
    const std::string old = s.path("old");
    const folder_state before = snapshot(s);

    int rc = 0;
    EXPECT_EQ(qev_signature_file_fix_v3(nullptr, root.c_str(), old.c_str()), -1);
    // Not a root key: the key check's code.
    EXPECT_EQ(qev_signature_file_fix_v3(in416.c_str(), test_key("rsa2048_b.ned").c_str(), old.c_str()), 2877);
    // A signed keymax as input: no room for the key data (R < 0).
    std::string out =
        capture_stdout([&] { rc = qev_signature_file_fix_v3(s.path("km").c_str(), root.c_str(), old.c_str()); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, "qev log : fatal error! block here...\n");
    // An output that cannot be created, that is the input or a device.
    EXPECT_EQ(qev_signature_file_fix_v3(in416.c_str(), root.c_str(), s.path("no/o").c_str()), -1);
    EXPECT_EQ(qev_signature_file_fix_v3(in416.c_str(), root.c_str(), in416.c_str()), -1);
    EXPECT_EQ(qev_signature_file_fix_v3(in416.c_str(), root.c_str(), "/dev/full"), -1);
    EXPECT_EQ(changes_since(s, before), "");
    // And the sound case writes the file keysig3 wrote, apart from time and signature.
    ASSERT_EQ(qev_signature_file_fix_v3(in416.c_str(), root.c_str(), old.c_str()), 0);
    const bytes o = read_file(old);
    ASSERT_EQ(o.size(), 2264u);
    EXPECT_EQ(slice(o, 0, 80), slice(km, 0, 80));
    EXPECT_EQ(slice(o, 336, 624 - 336), slice(km, 336, 624 - 336));
    EXPECT_EQ(slice(o, 640, 2264 - 640), slice(km, 640, 2264 - 640));
    EXPECT_EQ(changes_since(s, before), "changed: old\n");
}

TEST(SignedKeymaxVerify, AcceptsWhatKeysigWritesAndNothingAltered) {
    scratch s;
    const std::string a = test_key("rsa2048_a.ned"), b = test_key("rsa2048_b.ned"), c = test_key("rsa1024.ned");
    ASSERT_EQ(keysig3(s, {a, c, b}, {test_key("rsa2048_d.ned")}, b, "km.bin").status, 0);
    const bytes km = read_file(s.path("km.bin"));
    ASSERT_EQ(km.size(), 2264u);
    uint8_t root_key[1036];
    EXPECT_EQ(qev_signed_keymax_verify(km.data(), root_key), 0);
    EXPECT_EQ(hex(root_key, sizeof root_key), boot_rsa_key_hex(b));
    // Any byte of the block outside the leading 16 matters: header fields,
    // signature, key, tables (sampled across the whole block).
    for (size_t at = 16; at < km.size(); at += 37) {
        bytes bad = km;
        bad[at] ^= 0x01;
        EXPECT_NE(qev_signed_keymax_verify(bad.data(), nullptr), 0) << at;
    }
    bytes lead = km;
    lead[3] = 0x5A;  // the nonce of a BL2 package stands here
    EXPECT_EQ(qev_signed_keymax_verify(lead.data(), nullptr), 0);
}
