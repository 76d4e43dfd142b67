// password_generator: turns a device password file and a salt file into the
// 32-byte password pattern file.
#include "file_util.h"
#include "password_chain.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <mbedtls/platform_util.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char BANNER[] = "TOLVANE-PASSWORD-GENERATOR : Ver-0.01 ";
const char CONF_NAME[] = "password_generator.conf";

// These double as exit statuses: main returns what run returns, and each value fits in the 8 bits
// a parent process sees.
enum : int {
    NO_PASSWORD = 110,
    PASSWORD_SIZE = 115,
    NO_SALT = 121,
    SALT_SIZE = 125,
    OPEN_FAIL = 129,
    CREATE_FAIL = 186,
};

struct option_entry {
    const char* name;
};
// Position matters: run stores each value under its index here and reads 0 as password, 1 as salt
// and 2 as the mode.
const option_entry OPTIONS[3] = {{"password"}, {"salt"}, {"option"}};

// This program's hex dump ends with one more line break than the tool's.
void qev_u8_printf(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) printf("%02X%c", p[i], (i + 1) % 16 == 0 ? '\n' : ' ');
    printf("\n");
}

void usage(const char* prog) {
    printf("\n\t%s\n\nusage:\n\t%s --password password.bin(4-16bytes) --salt salt.bin(4bytes)\n\n", BANNER, prog);
}

bool parse_hex(const char* text, size_t len, uint8_t* out, size_t n) {
    if (len != 2 * n) return false;
    for (size_t i = 0; i < n; ++i) {
        char pair[3] = {text[2 * i], text[2 * i + 1], 0};
        if (!isxdigit(static_cast<unsigned char>(pair[0])) || !isxdigit(static_cast<unsigned char>(pair[1])))
            return false;
        out[i] = static_cast<uint8_t>(strtoul(pair, nullptr, 16));
    }
    return true;
}

// The part of p[0..n) without blanks, tabs and line ends at either end.
void trim(const char*& p, size_t& n) {
    while (n > 0 && strchr(" \t\r\n", *p)) ++p, --n;
    while (n > 0 && strchr(" \t\r\n", p[n - 1])) --n;
}

bool is_word(const char* p, size_t n, const char* word) { return n == strlen(word) && memcmp(p, word, n) == 0; }

// The settings file beside the program itself (never one in the current
// folder: without the program's folder there is no settings file).
std::string conf_path() {
    std::string dir;
    return qev_program_folder(dir) ? dir + "/" + CONF_NAME : std::string();
}

// Reads "demo_password = <32 hex>" and "demo_salt = <8 hex>"; other lines
// are comments or blank. The lines are taken apart in place and the stream
// reads unbuffered, so no copy of the password is left behind.
bool load_demo_settings(const std::string& path, uint8_t password[16], uint8_t salt[4]) {
    qev_stream f = qev_open(path.c_str(), "r");
    if (!f || setvbuf(f.f, nullptr, _IONBF, 0) != 0) return false;
    bool have_password = false, have_salt = false, bad = false;
    char line[512];
    while (!bad && fgets(line, sizeof line, f.f)) {
        const char* text = line;
        size_t n = strlen(line);
        trim(text, n);
        if (n == 0 || text[0] == '#') continue;
        const char* eq = static_cast<const char*>(memchr(text, '=', n));
        if (!eq) {
            bad = true;
            break;
        }
        const char* key = text;
        size_t key_len = static_cast<size_t>(eq - text);
        const char* value = eq + 1;
        size_t value_len = n - key_len - 1;
        trim(key, key_len);
        trim(value, value_len);
        if (is_word(key, key_len, "demo_password") && parse_hex(value, value_len, password, 16))
            have_password = true;
        else if (is_word(key, key_len, "demo_salt") && parse_hex(value, value_len, salt, 4))
            have_salt = true;
        else
            bad = true;
    }
    bool read_error = ferror(f.f) != 0;
    mbedtls_platform_zeroize(line, sizeof line);
    return have_password && have_salt && !bad && !read_error;
}

// What the name refers to: absent, a regular file of `size` bytes, or
// something else (a FIFO or device is never read).
enum class input_kind { missing, regular, other };
input_kind input_of(const char* path, long long& size) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return input_kind::missing;
    size = static_cast<long long>(st.st_size);
    return S_ISREG(st.st_mode) ? input_kind::regular : input_kind::other;
}

// Exactly n bytes of a regular file, read without a stream buffer so that
// the password stands only in the caller's buffer.
bool read_exact(const char* path, uint8_t* out, size_t n) {
    qev_stream f = qev_open(path, "rb");
    if (!f || setvbuf(f.f, nullptr, _IONBF, 0) != 0) return false;
    size_t got = 0;
    return qev_read_some(f.f, out, n, &got) && got == n;
}

