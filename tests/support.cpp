#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qt {

scratch::scratch() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qev-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy of
    // the template. An empty TMPDIR counts as unset.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    dir = buf.data();
}

scratch::~scratch() {
    std::error_code ec;
    // The error_code form does not throw on file system errors, which matters in a destructor: a
    // failed cleanup must not end the test program.
    std::filesystem::remove_all(dir, ec);
}

// A file that cannot be opened gives an empty string, not an error.
static std::string slurp_fd_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The failure codes the suites see and expect, per command, for the check
// of the failure-code reference that runs after them (tests/CMakeLists.txt):
// one "<command> <code>" line each, in a file of this process's own.
static void note_code(const std::string& command, long long code) {
    mkdir(QEV_CODE_LOG, 0755);
    const std::string path = std::string(QEV_CODE_LOG) + "/" + std::to_string(getpid()) + ".log";
    const std::string line = command + " " + std::to_string(code) + "\n";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const bool noted = fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd >= 0) close(fd);
    if (!noted) fprintf(stderr, "cannot note failure code %s %lld in %s\n", command.c_str(), code, path.c_str());
}

// The failure lines a run of the signing tool printed, and the status of a
// password_generator run that failed (it prints its usage text then).
static void note_codes_of(const run_result& r) {
    static const std::regex failure("^.+ ([a-z0-9]+) fail\\[(-?[0-9]+)\\]!$");
    std::istringstream lines(r.out);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line))
        if (std::regex_match(line, m, failure)) note_code(m[1], std::stoll(m[2]));
    if (r.status > 0 && r.out.find("TOLVANE-PASSWORD-GENERATOR : Ver-0.01 \n\nusage:") != std::string::npos)
        note_code("password_generator", r.status);
}

run_result run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
    char out_name[] = "/tmp/qev-test-out-XXXXXX";
    char err_name[] = "/tmp/qev-test-err-XXXXXX";
    int out_fd = mkstemp(out_name);
    if (out_fd < 0) throw std::runtime_error("mkstemp failed");
    int err_fd = mkstemp(err_name);
    if (err_fd < 0) {
        close(out_fd);
        unlink(out_name);
        throw std::runtime_error("mkstemp failed");
    }
    run_result r;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(out_fd);
        close(err_fd);
        unlink(out_name);
        unlink(err_name);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    close(out_fd);
    close(err_fd);
    r.out = slurp_fd_file(out_name);
    r.err = slurp_fd_file(err_name);
    unlink(out_name);
    unlink(err_name);
    note_codes_of(r);
    return r;
}

std::string fail_line(const std::string& command, int code) {
    note_code(command, code);
    return std::string(tool_path()) + " " + command + " fail[" + std::to_string(code) + "]!\n";
}

// The digest is the first 64 characters that sha256sum prints. If the command fails there is no
// output and the result is empty, with no exception.
std::string sha256sum(const std::string& path) { return sh("sha256sum " + quote(path)).out.substr(0, 64); }

bytes slice(const bytes& b, size_t at, size_t n) {
    // Comparing n with the bytes that remain avoids the overflow that at + n could have. at equal
    // to the size with n = 0 is allowed and gives an empty result.
    if (at > b.size() || n > b.size() - at) throw std::out_of_range("slice beyond the bytes");
    return bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}

// Tests from up to but not including to; an empty range is true. Reaching past the end throws
// through at().
bool all_zero(const bytes& b, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (b.at(i) != 0) return false;
    return true;
}

// Little-endian, as are the other get and put helpers: bytes 34 12 read as 0x1234. at() makes a
// read past the end throw.
uint16_t get16(const bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8); }

