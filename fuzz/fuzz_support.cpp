#include "fuzz_support.h"

#include "bytes.h"
#include "commands.h"
#include "driver.h"
#include "efuse_key.h"
#include "key_data.h"
#include "rsa_key.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qf {

namespace {

std::string g_dir;
pid_t g_owner = 0;

void remove_scratch() {
    // Only the process that made the folder removes it (libFuzzer's forks
    // and jobs each make their own).
    if (g_owner != getpid() || g_dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
}

void make_folder(const std::string& p) {
    if (mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot make " + p);
}

void empty_folder(const std::string& p) {
    DIR* d = opendir(p.c_str());
    if (!d) fail("cannot list " + p);
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    for (const std::string& n : names) {
        std::error_code ec;
        std::filesystem::remove_all(p + "/" + n, ec);
    }
}

// The fixture folder: QEV_FUZZ_FIXTURES when set (shared by the processes
// of one fuzzing run and by the seeds made from it), else one of the process.
const std::string& fixture_dir() {
    static std::string d;
    if (d.empty()) {
        const char* env = getenv("QEV_FUZZ_FIXTURES");
        d = env && *env ? std::string(env) : path("fx");
        make_folder(d);
    }
    return d;
}

std::string fixture(const std::string& name) { return fixture_dir() + "/" + name; }

// True when the set was made already (by an earlier process on the folder).
bool made_before(const char* set) { return access(fixture(std::string(".") + set + ".made").c_str(), F_OK) == 0; }
void mark_made(const char* set) { write_file(fixture(std::string(".") + set + ".made"), nullptr, 0); }

void must(const std::vector<std::string>& args) {
    const int rc = command(args);
    if (rc != 0) {
        std::string line;
        for (const std::string& a : args) line += " " + a;
        fail("fixture command failed [" + std::to_string(rc) + "]:" + line);
    }
}

void make_key(const std::string& base) {
    must({"--rsagen", "--keylen", "1024", "--exp", "0x10001", "--ned", fixture(base + ".ned"), "--nex",
          fixture(base + ".nex"), "--nxd", fixture(base + ".nxd"), "--txt", fixture(base + ".txt"), "--aes",
          fixture(base + ".aes")});
}

// Sample code: text that compresses, behind bytes that do not.
bytes sample_code(const char* tag, size_t lines, size_t noise, uint32_t seed) {
    bytes b(noise);
    uint32_t x = seed;
    for (uint8_t& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<uint8_t>(x >> 16);
    }
    char line[64];
    for (size_t i = 0; i < lines; ++i) {
        const int n = snprintf(line, sizeof line, "%s sample instruction %05zu\n", tag, i % 700);
        b.insert(b.end(), line, line + n);
    }
    return b;
}

}  // namespace

const harness* find_harness(const char* name) {
    for (size_t i = 0; i < HARNESS_COUNT; ++i)
        if (strcmp(HARNESSES[i].name, name) == 0) return &HARNESSES[i];
    return nullptr;
}

void fail(const std::string& what) {
    fprintf(stderr, "qev fuzz: %s\n", what.c_str());
    fflush(stderr);
    abort();
}

void init() {
    if (!g_dir.empty()) return;
    srand(1);
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qev-fuzz.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) fail("cannot make a scratch folder");
    g_dir = buf.data();
    g_owner = getpid();
    atexit(remove_scratch);
    make_folder(path("fx"));
    make_folder(path("run"));
}

const std::string& dir() {
    init();
    return g_dir;
}

std::string path(const std::string& name) { return dir() + "/" + name; }

std::string run_path(const std::string& name) { return path("run/" + name); }

std::string start_run(const std::string& name, const uint8_t* data, size_t size) {
    empty_folder(path("run"));
    g_nRZ_RSA_keyFormat = 0;
    const std::string p = run_path(name);
    write_file(p, data, size);
    return p;
}

void expect_only(const std::vector<std::string>& names) {
    DIR* d = opendir(path("run").c_str());
    if (!d) fail("cannot list the run folder");
    std::string extra;
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        bool known = false;
        for (const std::string& k : names) known = known || k == n;
        if (!known) extra += " " + n;
    }
    closedir(d);
    if (!extra.empty()) fail("the run left files behind:" + extra);
}

