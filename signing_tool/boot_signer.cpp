#include "boot_signer.h"

#include "bl2_signer.h"
#include "boot_image.h"
#include "bytes.h"
#include "cli.h"
#include "commands.h"
#include "file_ops.h"
#include "file_util.h"
#include "key_package.h"
#include "lz4_block.h"
#include "stage_encryption.h"
#include "stage_signer.h"
#include "upgrade_signature.h"

#include <lz4.h>
#include <sys/stat.h>
#include <unistd.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

// The run number of the temporary names: 16 bits, so at most five digits.
constexpr int RUN_NUMBER_MASK = 0xFFFF;
constexpr int RUN_NUMBER_WIDEST = 0xFFFF;
constexpr int ATTEMPTS = 100;

struct stage_kind {
    const char* name;
    size_t slot;    // packer slot; 0: signed but not packed (BL301)
    size_t record;  // FipImageRecord whose LoadInfo its ext header takes; 0: none
};
constexpr stage_kind KINDS[] = {
    {"bl30", 1, 0}, {"bl301", 0, 0}, {"bl31", 2, 1}, {"bl32", 3, 2}, {"bl33", 4, 0},
};
constexpr size_t NO_KIND = sizeof KINDS / sizeof KINDS[0];

// The stage an identifier names, by its first 32-bit word; NO_KIND for none.
size_t kind_of(const uint8_t* id) {
    const uint32_t word = qev_get_u32(id);
    for (size_t k = 0; k < NO_KIND; ++k)
        if (qev_get_u32(qev_stage_identifier(KINDS[k].name)) == word) return k;
    return NO_KIND;
}

void release(qev_temp_file& t) {
    t.s = qev_stream{};
    if (!t.path.empty()) unlink(t.path.c_str());
    t.path.clear();
}

// Temporary names that belong together: a base name with a number and the
// names derived from it by suffixes ("%s.sig", then "%s.enc" of that). All
// are created exclusively by this run (the first open for writing, the
// others empty, for the stage operations to write under), so the run
// removes only its own files; a name that is taken, or that is one of the
// run's outputs, gives the whole group a fresh number.
struct temp_group {
    static constexpr size_t MAX = 3;
    qev_temp_file t[MAX];
    size_t n = 0;
    const char* name(size_t i) const { return t[i].path.c_str(); }
    FILE* stream() const { return t[0].s.f; }
    void clear() {
        for (size_t i = 0; i < n; ++i) release(t[i]);
        n = 0;
    }
};

// base(number) gives the base name; suffixes are appended in turn.
template <typename F>
bool reserve(temp_group& g, F base, int number, std::initializer_list<const char*> suffixes, const std::string* outputs,
             size_t n_outputs) {
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt, number = rand() & RUN_NUMBER_MASK) {
        g.clear();
        std::string names[temp_group::MAX];
        size_t count = 0;
        names[count++] = base(number);
        for (const char* s : suffixes) {
            names[count] = names[count - 1] + s;
            ++count;
        }
        bool clash = false;
        for (size_t i = 0; i < count && !clash; ++i)
            for (size_t o = 0; o < n_outputs && !clash; ++o)
                clash = qev_same_output(names[i].c_str(), outputs[o].c_str());
        if (clash) continue;
        for (size_t i = 0; i < count && !clash; ++i) {
            if (!qev_temp_create(g.t[i], "%s", names[i].c_str(), false)) {
                struct stat st;
                if (lstat(names[i].c_str(), &st) != 0) {
                    g.clear();
                    return false;
                }
                clash = true;
            }
            g.n = i + 1;
        }
        if (clash) continue;
        // Only the first is written here.
        for (size_t i = 1; i < count; ++i)
            if (!qev_close(g.t[i].s)) {
                g.clear();
                return false;
            }
        return true;
    }
    g.clear();
    return false;
}

// Bl3xExtHeader of a LoadInfo (u64 A, B, C, u32 D, E): 0x12348765, 0, then
// A, B, D, C and E as 64-bit fields.
void build_ext_header(uint8_t* ext, const uint8_t* info) {
    memset(ext, 0, QEV_BL3X_EXT_HEADER_SIZE);
    qev_put_u32(ext, QEV_BL3X_EXT_MAGIC);
    qev_put_u64(ext + 8, qev_get_u64(info));
    qev_put_u64(ext + 16, qev_get_u64(info + 8));
    qev_put_u64(ext + 24, qev_get_u32(info + 24));
    qev_put_u64(ext + 32, qev_get_u64(info + 16));
    qev_put_u64(ext + 40, qev_get_u32(info + 28));
}