uint32_t get32(const bytes& b, size_t at) {
    return static_cast<uint32_t>(get16(b, at)) | static_cast<uint32_t>(get16(b, at + 2)) << 16;
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t get64(const bytes& b, size_t at) { return get32(b, at) | static_cast<uint64_t>(get32(b, at + 4)) << 32; }

void put32(bytes& b, size_t at, uint32_t v) {
    // Low byte first: 0x11223344 is stored as 44 33 22 11. The bytes must already exist, because
    // the vector is not grown.
    for (size_t i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

void put64(bytes& b, size_t at, uint64_t v) {
    for (size_t i = 0; i < 8; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

const char* tool_path() { return QEV_TOOL; }
const char* python3_path() { return QEV_PYTHON3; }

run_result tool(const std::vector<std::string>& args, const std::string& cwd) { return run(QEV_TOOL, args, cwd); }

run_result password_generator(const std::vector<std::string>& args, const std::string& cwd) {
    return run(QEV_PASSWORD_GENERATOR, args, cwd);
}

run_result sh(const std::string& command, const std::string& cwd) {
    return run("/bin/sh", {"-c", command}, cwd);
}

// A missing file gives an empty vector, the same as an empty file; use exists() to tell them
// apart.
bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string& path) { return slurp_fd_file(path); }

void write_file(const std::string& path, const bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

void write_text(const std::string& path, const std::string& text) { write_file(path, bytes(text.begin(), text.end())); }

bool exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing. file_size below
    // uses stat and reports the link's target.
    return lstat(path.c_str(), &st) == 0;
}

long long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting lets tests compare the list directly.
    std::sort(names.begin(), names.end());
    return names;
}

// Repeatable data: the same seed gives the same bytes, and a shorter run is a prefix of a longer
// one. The unsigned arithmetic wraps by design, and the byte comes from bits 16 to 23 because the
// lowest bits of such a generator repeat quickly.
bytes pattern_bytes(size_t n, uint32_t seed) {
    bytes b(n);
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

std::string hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string hex(const bytes& b) { return hex(b.data(), b.size()); }

std::string hex_dump(const bytes& b) {
    std::string s;
    char pair[4];
    for (size_t i = 0; i < b.size(); ++i) {
        snprintf(pair, sizeof pair, "%02X%c", b[i], (i + 1) % 16 == 0 ? '\n' : ' ');
        s += pair;
    }
    return s;
}

bytes from_hex(const std::string& h) {
    bytes b;
    // Takes digits in pairs and drops an odd last one, so "0aff1" gives 0a ff. A pair that does
    // not start with a hex number makes stoul throw.
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return b;
}

const char* test_keys_dir() { return QEV_TEST_KEYS; }

std::string test_key(const std::string& file) {
    std::string path = std::string(QEV_TEST_KEYS) + "/" + file;
    if (!exists(path))
        throw std::runtime_error("shared test key " + path +
                                 " is missing: run the tests through ctest (fixture qev_test_keys)");
    return path;
}

const char* efuse_tool_path() {
    static const std::string path = std::string(QEV_EFUSE_DIR) + "/bin/qev_encrypt_pmb";
    return path.c_str();
}

run_result efuse_tool(const std::vector<std::string>& args, const std::string& cwd) {
    return run(efuse_tool_path(), args, cwd);
}

std::string efuse_key(const std::string& file) {
    std::string path = std::string(QEV_EFUSE_DIR) + "/" + file;
    if (!exists(path) || !exists(efuse_tool_path()))
        throw std::runtime_error("eFuse test key " + path +
                                 " is missing: run the tests through ctest (fixture qev_test_keys)");
    return path;
}

bytes efuse_sample_pattern(uint32_t seed) {
    bytes p = pattern_bytes(512, seed);
    std::fill(p.begin(), p.begin() + 4, 0);
    return p;
}

std::string tool_copy(const std::string& dir, bool has_conf, const std::string& conf_text) {
    const std::string bin = dir + "/bin";
    const std::string program = bin + "/qev_encrypt_pmb";
    std::filesystem::create_directories(bin);
    if (link(tool_path(), program.c_str()) != 0)
        std::filesystem::copy_file(tool_path(), program, std::filesystem::copy_options::overwrite_existing);
    if (has_conf) write_text(bin + "/qev_encrypt_pmb.conf", conf_text);
    return program;
}

std::string fail_line(const std::string& program, const std::string& command, int code) {
    note_code(command, code);
    return program + " " + command + " fail[" + std::to_string(code) + "]!\n";
}

run_result program_with_file_limit(const std::string& program, long long bytes, const std::vector<std::string>& args,
                                   const std::string& cwd) {
    const std::string b = std::to_string(bytes);
    std::vector<std::string> py = {"-c",
                                   "import os, resource, signal, sys\n"
                                   "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
                                   "resource.setrlimit(resource.RLIMIT_FSIZE, (" + b + ", " + b + "))\n"
                                   "os.execv(sys.argv[1], sys.argv[1:])\n",
                                   program};
    py.insert(py.end(), args.begin(), args.end());
    return run(python3_path(), py, cwd);
}

// Binds by relative name inside the scratch directory because socket paths have a small length
// limit. The socket's file stays after Python exits. The name is pasted into Python and shell
// text, so it must hold no quotes.
void make_socket(const scratch& s, const std::string& name) {
    run_result r = sh(std::string(python3_path()) + " -c \"import socket; socket.socket(socket.AF_UNIX).bind('" +
                          name + "')\"",
                      s.dir);
    if (r.status != 0) throw std::runtime_error("cannot make socket " + name + ": " + r.err);
}

namespace {

// Python lines that set the key's numbers n and e. A binary key file in
// sys.argv[1], by its own bytes (N by its word count W, E from its first
// four bytes):
const char* const PY_KEY_NUMBERS =
    "import sys\n"
    "d = open(sys.argv[1], 'rb').read()\n"
    "W = int.from_bytes(d[544:548], 'little')\n"
    "n = int.from_bytes(d[0:4 * W], 'little')\n"
    "e = int.from_bytes(d[552:556], 'little')\n";
// A text key file in sys.argv[1], by its N and E lines:
const char* const PY_TEXT_KEY_NUMBERS =
    "import sys\n"
    "n, e = [int(l.split('=')[1], 16) for l in open(sys.argv[1]).read().split('\\n')[:2]]\n";
// A 1036-byte BootRsaKey, as hex in sys.argv[1]:
const char* const PY_BOOT_KEY_NUMBERS =
    "import sys\n"
    "k = bytes.fromhex(sys.argv[1])\n"
    "W = int.from_bytes(k[1032:1036], 'little')\n"
    "n = int.from_bytes(k[0:4 * W], 'little')\n"
    "e = int.from_bytes(k[512:516], 'little')\n";
// Then: n and e as a PEM SubjectPublicKeyInfo into sys.argv[2].
const char* const PY_PUBLIC_PEM =
    "from cryptography.hazmat.primitives.asymmetric import rsa\n"
    "from cryptography.hazmat.primitives import serialization as s\n"
    "k = rsa.RSAPublicNumbers(e, n).public_key()\n"
    "open(sys.argv[2], 'wb').write(k.public_bytes(s.Encoding.PEM, s.PublicFormat.SubjectPublicKeyInfo))\n";

std::string python_on_key(const char* numbers, const std::string& body, const std::vector<std::string>& args) {
    std::vector<std::string> a = {"-c", numbers + body};
    a.insert(a.end(), args.begin(), args.end());
    run_result r = run(python3_path(), a, ".");
    if (r.status != 0) throw std::runtime_error("python referee failed: " + r.err);
    return r.out;
}

bool is_text_key_file(const std::string& f) { return f.size() > 4 && f.compare(f.size() - 4, 4, ".txt") == 0; }

}  // namespace

std::string boot_rsa_key_hex(const std::string& key_file) {
    return python_on_key(PY_KEY_NUMBERS,
                         "rr = pow(2, 64 * W, n)\n"
                         "n0inv = (-pow(n, -1, 2 ** 32)) % 2 ** 32\n"
                         "k = n.to_bytes(512, 'little') + e.to_bytes(4, 'little') + rr.to_bytes(512, 'little')\n"
                         "k += n0inv.to_bytes(4, 'little') + W.to_bytes(4, 'little')\n"
                         "print(k.hex(), end='')\n",
                         {key_file});
}

std::string py_sha256(const bytes& data) {
    // The data travels as a hex argument, so its size is bounded by the system's limit on argument
    // length.
    run_result r = run(python3_path(),
                       {"-c", "import hashlib, sys; print(hashlib.sha256(bytes.fromhex(sys.argv[1])).hexdigest(), end='')",
                        hex(data)},
                       ".");
    if (r.status != 0) throw std::runtime_error("python hashlib failed: " + r.err);
    return r.out;
}

std::string py_password_pattern(const bytes& password, const bytes& salt) {
    const char* script =
        "import hashlib,sys\n"
        "pw=bytes.fromhex(sys.argv[1]); salt=bytes.fromhex(sys.argv[2]); d=bytes(28)\n"
        "for _ in range(32): d=hashlib.sha224((d+pw+salt).ljust(48,bytes(1))).digest()\n"
        "print((d+salt).hex(), end='')\n";
    run_result r = run(python3_path(), {"-c", script, hex(password), hex(salt)}, ".");
    if (r.status != 0) throw std::runtime_error("python hashlib failed: " + r.err);
    return r.out;
}

void public_pem(const std::string& key_file, const std::string& pem) {
    python_on_key(is_text_key_file(key_file) ? PY_TEXT_KEY_NUMBERS : PY_KEY_NUMBERS, PY_PUBLIC_PEM, {key_file, pem});
}

run_result keysig3(const scratch& s, const std::vector<std::string>& roots, const std::vector<std::string>& users,
                   const std::string& skey, const std::string& output) {
    std::vector<std::string> args = {"--keysig3"};
    // An empty string leaves its slot out but keeps the numbering: {"a", "", "c"} gives --rkey1 a
    // --rkey3 c.
    for (size_t i = 0; i < roots.size(); ++i)
        if (!roots[i].empty()) args.insert(args.end(), {"--rkey" + std::to_string(i + 1), roots[i]});
    for (size_t i = 0; i < users.size(); ++i)
        if (!users[i].empty()) args.insert(args.end(), {"--ukey" + std::to_string(i + 1), users[i]});
    args.insert(args.end(), {"--skey", skey, "--output", output});
    return tool(args, s.dir);
}

// Single quotes protect everything except a single quote, so each one closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

folder_state snapshot(const std::string& dir) {
    folder_state st;
    for (const std::string& name : list_dir(dir)) {
        const std::string path = dir + "/" + name;
        struct stat lst;
        if (lstat(path.c_str(), &lst) != 0) continue;
        if (S_ISLNK(lst.st_mode)) {
            char target[4096];
            ssize_t n = readlink(path.c_str(), target, sizeof target);
            st.entries[name] = "link:" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        } else if (S_ISREG(lst.st_mode)) {
            st.entries[name] = "file:" + std::to_string(lst.st_size) + ":" + sha256sum(path);
        } else {
            st.entries[name] = "other";
        }
    }
    return st;
}

std::string changes_since(const std::string& dir, const folder_state& before) {
    folder_state now = snapshot(dir);
    std::string report;
    for (const auto& [name, what] : now.entries) {
        auto it = before.entries.find(name);
        if (it == before.entries.end())
            report += "new: " + name + "\n";
        else if (it->second != what)
            report += "changed: " + name + "\n";
    }
    for (const auto& [name, what] : before.entries)
        if (!now.entries.count(name)) report += "gone: " + name + "\n";
    return report;
}

int file_mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

int public_mode() {
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<int>(0666 & ~mask);
}

bool regular_file_at(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void expect_link_replaced(const scratch& s, const std::string& output, const std::function<void()>& run) {
    const bytes precious = pattern_bytes(64, 8);
    write_file(s.path("precious"), precious);
    ASSERT_EQ(symlink("precious", s.path(output).c_str()), 0);
    run();
    EXPECT_EQ(read_file(s.path("precious")), precious);
    EXPECT_TRUE(regular_file_at(s.path(output))) << output;
}

namespace {

// Runs a program through python3 with a resource limit set in the child.
run_result program_limited(const std::string& program, const std::string& limit_line,
                           const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> py = {"-c",
                                    "import os, resource, signal, sys\n" + limit_line +
                                        "os.execv(sys.argv[1], sys.argv[1:])\n",
                                    program};
    py.insert(py.end(), args.begin(), args.end());
    return run(python3_path(), py, cwd);
}

std::string file_limit_line(long long bytes) {
    return "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
           "resource.setrlimit(resource.RLIMIT_FSIZE, (" +
           std::to_string(bytes) + ", " + std::to_string(bytes) + "))\n";
}

}  // namespace

run_result run_with_file_limit(const std::string& program, long long bytes, const std::vector<std::string>& args,
                               const std::string& cwd) {
    return program_limited(program, file_limit_line(bytes), args, cwd);
}

run_result tool_with_file_limit(long long bytes, const std::vector<std::string>& args, const std::string& cwd) {
    return run_with_file_limit(tool_path(), bytes, args, cwd);
}

run_result tool_with_memory_limit(long long kib, const std::vector<std::string>& args, const std::string& cwd) {
    const std::string b = std::to_string(kib * 1024);
    return program_limited(tool_path(), "resource.setrlimit(resource.RLIMIT_AS, (" + b + ", " + b + "))\n", args, cwd);
}

run_result run_with_timeout(const std::string& program, int seconds, const std::vector<std::string>& args,
                            const std::string& cwd) {
    std::vector<std::string> a = {"-s", "KILL", std::to_string(seconds), program};
    a.insert(a.end(), args.begin(), args.end());
    run_result r = run("/usr/bin/timeout", a, cwd);
    if (r.status == 137 || r.status == 124) r.status = -1;
    return r;
}

run_result tool_with_timeout(int seconds, const std::vector<std::string>& args, const std::string& cwd) {
    return run_with_timeout(tool_path(), seconds, args, cwd);
}

int call_with_timeout(int seconds, const std::function<int()>& f) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        close(fds[0]);
        alarm(static_cast<unsigned>(seconds));
        int rc = f();
        fflush(nullptr);
        _exit(write(fds[1], &rc, sizeof rc) == static_cast<ssize_t>(sizeof rc) ? 0 : 1);
    }
    close(fds[1]);
    int rc = 0;
    const bool got = read(fds[0], &rc, sizeof rc) == static_cast<ssize_t>(sizeof rc);
    close(fds[0]);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    return got && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0 ? rc : INT_MIN;
}

std::string capture_stdout(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    f();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

bytes openssl_sign(const std::string& pem, const bytes& msg) {
    scratch s;
    write_file(s.path("msg"), msg);
    run_result r = sh("openssl dgst -sha256 -sign " + quote(pem) + " -out sig msg 2>&1", s.dir);
    if (r.status != 0) throw std::runtime_error("openssl dgst -sign failed: " + r.out);
    return read_file(s.path("sig"));
}

bool openssl_verifies(const std::string& pem, const bytes& msg, const bytes& sig) {
    scratch s;
    write_file(s.path("msg"), msg);
    write_file(s.path("sig"), sig);
    const bool is_private = read_text(pem).find("PRIVATE KEY") != std::string::npos;
    run_result v = sh(std::string("openssl dgst -sha256 ") + (is_private ? "-prverify " : "-verify ") + quote(pem) +
                          " -signature sig msg",
                      s.dir);
    return v.status == 0 && v.out == "Verified OK\n";
}

bool openssl_verifies_key_file(const std::string& key_file, const bytes& msg, const bytes& sig) {
    scratch s;
    public_pem(key_file, s.path("pub.pem"));
    return openssl_verifies(s.path("pub.pem"), msg, sig);
}

bool openssl_verifies_boot_key(const bytes& boot_key, const bytes& msg, const bytes& sig) {
    scratch s;
    python_on_key(PY_BOOT_KEY_NUMBERS, PY_PUBLIC_PEM, {hex(boot_key), s.path("boot.pem")});
    return openssl_verifies(s.path("boot.pem"), msg, sig);
}

namespace {

bytes openssl_pkeyutl(const std::string& args, const bytes& in) {
    scratch s;
    write_file(s.path("in"), in);
    run_result r = sh("openssl pkeyutl " + args + " -pkeyopt rsa_padding_mode:none -in in -out out 2>&1", s.dir);
    if (r.status != 0) throw std::runtime_error("openssl pkeyutl failed: " + r.out);
    return read_file(s.path("out"));
}

}  // namespace

// Without padding, decryption is the bare private transform and encryption
// the bare public one (-sign takes no input longer than a digest).
bytes openssl_raw_private(const std::string& private_pem, const bytes& in) {
    return openssl_pkeyutl("-decrypt -inkey " + quote(private_pem), in);
}

bytes openssl_raw_public(const std::string& public_pem, const bytes& in) {
    return openssl_pkeyutl("-encrypt -pubin -inkey " + quote(public_pem), in);
}

bytes openssl_aes_cbc(const bytes& key, const bytes& iv, const bytes& data, bool encrypt) {
    scratch s;
    write_file(s.path("in"), data);
    const std::string iv_hex = iv.empty() ? std::string(32, '0') : hex(iv);
    run_result r = sh(std::string("openssl enc -aes-256-cbc -nopad ") + (encrypt ? "-e" : "-d") + " -K " + hex(key) +
                          " -iv " + iv_hex + " -in in -out out 2>&1",
                      s.dir);
    if (r.status != 0) throw std::runtime_error("openssl enc failed: " + r.out);
    return read_file(s.path("out"));
}

}  // namespace qt
