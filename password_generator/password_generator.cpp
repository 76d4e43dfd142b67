// password_generator: turns a device password file and a salt file into the
// 32-byte password pattern file.
#include "password_chain.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char BANNER[] = "TOLVANE-PASSWORD-GENERATOR : Ver-0.01 ";
const char CONF_NAME[] = "password_generator.conf";
// Counts the whole output path, directories included, not just its last component.
constexpr size_t NAME_MAX_LEN = 255;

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

// Needs exactly 2 * n digits in either case: "0aFF" with n = 2 gives 0x0A, 0xFF. A bad digit
// further on returns false with the earlier bytes of out already overwritten.
bool parse_hex(const std::string& text, uint8_t* out, size_t n) {
    if (text.size() != 2 * n) return false;
    for (size_t i = 0; i < n; ++i) {
        char pair[3] = {text[2 * i], text[2 * i + 1], 0};
        // Both characters are checked first because strtoul alone would also take a leading space
        // or sign, such as "+5".
        if (!isxdigit(static_cast<unsigned char>(pair[0])) || !isxdigit(static_cast<unsigned char>(pair[1])))
            return false;
        out[i] = static_cast<uint8_t>(strtoul(pair, nullptr, 16));
    }
    return true;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    // Blank input leaves here; substr with b at npos would throw.
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The settings file beside the program itself.
std::string conf_path() {
    char exe[PATH_MAX];
    // readlink adds no terminator, so one byte is kept back for it.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    // Without a readable link the name is taken relative to the working directory.
    if (n <= 0) return CONF_NAME;
    exe[n] = '\0';
    std::string dir(exe);
    size_t slash = dir.rfind('/');
    // /opt/x/tool gives /opt/x; a program in the root directory gives an empty dir, and the slash
    // added below still makes a valid path.
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
    return dir + "/" + CONF_NAME;
}

// Reads "demo_password = <32 hex>" and "demo_salt = <8 hex>"; other lines
// are comments or blank.
bool load_demo_settings(const std::string& path, uint8_t password[16], uint8_t salt[4]) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return false;
    bool have_password = false, have_salt = false, bad = false;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        std::string text = trim(line);
        if (text.empty() || text[0] == '#') continue;
        size_t eq = text.find('=');
        if (eq == std::string::npos) {
            bad = true;
            break;
        }
        std::string key = trim(text.substr(0, eq));
        std::string value = trim(text.substr(eq + 1));
        // A known key with a malformed value fails this test and the next and ends in the else
        // branch, so it rejects the file just as an unknown key does. A repeated key overwrites
        // the earlier value.
        if (key == "demo_password" && parse_hex(value, password, 16))
            have_password = true;
        else if (key == "demo_salt" && parse_hex(value, salt, 4))
            have_salt = true;
        else {
            bad = true;
            break;
        }
    }
    // fgets returns null at end of file and on error alike; the stream has to be asked before it
    // is closed.
    bool read_error = ferror(f) != 0;
    fclose(f);
    return have_password && have_salt && !bad && !read_error;
}

// A null path, from an option that was not given, fails like a missing file, so run has one code
// for both.
bool file_size(const char* path, long long& size) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return false;
    size = static_cast<long long>(st.st_size);
    return true;
}

// A short file fails, a longer one passes with its first n bytes; run compares the sizes
// beforehand.
bool read_exact(const char* path, uint8_t* out, size_t n) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    bool ok = fread(out, 1, n, f) == n;
    fclose(f);
    return ok;
}

// Device and inode identify the file, so links and different spellings of a path match. A name
// that does not exist yet matches nothing.
bool same_file(const char* a, const char* b) {
    struct stat sa, sb;
    return a && b && stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int write_pattern(const std::string& name, const uint8_t* pattern, const char* password_path,
                  const char* salt_path) {
    if (name.size() > NAME_MAX_LEN) {
        printf("qev log: error! file name too long: %s\n", name.c_str());
        return CREATE_FAIL;
    }
    // Must come before fopen, which would truncate the input file.
    if (same_file(name.c_str(), password_path) || same_file(name.c_str(), salt_path)) return CREATE_FAIL;
    FILE* f = fopen(name.c_str(), "wb");
    if (!f) return CREATE_FAIL;
    bool ok = fwrite(pattern, 1, QEV_PASSWORD_PATTERN_SIZE, f) == QEV_PASSWORD_PATTERN_SIZE;
    // The call stands left of && so that it runs even after a failed write; fclose below relies on
    // the same order to release the stream.
    ok = fflush(f) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    if (!ok) {
        unlink(name.c_str());
        return CREATE_FAIL;
    }
    return 0;
}

int run(int argc, char** argv, std::string& output_name) {
    const char* values[3] = {};
    option longopts[4];
    for (int i = 0; i < 3; ++i) longopts[i] = option{OPTIONS[i].name, required_argument, nullptr, 'a' + i};
    longopts[3] = option{nullptr, 0, nullptr, 0};
    for (;;) {
        int index = -1;
        int c = getopt_long(argc, argv, "", longopts, &index);
        if (c == -1) break;
        if (c == '?' || c == ':') continue;
        if (index >= 0 && index < 3) values[index] = optarg;
    }
    const char* password_path = values[0];
    const char* salt_path = values[1];
    const char* mode = values[2];

    bool debug = mode && strcmp(mode, "debug") == 0;
    bool demo = mode && strcmp(mode, "demo") == 0;

    uint8_t password[QEV_PASSWORD_MAX] = {};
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
        // Password checks precede salt checks, so with both wrong the password's code is returned.
        if (!file_size(password_path, size)) return NO_PASSWORD;
        if (size < static_cast<long long>(QEV_PASSWORD_MIN) || size > static_cast<long long>(QEV_PASSWORD_MAX))
            return PASSWORD_SIZE;
        password_len = static_cast<size_t>(size);
        long long salt_size = 0;
        if (!file_size(salt_path, salt_size)) return NO_SALT;
        if (salt_size != static_cast<long long>(QEV_SALT_SIZE)) return SALT_SIZE;
        if (!read_exact(password_path, password, password_len) || !read_exact(salt_path, salt, QEV_SALT_SIZE))
            return OPEN_FAIL;
    }

    uint8_t pattern[QEV_PASSWORD_PATTERN_SIZE];
    qev_password_pattern(password, password_len, salt, pattern);
    memset(password, 0, sizeof password);

    if (debug) {
        printf("qev log : EFUSE pattern dump...\n");
        qev_u8_printf(pattern, sizeof pattern);
    }

    // Four bytes at two digits each plus the terminator.
    char salt_text[9];
    snprintf(salt_text, sizeof salt_text, "%02x%02x%02x%02x", salt[0], salt[1], salt[2], salt[3]);
    // dev.bin with salt 12 34 AB CD becomes dev.bin_S1234abcd.bin, next to the password file.
    output_name = std::string(password_path ? password_path : "demo") + "_S" + salt_text + ".bin";
    // Demo mode reads neither path, so null turns the same-file check off for them.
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