// The pattern file appears only whole: written under a temporary beside its
// name and renamed over it at the end; a symlink at the name is replaced.
int write_pattern(const std::string& name, const uint8_t* pattern, const char* password_path,
                  const char* salt_path) {
    if (!qev_name_ok(name.c_str())) return CREATE_FAIL;
    if (qev_same_file(name.c_str(), password_path) || qev_same_file(name.c_str(), salt_path)) return CREATE_FAIL;
    char buffer[64];
    int result = CREATE_FAIL;
    {
        qev_output out;
        if (qev_output_create(out, name.c_str(), false) && setvbuf(out.s.f, buffer, _IOFBF, sizeof buffer) == 0 &&
            qev_write(out.s.f, pattern, QEV_PASSWORD_PATTERN_SIZE) && qev_output_commit(out))
            result = 0;
    }
    mbedtls_platform_zeroize(buffer, sizeof buffer);
    return result;
}

// Bytes that are wiped when they go.
template <size_t N>
struct wiped {
    uint8_t b[N] = {};
    wiped() = default;
    wiped(const wiped&) = delete;
    wiped& operator=(const wiped&) = delete;
    ~wiped() { wipe(); }
    void wipe() { mbedtls_platform_zeroize(b, N); }
};

int run(int argc, char** argv, std::string& output_name) {
    const char* values[3] = {};
    option longopts[4];
    for (int i = 0; i < 3; ++i) longopts[i] = option{OPTIONS[i].name, required_argument, nullptr, 'a' + i};
    longopts[3] = option{nullptr, 0, nullptr, 0};
    // An option outside the table, or one without its value, fails the run
    // after the parser's complaint, as a missing password file does.
    bool clean = true;
    for (;;) {
        int index = -1;
        int c = getopt_long(argc, argv, "", longopts, &index);
        if (c == -1) break;
        if (c == '?' || c == ':') {
            clean = false;
            continue;
        }
        if (index >= 0 && index < 3) values[index] = optarg;
    }
    if (!clean) return NO_PASSWORD;
    const char* password_path = values[0];
    const char* salt_path = values[1];
    const char* mode = values[2];

    bool debug = mode && strcmp(mode, "debug") == 0;
    bool demo = mode && strcmp(mode, "demo") == 0;

    // The password and its pattern are wiped on every way out.
    wiped<QEV_PASSWORD_MAX> password_buffer;
    uint8_t* password = password_buffer.b;
    size_t password_len = 0;
    uint8_t salt[QEV_SALT_SIZE] = {};

    if (demo) {
        debug = true;
        std::string path = conf_path();
        if (!load_demo_settings(path, password, salt)) {
            printf("qev log : demo settings not found: %s\n", path.c_str());
            return OPEN_FAIL;
        }
        password_len = QEV_PASSWORD_MAX;
    } else {
        if (debug) {
            printf("qev log : dump input...\n");
            for (int i = 0; i < 3; ++i)
                if (values[i]) printf("\t%s\t : %s\n", OPTIONS[i].name, values[i]);
        }
        long long size = 0;
        input_kind password_kind = input_of(password_path, size);
        if (password_kind == input_kind::missing) return NO_PASSWORD;
        if (password_kind == input_kind::other) return OPEN_FAIL;
        if (size < static_cast<long long>(QEV_PASSWORD_MIN) || size > static_cast<long long>(QEV_PASSWORD_MAX))
            return PASSWORD_SIZE;
        password_len = static_cast<size_t>(size);
        long long salt_size = 0;
        input_kind salt_kind = input_of(salt_path, salt_size);
        if (salt_kind == input_kind::missing) return NO_SALT;
        if (salt_kind == input_kind::other) return OPEN_FAIL;
        if (salt_size != static_cast<long long>(QEV_SALT_SIZE)) return SALT_SIZE;
        if (!read_exact(password_path, password, password_len) || !read_exact(salt_path, salt, QEV_SALT_SIZE))
            return OPEN_FAIL;
    }

    wiped<QEV_PASSWORD_PATTERN_SIZE> pattern_buffer;
    uint8_t* pattern = pattern_buffer.b;
    qev_password_pattern(password, password_len, salt, pattern);
    password_buffer.wipe();

    if (debug) {
        printf("qev log : EFUSE pattern dump...\n");
        qev_u8_printf(pattern, QEV_PASSWORD_PATTERN_SIZE);
    }

    char salt_text[9];
    snprintf(salt_text, sizeof salt_text, "%02x%02x%02x%02x", salt[0], salt[1], salt[2], salt[3]);
    output_name = std::string(password_path ? password_path : "demo") + "_S" + salt_text + ".bin";
    return write_pattern(output_name, pattern, demo ? nullptr : password_path, demo ? nullptr : salt_path);
}

}  // namespace

int main(int argc, char** argv) {
    // Behaviour does not depend on the environment.
    unsetenv("POSIXLY_CORRECT");
    const char* prog = (argc > 0 && argv[0]) ? argv[0] : "password_generator";
    std::string output_name;
    int result = run(argc, argv, output_name);
    if (result != 0)
        usage(prog);
    else
        printf("qev log : Tolvane Kelpa SoC password pattern generated OK!\n\t  --> %s\n\n\n", output_name.c_str());
    return result;
}