bool read_at(FILE* f, int64_t at, uint8_t* p, size_t n) {
    size_t got = 0;
    return fseeko(f, at, SEEK_SET) == 0 && qev_read_some(f, p, n, &got) && got == n;
}

// Every name the run derives, at its widest: the run number at five digits
// and the stage signer's own temporary behind the longest stage name.
bool names_fit(const char* input) {
    std::string n;
    return qev_make_name(n, "%s.bl2.%d.bin.sig.enc", input, RUN_NUMBER_WIDEST) &&
           qev_make_name(n, "%s.bl00.fip.hdr.%d.enc", input, RUN_NUMBER_WIDEST) &&
           qev_make_name(n, "%s.bl301.%d.bin.sig.%d.tp", input, RUN_NUMBER_WIDEST, INT_MAX) &&
           qev_make_name(n, "%s.usb.bl2.%d.sig.enc", input, RUN_NUMBER_WIDEST);
}

// Signs the group's BL2 (its first file) with the package into the second
// file and encrypts that into the third; `sign` is the BL2 signer with the
// codes of the part it signs.
int sign_and_encrypt_bl2(const temp_group& g, const char* package, int (*sign)(const char* const[QEV_BL2_SIGN_SLOTS])) {
    Bl2SignOptions options = {};
    options[QEV_B2S_INPUT] = g.name(0);
    options[QEV_B2S_PACKAGE] = package;
    options[QEV_B2S_OUTPUT] = g.name(1);
    const int rc = sign(options);
    if (rc != 0) return rc;
    Bl2EncryptRequest enc = {g.name(1), package, g.name(2)};
    return qev_bl2_enc_file(enc);
}

struct toc_stage {
    size_t kind = NO_KIND;
    uint64_t offset = 0;
    uint64_t size = 0;
};

// The unsigned image's USB BL2, decompressed: absent (skipped), or its
// bytes, or a failure code.
int read_usb_bl2(FILE* in, int64_t image_size, std::unique_ptr<uint8_t[]>& plain, uint32_t& plain_size, bool& present) {
    present = false;
    uint8_t record[QEV_USB_RECORD_SIZE];
    if (!read_at(in, 0, record, sizeof record)) return 0;
    const uint32_t at = qev_get_u32(record + QEV_USB_RECORD_OFFSET_AT);
    if (memcmp(record, QEV_USB_RECORD_MAGIC, 4) != 0 ||
        memcmp(record + QEV_USB_RECORD_MAGIC2_AT, QEV_USB_RECORD_MAGIC, 4) != 0 || at >= image_size)
        return 0;
    uint8_t header[QEV_LZ4_HEADER_SIZE];
    if (static_cast<int64_t>(at) + static_cast<int64_t>(QEV_LZ4_HEADER_SIZE) > image_size ||
        !read_at(in, at, header, sizeof header))
        return QEV_BOOTSIG_USB_HEADER;
    if (qev_get_u32(header + QEV_LZ4_MAGIC_AT) != QEV_LZ4_MAGIC ||
        qev_get_u32(header + QEV_LZ4_MAGIC2_AT) != QEV_LZ4_MAGIC ||
        qev_get_u16(header + QEV_LZ4_HEADER_SIZE_AT) != QEV_LZ4_HEADER_SIZE)
        return 0;
    const uint32_t u = qev_get_u32(header + QEV_LZ4_PLAIN_SIZE_AT);
    const uint32_t c = qev_get_u32(header + QEV_LZ4_BLOCK_SIZE_AT);
    // No packer wrote a larger one; the block must lie in the image whole.
    if (u > QEV_USB_BL2_MAX || c == 0 || c > static_cast<uint32_t>(LZ4_compressBound(static_cast<int>(u))) ||
        static_cast<int64_t>(at) + static_cast<int64_t>(QEV_LZ4_HEADER_SIZE) + c > image_size)
        return QEV_BOOTSIG_USB_BLOCK;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[c]());
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[u + 1024]());
    if (!block || !out) return 0;
    if (!read_at(in, static_cast<int64_t>(at) + static_cast<int64_t>(QEV_LZ4_HEADER_SIZE), block.get(), c))
        return QEV_BOOTSIG_USB_BLOCK;
    // Exactly the stated size, never a zero-filled rest.
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.get()), reinterpret_cast<char*>(out.get()),
                                      static_cast<int>(c), static_cast<int>(u));
    if (n < 0 || static_cast<uint32_t>(n) != u) return QEV_BOOTSIG_USB_BLOCK;
    plain = std::move(out);
    plain_size = u;
    present = true;
    return 0;
}

}  // namespace

