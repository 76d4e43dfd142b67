// Key-less utilities: bin2hex, sha and mksd.
#include "bytes.h"
#include "cli.h"
#include "commands.h"
#include "crypto.h"
#include "file_ops.h"
#include "file_util.h"
#include "random_source.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr int BIN2HEX_FAIL = 4309;
// Fixed output length: a full run writes 49152 lines of three characters, 147456 bytes, whatever
// the input's size.
constexpr size_t BIN2HEX_BYTES = 49152;

constexpr size_t ANDROID_HEADER = 2048;
constexpr size_t SD_HEADER = 512;

// A slot has the index of its row here, so the handlers read slots[0] as input and slots[1] as
// output. Reordering the rows would swap the two.
const qev_option INPUT_OUTPUT[] = {{"input", 'i', true}, {"output", 'o', true}};

// SHA-256 of the n bytes at `at` of the descriptor.
bool digest_at(int fd, int64_t at, uint32_t n, uint8_t out[32]) {
    qev_sha256 sha;
    return qev_sha256_start(sha) &&
           qev_file_pass(fd, at, n, 0, -1, 0, [&](uint8_t* b, size_t k) { return qev_sha256_update(sha, b, k); }) &&
           qev_sha256_finish(sha, out);
}

}  // namespace

int qev_bin2hex(int argc, char** argv) {
    qev_slots slots;
    if (!qev_parse_options(argc, argv, INPUT_OUTPUT, slots)) return BIN2HEX_FAIL;
    if (!qev_option_names_ok(INPUT_OUTPUT, slots)) return BIN2HEX_FAIL;
    const char* input = slots[0];
    const char* output = slots[1];
    if (!input || qev_same_file(input, output)) return BIN2HEX_FAIL;

    qev_stream in = qev_open(input, "rb");
    if (!in) return BIN2HEX_FAIL;
    qev_output out;
    if (!qev_output_create(out, output, false)) return BIN2HEX_FAIL;

    // Bytes beyond a shorter input read as 00.
    std::unique_ptr<uint8_t[]> data(new uint8_t[BIN2HEX_BYTES]());
    size_t got = 0;
    size_t total = 0;
    while (total < BIN2HEX_BYTES) {
        if (!qev_read_some(in.f, data.get() + total, BIN2HEX_BYTES - total, &got)) return BIN2HEX_FAIL;
        if (got == 0) break;
        total += got;
    }
    for (size_t i = 0; i < BIN2HEX_BYTES; ++i)
        if (fprintf(out.s.f, "%02x\n", data[i]) < 0) return BIN2HEX_FAIL;
    if (!qev_output_commit(out)) return BIN2HEX_FAIL;
    return 0;
}

int qev_sha(int argc, char** argv) {
    if (argc < 3 || !argv || !argv[2]) return -1;
    // sha knows no options: one given is refused as the parser refuses an
    // option outside a command's table, before any file is touched.
    for (int i = 2; i < argc; ++i) {
        if (argv[i] && argv[i][0] == '-' && argv[i][1] != '\0') {
            fprintf(stderr, "%s: unrecognized option '%s'\n", qev_program_path(argc, argv), argv[i]);
            return -1;
        }
    }
    const char* image = argv[2];
    if (!qev_name_ok(image)) return -1;
    std::string sha_name;
    if (!qev_make_name(sha_name, "%s.sha", image)) return -1;
    if (qev_same_file(image, sha_name.c_str())) return -1;

    qev_stream in = qev_open(image, "rb");
    if (!in) return -1;
    // The empty "%s.sha" file appears when the digests were printed.
    qev_output marker;
    if (!qev_output_create(marker, sha_name.c_str(), false)) return -1;

    auto illegal = [&]() {
        printf("qev log : illegal android image %s\n", image);
        return -1;
    };
    int64_t size = qev_stream_size(in.f);
    uint8_t header[ANDROID_HEADER];
    size_t got = 0;
    if (size < static_cast<int64_t>(ANDROID_HEADER) || !qev_read_some(in.f, header, sizeof header, &got) ||
        got != sizeof header)
        return illegal();

    const uint32_t sizes[3] = {qev_get_u32(header + 8), qev_get_u32(header + 16), qev_get_u32(header + 24)};
    const uint32_t page = qev_get_u32(header + 36);
    if (page == 0 || (page & (page - 1)) != 0) return illegal();

    // Every part must lie inside the file before anything is printed.
    uint64_t offset = ANDROID_HEADER;
    for (int i = 0; i < 3; ++i) {
        if (sizes[i] != 0 && offset + sizes[i] > static_cast<uint64_t>(size)) return illegal();
        if (i < 2) offset += qev_round_up(sizes[i], page);
    }

    int64_t at = ANDROID_HEADER;
    for (int i = 0; i < 3; ++i) {
        uint32_t n = sizes[i];
        uint8_t digest[32];
        if (!digest_at(fileno(in.f), at, n, digest)) return illegal();
        at += n;
        printf("\nqev log : sha len=0x%x ...\n", n);
        qev_u8_printf(digest, sizeof digest);
        if (i < 2) {
            uint32_t pad = (page - n % page) % page;
            if (pad != 0) {
                printf("qev log : dummy read 0x%x\n", pad);
                at += pad;
            }
        }
    }
    // The digests are the result: they must have reached standard output.
    if (fflush(stdout) != 0 || ferror(stdout)) return -1;
    return qev_output_commit(marker) ? 0 : -1;
}

int qev_mk_sd(int argc, char** argv) {
    qev_slots slots;
    if (!qev_parse_options(argc, argv, INPUT_OUTPUT, slots)) return -1;
    if (!qev_option_names_ok(INPUT_OUTPUT, slots)) return -1;
    const char* input = slots[0];
    const char* output = slots[1];
    if (!input || !output || qev_same_file(input, output)) return -1;

    qev_stream in = qev_open(input, "rb");
    if (!in) return -1;
    const int64_t size = qev_stream_size(in.f);
    // The SD-card form must stay within what the formats address.
    if (size < 0 || size > QEV_FILE_LIMIT - static_cast<int64_t>(SD_HEADER)) return -1;
    qev_output out;
    if (!qev_output_create(out, output, false)) return -1;

    uint8_t sector[SD_HEADER];
    qev_rand_fill(sector, sizeof sector);
    if (!qev_write(out.s.f, sector, sizeof sector) || fflush(out.s.f) != 0) return -1;
    if (size > 0 && !qev_copy_range(fileno(in.f), 0, fileno(out.s.f), SD_HEADER, size)) return -1;
    if (!qev_output_commit(out)) return -1;
    return 0;
}
