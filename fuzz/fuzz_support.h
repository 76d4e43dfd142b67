// What the fuzzing harnesses share: a scratch folder of the process, the
// tool's own commands run in-process, the sound files (keys, keymax, key
// package, stages, boot images, eFuse pattern) that a harness hands the
// reader beside the hostile one, and the table of harnesses that the
// libFuzzer programs and the replay program run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct qev_rsa_context;

namespace qf {

using bytes = std::vector<uint8_t>;

// One harness: runs the reader on one input, many times in one process.
// Answers 0 (libFuzzer's convention); a fault aborts.
using harness_fn = int (*)(const uint8_t* data, size_t size);
struct harness {
    const char* name;
    harness_fn fn;
};
// Every harness, in one table (see harnesses.cpp).
extern const harness HARNESSES[];
extern const size_t HARNESS_COUNT;
const harness* find_harness(const char* name);

// Once per process, before the first input: seeds the C library's
// generator, makes the scratch folder (removed at exit).
void init();
// The scratch folder of the process and a path in it.
const std::string& dir();
std::string path(const std::string& name);

// The folder of one run, emptied at the start of every run: the hostile
// input is written here, and every file a command makes lands here.
std::string run_path(const std::string& name);
// Empties the run folder, clears the key loader's process-wide flag and
// writes the input under the name; answers its path.
std::string start_run(const std::string& name, const uint8_t* data, size_t size);
// Aborts with the names when the run folder holds anything besides the
// given names (a failed run must leave no new file, temporaries included).
void expect_only(const std::vector<std::string>& names);

// Runs one of the tool's command handlers in-process with the arguments
// after the program name ({"--rsagen", "--keylen", ...}).
int command(const std::vector<std::string>& args);

bytes read_file(const std::string& path);
void write_file(const std::string& path, const uint8_t* data, size_t size);
inline void write_file(const std::string& path, const bytes& b) { write_file(path, b.data(), b.size()); }
// Aborts after a message: a fixture that the tool would not make.
[[noreturn]] void fail(const std::string& what);

// The sound files, made on first use with the tool's own commands in the
// fixture folder and kept for the life of the process. Keys are 1024-bit
// (fast to sign with), exponent 0x10001.
struct fixtures {
    std::string root_ned, root_nex, root_nxd, root_txt, root_pem, root_aes;
    std::string user_ned, user_nex, user_nxd, user_txt, user_pem, user_aes;
    std::string keymax;   // signed keymax: root key in slot 0, user key
    std::string package;  // key package: user key, keymax, root AES key
    std::string android;  // an unsigned Android boot image
};
const fixtures& keys();

// Stages and images built on the key package.
struct images {
    std::string bl2;             // a plain BL2
    std::string bl2_signed;      // its Bl2Package signed with the package
    std::string bl2_unsigned;    // its Bl2Package with a bare digest
    std::string stage_plain[4];  // plain BL30, BL31 (ext header), BL32, BL33
    std::string stage_signed[4];    // SignedStageFileV3, signed with the package
    std::string stage_unsigned[4];  // SignedStageFileV3 with a bare digest
    std::string stage_enc;       // an EncryptedStageFile of the BL31
    std::string boot_unsigned;   // unsigned BootImageV3 with a USB BL2
    std::string boot_signed;     // the same signed with the package (upgrade signature behind)
};
const images& stages();

// The eFuse pattern of the key package, encrypted with the eFuse-file key
// (which needs qev_encrypt_pmb.conf beside the program), and its plain form.
struct patterns {
    std::string encrypted;
    std::string unhashed;  // the same pattern with a zero root-key hash
    bytes plain;
    bytes aes_key;  // the pattern's AES key (the package's)
};
const patterns& efuse();

// Loaded key contexts: the fixtures' user key, and the eFuse-file key.
qev_rsa_context& user_key();
qev_rsa_context& efuse_key();
// The private transform of every whole key-length chunk of the block, where
// the chunk lies below N (the others stay): what a signer does, so that a
// reader's public transform gives back the fuzzer's bytes.
void private_transform(qev_rsa_context& ctx, uint8_t* block, size_t n);
// The 1036-byte BootRsaKey of a key file.
bytes boot_key(const std::string& key_file);

}  // namespace qf
