// Command selection, the failure line and the exit status of qev_encrypt_pmb.
#pragma once

#include <cstddef>

using qev_handler = int (*)(int argc, char** argv);

struct qev_command {
    const char* name;
    qev_handler handler;
};

inline constexpr size_t QEV_COMMAND_COUNT = 30;
inline constexpr size_t QEV_HELP_INDEX = 29;

// The command table, in table order.
extern const qev_command g_qev_commands[QEV_COMMAND_COUNT];

// The version banner text.
extern const char g_qev_info[];

// Seeds the generator, selects and runs one command, prints the failure
// line; answers the handler's result.
int qev_main(int argc, char** argv);

// The process exit status for a handler's result: the code modulo 256, but
// never 0 for a failure.
int qev_exit_status(int result);
