// What the stage and boot image suites share: key packages made with the
// tool's own keysig3 and keybnd3 and keys damaged on purpose, stage files and
// BL2 packages made with its stage commands, an independent reader of the
// FIP header block, and the outside checks of signatures, AES and the upgrade
// signature block.
#pragma once

#include "support.h"

#include <string>

namespace bt {

using qt::bytes;

// A key package of the shared user key `user` listed in a keymax whose root
// key `root` signs it, with the AES key file `aes` (a shared key file name
// such as "rsa2048_a.aes"), made once per process.
std::string package(const std::string& user = "rsa2048_c", const std::string& root = "rsa2048_a",
                    const std::string& aes = "rsa2048_a.aes");
// The package's parts.
bytes package_aes(const std::string& pkg);
// The root-key hash of the package's keymax, computed by python3's hashlib
// from the four root entry hashes (table at package offset 6528).
std::string root_key_hash(const std::string& pkg);

// Keys that load but must not sign. A copy of a binary key file (or key
// package) with one bit of N, E or D flipped: N's byte 100 (it stays odd),
// E's second bit, D's byte 50.
bytes flipped(const bytes& key, char number);
// A key package whose user key is replaced by the one of another binary key
// file: its keymax does not list it.
bytes with_user_key(bytes package, const std::string& key_file);
// s/rsa1536.txt, a text key file of a 1536-bit key made by python3: it
// loads, but no signing step takes its length.
std::string key_1536(const qt::scratch& s);

// One FIP table entry (table of contents or info) and one FipImageRecord,
// read by their byte offsets alone.
struct fip_entry {
    std::string uuid;  // hex
    uint64_t offset = 0, size = 0, reserved = 0;
};
struct fip_record {
    bytes head;  // bytes 0-7
    uint64_t a = 0, b = 0, c = 0;
    uint32_t d = 0, e = 0;
    uint32_t aes_size = 0;
    bytes key_iv;    // 48 bytes
    bytes boot_key;  // 1036 bytes
};
struct fip_block {
    uint32_t name = 0, serial = 0;
    uint64_t flags = 0;
    fip_entry toc[4];
    fip_entry info[5];
    fip_record record[5];
};
fip_block read_fip(const bytes& block);

// The published identifiers the table carries, and the info identifiers.
extern const char* const STAGE_UUIDS[4];  // BL30, BL31, BL32, BL33
extern const char* const BL301_UUID;
extern const char* const INFO_UUIDS[5];
// Default LoadInfo (A, B, C, D, E) of both roads.
struct load_info {
    uint64_t a, b, c;
    uint32_t d, e;
};
extern const load_info BOOTMK_DEFAULTS[4];
extern const load_info SIGNER_DEFAULTS[4];
bool same_load_info(const fip_record& r, const load_info& li);

// openssl enc -d -aes-256-cbc -nopad, zero IV.
bytes aes_decrypt(const bytes& key, const bytes& data);
// openssl dgst -sha256 -verify under the public part of a binary key file
// (or of a text key file: its N and E lines).
bool signature_verifies(const std::string& key_file, const bytes& msg, const bytes& sig);

// Checks a signed header block (plain, after decryption) signed by the key
// of key_file with length L: openssl verifies bytes 16 .. 16383 - L.
void expect_signed_block(const bytes& plain, const std::string& key_file, size_t L);

// Checks the UpgradeSignatureBlock at the end of an image: undone chunk by
// chunk by openssl with the public key of `user_key`, it holds the SHA-256
// of everything in front of it, the package's root-key hash, its AES key
// and three non-zero random bytes.
void expect_upgrade_block(const bytes& image, const std::string& pkg, const std::string& user_key, size_t L);

// A 40000-byte BL2 packed unsigned by bl2sig3 into s/<name> (49152 bytes).
std::string unsigned_bl2(const qt::scratch& s, const std::string& name, uint32_t seed = 7);
// A raw stage body, optionally behind a Bl3xExtHeader with the LoadInfo.
bytes raw_stage(size_t n, uint32_t seed, const load_info* ext = nullptr);
// bl3sig3 of the file `in` into `out` (unsigned without key).
void sign_stage(const qt::scratch& s, const std::string& in, const std::string& out, const std::string& type,
                const std::string& key = "");

// The text of the tool's failure line for a refused run, and a message line.
std::string refusal(const std::string& command, int code, const std::string& message = "");

}  // namespace bt
