// Helpers shared by the tests: scratch folders, child processes, files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qt {

using bytes = std::vector<uint8_t>;

// A fresh folder, removed with everything in it when the object goes.
struct scratch {
    std::string dir;
    scratch();
    ~scratch();
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
    std::string path(const std::string& name) const { return dir + "/" + name; }
};

struct run_result {
    int status = -1;  // exit status, or -1 when the child did not exit
    std::string out;
    std::string err;
};

// Runs a program with arguments in a folder; argv[0] is the program path.
run_result run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd);
// The signing tool and the password generator as built.
run_result tool(const std::vector<std::string>& args, const std::string& cwd);
run_result password_generator(const std::vector<std::string>& args, const std::string& cwd);
const char* tool_path();
const char* python3_path();

// Runs a shell command line; stdout and the exit status.
run_result sh(const std::string& command, const std::string& cwd = ".");

bytes read_file(const std::string& path);
std::string read_text(const std::string& path);
void write_file(const std::string& path, const bytes& data);
void write_text(const std::string& path, const std::string& text);
bool exists(const std::string& path);
long long file_size(const std::string& path);
std::vector<std::string> list_dir(const std::string& dir);

// Deterministic filler bytes.
bytes pattern_bytes(size_t n, uint32_t seed = 1);
std::string hex(const uint8_t* p, size_t n);
std::string hex(const bytes& b);
bytes from_hex(const std::string& h);
// Single-quotes a word for the shell.
std::string quote(const std::string& s);

// The tool's hex dump of the bytes: "%02X" each, a line break after every
// sixteenth, else a blank.
std::string hex_dump(const bytes& b);

// The tool's failure line for a command and code.
std::string fail_line(const std::string& command, int code);
// SHA-256 of a file by sha256sum, as hex.
std::string sha256sum(const std::string& path);

// Byte fields of file images, bounds-checked: n bytes from at, little-endian
// words, and whether bytes from..to-1 are all zero.
bytes slice(const bytes& b, size_t at, size_t n);
bool all_zero(const bytes& b, size_t from, size_t to);
uint16_t get16(const bytes& b, size_t at);
uint32_t get32(const bytes& b, size_t at);
uint64_t get64(const bytes& b, size_t at);
void put32(bytes& b, size_t at, uint32_t v);
void put64(bytes& b, size_t at, uint64_t v);

// The RSA keys that the tests share, made by the tool's own rsagen once per
// build (CTest fixture qev_test_keys, tests/make_test_keys.sh). Keys rsa1024,
// rsa2048_a, rsa2048_b, rsa2048_c, rsa2048_d (four distinct 2048-bit keys)
// and rsa4096, all with exponent 0x10001, each in the files
//   <key>.ned  full BinaryKeyFile        <key>.txt  text key file
//   <key>.nex  public BinaryKeyFile      <key>.pem  PEM-style file with AES section
//   <key>.nxd  private BinaryKeyFile     <key>.aes  the 32-byte AES key file
// The files are shared: copy one into a scratch folder before changing it.
const char* test_keys_dir();
// Path of one shared key file ("rsa2048_a.ned"); throws when it is missing.
std::string test_key(const std::string& file);

// The signing tool with an eFuse-file key, made once per build (CTest
// fixture qev_test_keys, tests/make_efuse_tool.sh): a copy of the built
// program whose qev_encrypt_pmb.conf names a 2048-bit key made by rsagen, in
// the files efuse.ned (full key; also .nex, .nxd, .txt, .aes, .ned.pem). The
// test program has a conf naming the same key beside it, so in-process calls
// of the eFuse operations use that key too.
const char* efuse_tool_path();
run_result efuse_tool(const std::vector<std::string>& args, const std::string& cwd);
// Path of one file of the eFuse key ("efuse.ned"); throws when it is missing.
std::string efuse_key(const std::string& file);
// A plain 512-byte eFuse pattern of filler whose first four bytes are zero,
// so that the stage encryption finds no ext header in it.
bytes efuse_sample_pattern(uint32_t seed);
// A program of the test's own: the built tool in dir/bin (a hard link where
// possible, as /proc/self/exe then names it), with conf_text as its
// qev_encrypt_pmb.conf unless has_conf is false. Answers the program's path.
std::string tool_copy(const std::string& dir, bool has_conf, const std::string& conf_text = "");
// The failure line of another program path (a tool copy).
std::string fail_line(const std::string& program, const std::string& command, int code);
// tool_with_file_limit for another program (a tool copy).
run_result program_with_file_limit(const std::string& program, long long bytes, const std::vector<std::string>& args,
                                   const std::string& cwd);

// A Unix socket in the folder: it exists, but opening it fails, also for root.
void make_socket(const scratch& s, const std::string& name);