int qev_boot_sig_file_v3(const char* const opt[QEV_BOOT_SIGN_SLOTS]) {
    const char* input = opt[QEV_BSO_INPUT];
    const char* package = opt[QEV_BSO_QEVUSERKEY];
    int rc = qev_key_blob_check(package);
    if (rc != 0) return rc;
    if (!input || !qev_name_ok(input)) return QEV_COPY_ARGS;

    // The outputs: the signed image and its forms, checked before anything.
    std::string outputs[1 + QEV_BOOT_FORMS];
    if (opt[QEV_BSO_OUTPUT]) {
        if (!qev_name_ok(opt[QEV_BSO_OUTPUT])) return QEV_BOOTMK_FILE_CREATE;
        outputs[0] = opt[QEV_BSO_OUTPUT];
    } else if (!qev_make_name(outputs[0], "%s.encrypt", input)) {
        return QEV_BOOTMK_FILE_CREATE;
    }
    rc = qev_boot_form_names(outputs[0].c_str(), outputs + 1);
    if (rc != 0) return rc;
    for (size_t slot :
         {QEV_BSO_INPUT, QEV_BSO_QEVUSERKEY, QEV_BSO_USERKEY, QEV_BSO_ROOTKEYMAX, QEV_BSO_AESKEY, QEV_BSO_EFUSE}) {
        if (qev_same_file(outputs[0].c_str(), opt[slot])) return QEV_BOOTMK_FILE_CREATE;
        for (size_t i = 0; i < QEV_BOOT_FORMS; ++i)
            if (qev_same_file(outputs[1 + i].c_str(), opt[slot])) return QEV_BOOT_FORM_CODES[i];
    }
    if (!names_fit(input)) return QEV_COPY_ARGS;
    const size_t n_outputs = sizeof outputs / sizeof outputs[0];

    const int run = rand() & RUN_NUMBER_MASK;
    qev_stream in = qev_open(input, "rb");
    if (!in) return QEV_COPY_ARGS;
    const int64_t size = qev_stream_size(in.f);
    if (size < 0) return QEV_COPY_ARGS;
    if (size < static_cast<int64_t>(QEV_BOOT_STAGES_AT)) return QEV_COPY_SHORT;
    // Only an unsigned image shows its table in clear.
    uint8_t toc_head[8];
    if (!read_at(in.f, QEV_FIP_BLOCK_AT + QEV_FIP_NAME_AT, toc_head, sizeof toc_head)) return QEV_COPY_ARGS;
    if (qev_get_u32(toc_head) != QEV_FIP_NAME || qev_get_u32(toc_head + 4) != QEV_FIP_SERIAL) {
        printf("qev log: error! %s is no unsigned boot image\n", input);
        return QEV_BOOTSIG_NOT_IMAGE;
    }

    // BL2: extracted, signed, encrypted.
    temp_group bl2;
    auto bl2_name = [&](int n) {
        std::string s;
        qev_make_name(s, "%s.bl2.%d.bin", input, n);
        return s;
    };
    if (!reserve(bl2, bl2_name, run, {".sig", ".enc"}, outputs, n_outputs)) return QEV_COPY_ARGS;
    if (fseeko(in.f, 0, SEEK_SET) != 0) return QEV_COPY_ARGS;
    rc = qev_file_copy(in.f, bl2.stream(), QEV_BOOT_BL2_SIZE);
    if (rc != 0) return rc;
    if (!qev_close(bl2.t[0].s)) return QEV_COPY_ARGS;
    rc = sign_and_encrypt_bl2(bl2, package, qev_bl2_sig_file_v3);
    if (rc != 0) return rc;

    // The FIP header block: copied out, duplicated, read back whole.
    temp_group fip;
    auto fip_name = [&](int n) {
        std::string s;
        qev_make_name(s, "%s.bl00.fip.hdr.%d", input, n);
        return s;
    };
    if (!reserve(fip, fip_name, run, {".enc"}, outputs, n_outputs)) return QEV_COPY_ARGS;
    // The copy is the ".enc" name; the header file is its duplicate.
    qev_stream copy = qev_open(fip.name(1), "wb");
    if (!copy || fseeko(in.f, static_cast<off_t>(QEV_FIP_BLOCK_AT), SEEK_SET) != 0) return QEV_COPY_ARGS;
    rc = qev_file_copy(in.f, copy.f, QEV_FIP_BLOCK_SIZE);
    if (rc != 0) return rc;
    if (!qev_close(copy) || !qev_close(fip.t[0].s)) return QEV_COPY_ARGS;
    rc = qev_file_duplicate(fip.name(1), fip.name(0), nullptr);
    if (rc != 0) return rc;
    (void)qev_file_boom(fip.name(0), QEV_FIP_BLOCK_SIZE, 0);
    std::unique_ptr<uint8_t[]> block(new uint8_t[QEV_FIP_BLOCK_SIZE]());
    {
        qev_stream hdr = qev_open(fip.name(0), "rb");
        if (!hdr || !read_at(hdr.f, 0, block.get(), QEV_FIP_BLOCK_SIZE)) return QEV_COPY_ARGS;
    }

    // The table of contents, checked whole before any stage is signed.
    toc_stage toc[QEV_FIP_STAGES];
    bool seen[NO_KIND] = {};
    for (size_t i = 0; i < QEV_FIP_STAGES; ++i) {
        const uint8_t* e = block.get() + QEV_FIP_TOC_AT + QEV_FIP_ENTRY_SIZE * i;
        toc_stage& t = toc[i];
        t.offset = qev_get_u64(e + QEV_FIP_ENTRY_OFFSET_AT);
        t.size = qev_get_u64(e + QEV_FIP_ENTRY_SIZE_AT);
        if (t.size == 0) continue;
        t.kind = kind_of(e);
        if (t.kind == NO_KIND) continue;
        if (seen[t.kind]) {
            printf("qev log: error! the table of %s names %s twice\n", input, KINDS[t.kind].name);
            return QEV_BOOTSIG_DUPLICATE;
        }
        seen[t.kind] = true;
        // Something behind the 656-byte header, and all of it in the image.
        if (t.size <= QEV_BL3X_HEADER_SIZE) return QEV_COPY_ARGS;
        const uint64_t room = static_cast<uint64_t>(size) - QEV_FIP_BLOCK_AT;
        if (t.offset > room || t.size > room - t.offset) return QEV_COPY_SHORT;
    }

    BootMakeOptions make = {};
    make[QEV_BM_BL2] = bl2.name(2);
    make[QEV_BM_USERKEY] = package;
    make[QEV_BM_OUTPUT] = outputs[0].c_str();

    temp_group stages[QEV_FIP_STAGES];
    for (size_t i = 0; i < QEV_FIP_STAGES; ++i) {
        const toc_stage& t = toc[i];
        if (t.kind == NO_KIND) continue;
        const stage_kind& k = KINDS[t.kind];
        temp_group& g = stages[i];
        auto stage_name = [&](int n) {
            std::string s;
            qev_make_name(s, "%s.%s.%d.bin", input, k.name, n);
            return s;
        };
        if (!reserve(g, stage_name, run, {".sig"}, outputs, n_outputs)) return QEV_BOOTSIG_STAGE_CREATE;
        // The stage is signed where it lies in the image, so the group's
        // first name stays reserved and empty. BL31 and BL32 carry their
        // LoadInfo on in an ext header in front of it.
        uint8_t ext[QEV_BL3X_EXT_HEADER_SIZE];
        if (k.record != 0)
            build_ext_header(ext,
                             block.get() + QEV_FIP_RECORDS_AT + QEV_FIP_RECORD_SIZE * k.record + QEV_FIR_LOAD_INFO_AT);
        if (!qev_close(g.t[0].s)) return QEV_BOOTSIG_STAGE_CREATE;
        qev_stage_range range;
        range.fd = fileno(in.f);
        range.at = static_cast<int64_t>(QEV_FIP_BLOCK_AT + t.offset + QEV_BL3X_HEADER_SIZE);
        range.size = static_cast<int64_t>(t.size - QEV_BL3X_HEADER_SIZE);
        range.ext = k.record != 0 ? ext : nullptr;
        // A file size limit stops the signed stage where it stopped a copy
        // of the stage: with the copy's code.
        range.staged_code = QEV_COPY_SHORT;

        Bl3SignOptions sign = {};
        sign[QEV_BS_INPUT] = g.name(0);
        sign[QEV_BS_QEVUSERKEY] = package;
        sign[QEV_BS_OUTPUT] = g.name(1);
        sign[QEV_BS_TYPE] = k.name;
        rc = qev_bl3_sig_range_v3(sign, range);
        if (rc != 0) return rc;
        const int64_t least = static_cast<int64_t>((k.record != 0 ? QEV_SIG3_PREFIXED_HEADER_AT : QEV_SIG3_HEADER_AT) +
                                                   QEV_BL3X_HEADER_SIZE);
        if (qev_file_size_of(g.name(1)) < least) {
            printf("qev log: error! no signed %s stage was written\n", k.name);
            return QEV_BOOTSIG_SIGNED_STAGE;
        }
        if (k.slot != 0) make[k.slot] = g.name(1);
    }

    // The USB BL2: decompressed, signed, encrypted; it becomes the ".usb.bl2" form.
    std::unique_ptr<uint8_t[]> usb_plain;
    uint32_t usb_size = 0;
    bool usb_present = false;
    rc = read_usb_bl2(in.f, size, usb_plain, usb_size, usb_present);
    if (rc == QEV_BOOTSIG_USB_BLOCK) printf("qev log: error! the USB BL2 block of %s is damaged\n", input);
    if (rc != 0) return rc;
    temp_group usb;
    if (usb_present) {
        auto usb_name = [&](int n) {
            std::string s;
            qev_make_name(s, "%s.usb.bl2.%d", input, n);
            return s;
        };
        // A temporary that cannot be had leaves the image without its USB BL2.
        if (reserve(usb, usb_name, rand() & RUN_NUMBER_MASK, {".sig", ".enc"}, outputs, n_outputs) &&
            qev_write(usb.stream(), usb_plain.get(), usb_size) && qev_close(usb.t[0].s)) {
            rc = sign_and_encrypt_bl2(usb, package, qev_bl2_sig_file);
            if (rc != 0) return rc;
            make[QEV_BM_BL2USB] = usb.name(2);
            release(usb.t[0]);
            release(usb.t[1]);
        }
    }
    in = qev_stream{};

    return qev_boot_make_file_v3(make);
}

