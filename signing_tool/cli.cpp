#include "cli.h"

#include "file_util.h"

#include <cstdio>
#include <getopt.h>
#include <vector>

bool qev_parse_options(int argc, char** argv, const qev_option* table, size_t n, qev_slots& slots) {
    std::vector<option> longopts(n + 1);
    for (size_t i = 0; i < n; ++i) longopts[i] = option{table[i].name, required_argument, nullptr, table[i].code};
    longopts[n] = option{nullptr, 0, nullptr, 0};
    bool clean = true;
    for (;;) {
        // The index is only meaningful for a recognised option.
        int index = -1;
        int c = getopt_long(argc, argv, "", longopts.data(), &index);
        if (c == -1) break;
        if (c == '?' || c == ':') {
            clean = false;
            continue;
        }
        if (index >= 0 && static_cast<size_t>(index) < n) slots[static_cast<size_t>(index)] = optarg;
    }
    return clean;
}

bool qev_option_names_ok(const qev_option* table, size_t n, const qev_slots& slots) {
    for (size_t i = 0; i < n; ++i)
        if (table[i].is_file && !qev_name_ok(slots[i])) return false;
    return true;
}

bool qev_option_files_exist(const qev_option* table, const qev_slots& slots, std::initializer_list<size_t> which) {
    for (size_t slot : which) {
        if (slots[slot] && !qev_exists(slots[slot])) {
            printf("qev log: error! Illegal [%s] %s\n", table[slot].name, slots[slot]);
            return false;
        }
    }
    return true;
}

void qev_rewind_options() { optind = 2; }

const char* qev_program_path(int argc, char** argv) {
    return (argc > 0 && argv && argv[0]) ? argv[0] : "qev_encrypt_pmb";
}
