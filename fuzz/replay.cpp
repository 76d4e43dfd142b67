// Replays inputs through a harness, outside libFuzzer:
//   qev_fuzz_replay <harness> [file or folder]...   every file, in name order
//                                                   (none: one empty input)
//   qev_fuzz_replay --fixtures                      makes every sound file
//                                                   (in QEV_FUZZ_FIXTURES)
//   qev_fuzz_replay --list                          the harness names
#include "fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--list") == 0) {
        for (size_t i = 0; i < qf::HARNESS_COUNT; ++i) printf("%s\n", qf::HARNESSES[i].name);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--fixtures") == 0) {
        qf::stages();
        qf::efuse();
        return 0;
    }
    const qf::harness* h = argc >= 2 ? qf::find_harness(argv[1]) : nullptr;
    if (!h) {
        fprintf(stderr, "usage: %s <harness> [file or folder]... | --fixtures | --list\n", argv[0]);
        return 2;
    }
    std::vector<std::string> files;
    for (int i = 2; i < argc; ++i) {
        std::error_code ec;
        if (std::filesystem::is_directory(argv[i], ec)) {
            for (const auto& e : std::filesystem::directory_iterator(argv[i]))
                if (e.is_regular_file()) files.push_back(e.path().string());
        } else {
            files.push_back(argv[i]);
        }
    }
    std::sort(files.begin(), files.end());
    qf::init();
    if (argc == 2) {
        // The harness and its sound files work: an empty input.
        static const uint8_t none = 0;
        h->fn(&none, 0);
        fprintf(stderr, "%s: the empty input replayed\n", h->name);
        return 0;
    }
    for (const std::string& f : files) {
        fprintf(stderr, "replay %s %s\n", h->name, f.c_str());
        const qf::bytes b = qf::read_file(f);
        h->fn(b.data(), b.size());
    }
    fprintf(stderr, "%s: %zu inputs replayed\n", h->name, files.size());
    return 0;
}