namespace {

const qev_option BOOTSIG_OPTIONS[] = {
    {"input", 'i', true},      {"qevuserkey", 'q', true},  {"userkey", 'u', true},
    {"rootkeymax", 'r', true}, {"aeskey", 'a', true},      {"output", 'o', true},
    {"efuse", 'e', true},      {"skipsector", 's', false}, {"level", 'l', false},
};
static_assert(sizeof BOOTSIG_OPTIONS / sizeof BOOTSIG_OPTIONS[0] == QEV_BOOT_SIGN_SLOTS);

constexpr int ARGUMENT_FLOOR = 3;
constexpr int PACKAGE_FLOOR = 5;

// The checks both handlers run: floors, the strict parse, the named files
// of the first four slots, the input.
int boot_sig_checks(int argc, char** argv, qev_slots& slots, int first_code, int check_code, int input_code) {
    if (argc <= ARGUMENT_FLOOR) return first_code;
    if (!qev_parse_options(argc, argv, BOOTSIG_OPTIONS, slots)) return first_code;
    if (slots[QEV_BSO_QEVUSERKEY] && argc <= PACKAGE_FLOOR) return check_code;
    if (!qev_option_files_exist(BOOTSIG_OPTIONS, slots,
                                {QEV_BSO_INPUT, QEV_BSO_QEVUSERKEY, QEV_BSO_USERKEY, QEV_BSO_ROOTKEYMAX}))
        return check_code;
    if (!slots[QEV_BSO_INPUT]) {
        printf("qev log: error! Please set input first!\n");
        return input_code;
    }
    return 0;
}

}  // namespace

int qev_boot_sig_v3(int argc, char** argv) {
    qev_slots slots;
    const int rc = boot_sig_checks(argc, argv, slots, QEV_BOOTSIG3_ARGS, QEV_BOOTSIG3_CHECK, QEV_BOOTSIG3_INPUT);
    if (rc != 0) return rc;
    return qev_boot_sig_file_v3(slots.v);
}

int qev_boot_sig(int argc, char** argv) {
    qev_slots slots;
    const int rc = boot_sig_checks(argc, argv, slots, QEV_BOOTSIG_ARGS, QEV_BOOTSIG_CHECK, QEV_BOOTSIG_CHECK);
    if (rc != 0) return rc;
    qev_rewind_options();
    return qev_boot_sig_v3(argc, argv);
}
