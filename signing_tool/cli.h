// The command handlers' common pattern: option tables, option slots and the
// long-option parse that fills them.
#pragma once

#include <cstddef>
#include <initializer_list>

// One entry of a command's option table. Every option takes a value.
struct qev_option {
    const char* name;
    int code;      // entries sharing a code resolve abbreviations to the first
    bool is_file;  // the value names a file (its length is checked)
};

inline constexpr size_t QEV_MAX_OPTIONS = 16;

// Option slots: slot i holds the value of table entry i, null when absent.
struct qev_slots {
    const char* v[QEV_MAX_OPTIONS] = {};
    const char*& operator[](size_t i) { return v[i]; }
    const char* operator[](size_t i) const { return v[i]; }
};

// Parses argv from the parser's current index against the table; each
// recognised option stores its value in its slot, a later one replacing an
// earlier one. Complaints of the parser go to standard error. False when the
// parser complained (an option outside the table, an ambiguous abbreviation,
// an option without its value): the handler then fails with its first code
// before any file is opened.
[[nodiscard]] bool qev_parse_options(int argc, char** argv, const qev_option* table, size_t n, qev_slots& slots);

// Refuses a file-name value beyond the name limit; false after the message.
bool qev_option_names_ok(const qev_option* table, size_t n, const qev_slots& slots);

// True when each of the listed slots that holds a value names an existing
// file; else prints "Illegal [<option>] <value>" for the first that does not.
bool qev_option_files_exist(const qev_option* table, const qev_slots& slots, std::initializer_list<size_t> which);

// Sets the parser's index back to the third argument, for a handler that
// hands the same arguments to its twin.
void qev_rewind_options();

// Program path for messages: argv[0], or the tool's name without a vector.
const char* qev_program_path(int argc, char** argv);

template <size_t N>
[[nodiscard]] inline bool qev_parse_options(int argc, char** argv, const qev_option (&table)[N], qev_slots& slots) {
    static_assert(N <= QEV_MAX_OPTIONS);
    return qev_parse_options(argc, argv, table, N, slots);
}

template <size_t N>
inline bool qev_option_names_ok(const qev_option (&table)[N], const qev_slots& slots) {
    return qev_option_names_ok(table, N, slots);
}