int command(const std::vector<std::string>& args) {
    if (args.empty()) fail("no command");
    std::vector<std::string> copy;
    copy.push_back("qev_encrypt_pmb");
    copy.insert(copy.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string name = args[0].substr(2);
    for (size_t i = 0; i < QEV_COMMAND_COUNT; ++i) {
        if (name == g_qev_commands[i].name) {
            // Every handler parses its options from the third argument on.
            optind = 2;
            return g_qev_commands[i].handler(static_cast<int>(argv.size()) - 1, argv.data());
        }
    }
    fail("no such command: " + args[0]);
}

bytes read_file(const std::string& p) {
    FILE* f = fopen(p.c_str(), "rb");
    if (!f) fail("cannot read " + p);
    bytes b;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
}

void write_file(const std::string& p, const uint8_t* data, size_t size) {
    FILE* f = fopen(p.c_str(), "wb");
    if (!f || (size > 0 && fwrite(data, 1, size, f) != size) || fclose(f) != 0) fail("cannot write " + p);
}

const fixtures& keys() {
    static fixtures fx;
    static bool made = false;
    if (made) return fx;
    init();
    fx.root_ned = fixture("root.ned");
    fx.root_nex = fixture("root.nex");
    fx.root_nxd = fixture("root.nxd");
    fx.root_txt = fixture("root.txt");
    fx.root_pem = fixture("root.ned.pem");
    fx.root_aes = fixture("root.aes");
    fx.user_ned = fixture("user.ned");
    fx.user_nex = fixture("user.nex");
    fx.user_nxd = fixture("user.nxd");
    fx.user_txt = fixture("user.txt");
    fx.user_pem = fixture("user.ned.pem");
    fx.user_aes = fixture("user.aes");
    fx.keymax = fixture("fx.keymax");
    fx.package = fixture("fx.pkg");
    fx.android = fixture("android.img");
    if (!made_before("keys")) {
        for (const char* base : {"root", "user"}) make_key(base);
        must({"--keysig3", "--rkey1", fx.root_nex, "--ukey1", fx.user_nex, "--skey", fx.root_ned, "--output",
              fx.keymax});
        must({"--keybnd3", "--ukey", fx.user_ned, "--rootkeymax", fx.keymax, "--aeskey", fx.root_aes, "--output",
              fx.package});

        // An Android boot image: header page, kernel and ramdisk, page 2048.
        const bytes kernel = sample_code("kernel", 200, 3000, 7), ramdisk = sample_code("ramdisk", 100, 1000, 8);
        bytes img(2048);
        memcpy(img.data(), "ANDROID!", 8);
        qev_put_u32(img.data() + 8, static_cast<uint32_t>(kernel.size()));
        qev_put_u32(img.data() + 16, static_cast<uint32_t>(ramdisk.size()));
        qev_put_u32(img.data() + 36, 2048);
        for (const bytes* part : {&kernel, &ramdisk}) {
            img.insert(img.end(), part->begin(), part->end());
            img.resize((img.size() + 2047) / 2048 * 2048);
        }
        write_file(fx.android, img);
        mark_made("keys");
    }
    made = true;
    return fx;
}

const images& stages() {
    static images im;
    static bool made = false;
    if (made) return im;
    const fixtures& fx = keys();
    static const char* const TYPES[4] = {"bl30", "bl31", "bl32", "bl33"};
    im.bl2 = fixture("bl2.bin");
    im.bl2_signed = fixture("bl2.signed.pkg");
    im.bl2_unsigned = fixture("bl2.unsigned.pkg");
    for (int i = 0; i < 4; ++i) {
        im.stage_plain[i] = fixture(std::string("stage_") + TYPES[i] + ".bin");
        im.stage_signed[i] = fixture(std::string(TYPES[i]) + ".sig");
        im.stage_unsigned[i] = fixture(std::string(TYPES[i]) + ".unsigned");
    }
    im.stage_enc = fixture("bl31.enc");
    im.boot_unsigned = fixture("boot.unsigned.img");
    im.boot_signed = fixture("boot.signed.img");
    if (made_before("stages")) {
        made = true;
        return im;
    }

    write_file(im.bl2, sample_code("bl2", 300, 4000, 3));
    must({"--bl2sig3", "--input", im.bl2, "--qevuserkey", fx.package, "--output", im.bl2_signed});
    must({"--bl2sig3", "--input", im.bl2, "--output", im.bl2_unsigned});
    for (int i = 0; i < 4; ++i) {
        bytes code = sample_code(TYPES[i], 100 + 50 * static_cast<size_t>(i), 1500, 11 + static_cast<uint32_t>(i));
        if (i == 1) {
            // A Bl3xExtHeader (magic, then the load values) in front.
            bytes ext(512);
            qev_put_u32(ext.data(), 0x12348765);
            qev_put_u64(ext.data() + 8, 0x10100000);
            qev_put_u64(ext.data() + 16, 0x10000000);
            qev_put_u64(ext.data() + 24, 0x200000);
            qev_put_u64(ext.data() + 32, 0x10100000);
            qev_put_u64(ext.data() + 40, 0x100000);
            code.insert(code.begin(), ext.begin(), ext.end());
        }
        write_file(im.stage_plain[i], code);
        // The BL33 with an LZ4 body (bl3sig compresses).
        std::vector<std::string> args = {i == 3 ? "--bl3sig" : "--bl3sig3", "--input", im.stage_plain[i],
                                         "--qevuserkey", fx.package, "--type", TYPES[i], "--output",
                                         im.stage_signed[i]};
        if (i == 3) args.insert(args.end(), {"--compress", "lz4"});
        must(args);
        must({"--bl3sig3", "--input", im.stage_plain[i], "--output", im.stage_unsigned[i]});
    }
    must({"--bl3enc", "--input", im.stage_plain[1], "--output", im.stage_enc});
    must({"--bootmk3", "--bl2", im.bl2_unsigned, "--bl30", im.stage_unsigned[0], "--bl31", im.stage_unsigned[1],
          "--bl33", im.stage_unsigned[3], "--bl2usb", im.bl2, "--output", im.boot_unsigned});
    must({"--bootsig3", "--input", im.boot_unsigned, "--qevuserkey", fx.package, "--output", im.boot_signed});
    mark_made("stages");
    made = true;
    return im;
}

const patterns& efuse() {
    static patterns p;
    static bool made = false;
    if (made) return p;
    const fixtures& fx = keys();
    p.encrypted = fixture("fx.efuse");
    p.unhashed = fixture("fx.unhashed.efuse");
    if (!made_before("efuse")) {
        must({"--efsgen", "--qevuserkey", fx.package, "--output", p.encrypted, "--debug", "enable"});
        // The same pattern without a root-key hash: a device that boots
        // unsigned images.
        bytes plain = read_file(p.encrypted + ".debug");
        memset(plain.data() + 0x20, 0, 32);
        write_file(p.unhashed + ".debug", plain);
        uint8_t enc[QEV_EFUSE_ENCRYPTED_SIZE];
        const int rc = qev_efuse_encrypt_pattern(plain.data(), plain.size(), p.unhashed.c_str(), enc);
        if (rc != 0) fail("the unhashed pattern cannot be encrypted [" + std::to_string(rc) + "]");
        write_file(p.unhashed, enc, sizeof enc);
        mark_made("efuse");
    }
    p.plain = read_file(p.encrypted + ".debug");
    const bytes pkg = read_file(fx.package);
    p.aes_key.assign(pkg.end() - 32, pkg.end());
    made = true;
    return p;
}

namespace {

void load_key(qev_rsa_context& ctx, const std::string& file) {
    rsa_init(&ctx, 0, 0);
    if (qev_vq_load_rsa_key_file(&ctx, file.c_str()) != 0) fail("cannot load " + file);
}

}  // namespace

qev_rsa_context& user_key() {
    static qev_rsa_context ctx;
    static bool loaded = false;
    if (!loaded) load_key(ctx, keys().user_ned);
    loaded = true;
    return ctx;
}

qev_rsa_context& efuse_key() {
    static qev_rsa_context ctx;
    static bool loaded = false;
    if (!loaded) {
        rsa_init(&ctx, 0, 0);
        if (qev_vq_load_key_internal(&ctx) != 0)
            fail("no eFuse-file key: qev_encrypt_pmb.conf beside the program must name one");
    }
    loaded = true;
    return ctx;
}

void private_transform(qev_rsa_context& ctx, uint8_t* block, size_t n) {
    const size_t L = ctx.rsa.len;
    if (L == 0) return;
    for (size_t at = 0; at + L <= n; at += L) rsa_private(&ctx, block + at, block + at);
}

bytes boot_key(const std::string& key_file) {
    uint8_t buffer[QEV_KEY_DATA_MAX] = {};
    uint8_t entry[QEV_KEY_ENTRY_SIZE];
    qev_key_entry_preset(entry);
    if (qev_create_key_from_file_x(0, key_file.c_str(), buffer, entry, 0) <= 0) fail("no key data of " + key_file);
    return bytes(buffer + QEV_KEY_DATA_V3_VALUES_AT, buffer + QEV_KEY_DATA_V3_VALUES_AT + QEV_BOOT_RSA_KEY_SIZE);
}

}  // namespace qf