// Outside referees for key material, computed by python3 from a binary key
// file's own bytes (N by its word count, E from its first four bytes):
// the 1036-byte BootRsaKey (N, E, R^2 mod N with R = 2^(32 W), -N^-1 mod
// 2^32, W), as hex.
std::string boot_rsa_key_hex(const std::string& key_file);
// SHA-256 of the bytes by python3's hashlib, as hex.
std::string py_sha256(const bytes& data);
// The 32-byte password pattern of a password and a 4-byte salt by python3's
// hashlib (32 rounds of SHA-224 over 48 bytes, then the salt), as hex.
std::string py_password_pattern(const bytes& password, const bytes& salt);
// Writes the key's public part as a PEM SubjectPublicKeyInfo for openssl:
// of a binary key file, or of a text key file (a name ending in ".txt") by
// its N and E lines.
void public_pem(const std::string& key_file, const std::string& pem);

// Runs keysig3 in the folder with root keys rkey1-4, user keys ukey1-4
// (empty names are left out), the signing key and the output; the result.
run_result keysig3(const scratch& s, const std::vector<std::string>& roots, const std::vector<std::string>& users,
                   const std::string& skey, const std::string& output);

// The state of a folder: every entry's name and, for regular files, bytes
// (symlinks by their target text). The after-failure check of every writer:
// take a snapshot before a run that must fail and expect it unchanged after
// it (no file of the output's name, no temporary, and an existing output
// byte-identical).
struct folder_state {
    std::map<std::string, std::string> entries;  // name -> "file:<hex sha>", "link:<target>", "other"
};
folder_state snapshot(const std::string& dir);
inline folder_state snapshot(const scratch& s) { return snapshot(s.dir); }
// Empty when the folder is as it was; else a description of what changed.
std::string changes_since(const std::string& dir, const folder_state& before);
inline std::string changes_since(const scratch& s, const folder_state& before) { return changes_since(s.dir, before); }

// Permission bits of a file (stat, following symlinks), or -1.
int file_mode(const std::string& path);
// The mode of an output that holds no secret: 0666 less the umask.
int public_mode();
// True when the name itself (not followed) is a regular file.
bool regular_file_at(const std::string& path);
// The symlink rule of every writer: with a symlink at `output` to the file
// "precious" of the folder, `run` (which must succeed) replaces the link by a
// regular file of its own and leaves the link's target as it was.
void expect_link_replaced(const scratch& s, const std::string& output, const std::function<void()>& run);

// Runs the tool with a file size limit of `bytes` (SIGXFSZ ignored), so a
// write beyond it fails as a full disk would.
run_result tool_with_file_limit(long long bytes, const std::vector<std::string>& args, const std::string& cwd);
// Runs the tool with an address-space limit in KiB.
run_result tool_with_memory_limit(long long kib, const std::vector<std::string>& args, const std::string& cwd);
// Runs the tool under a time limit in seconds (status -1 when it is killed).
run_result tool_with_timeout(int seconds, const std::vector<std::string>& args, const std::string& cwd);
// The same two for another program (the password generator).
run_result run_with_file_limit(const std::string& program, long long bytes, const std::vector<std::string>& args,
                               const std::string& cwd);
run_result run_with_timeout(const std::string& program, int seconds, const std::vector<std::string>& args,
                            const std::string& cwd);

// Runs an in-process call in a child process under a time limit in seconds
// (for inputs such as FIFOs that could block it): its answer, or INT_MIN
// when the child did not finish in time or ended abnormally.
int call_with_timeout(int seconds, const std::function<int()>& f);

// What an in-process call prints on standard output.
std::string capture_stdout(const std::function<void()>& f);

// openssl's verdict: sig is the PKCS#1 v1.5 SHA-256 signature of msg under
// the public key in pem (a SubjectPublicKeyInfo or private key PEM).
bool openssl_verifies(const std::string& pem, const bytes& msg, const bytes& sig);
// openssl's PKCS#1 v1.5 SHA-256 signature of msg with the private key in pem
// (openssl dgst -sign).
bytes openssl_sign(const std::string& pem, const bytes& msg);
// The same under the public numbers of a key file (exported by public_pem).
bool openssl_verifies_key_file(const std::string& key_file, const bytes& msg, const bytes& sig);
// The same under the public key of a 1036-byte BootRsaKey (N by its word
// count, E one word), as a signed file carries it.
bool openssl_verifies_boot_key(const bytes& boot_key, const bytes& msg, const bytes& sig);
// Raw RSA of one key-length block through openssl pkeyutl without padding:
// the private transform with a PEM private key, or the public one with a
// public PEM.
bytes openssl_raw_private(const std::string& private_pem, const bytes& in);
bytes openssl_raw_public(const std::string& public_pem, const bytes& in);
// AES-256-CBC without padding by openssl enc (iv empty: 16 zero bytes).
bytes openssl_aes_cbc(const bytes& key, const bytes& iv, const bytes& data, bool encrypt);

}  // namespace qt
