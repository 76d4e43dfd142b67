/*
 * Selects one command from the first argument and runs its handler. qev_main matches that argument
 * against the command table with getopt_long, sets optind to 2 and passes the full argc and argv
 * on, so the handler's own parse starts behind the command name. An argument that is not
 * recognised ends in the help text. The handler's result is returned unreduced, and
 * qev_exit_status folds such a result into the range of a process exit status.
 */
#include "driver.h"

#include "cli.h"
#include "commands.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <getopt.h>

const char g_qev_info[] = "TOLVANE-VZT-SIG-module : Ver-1.54 ";

// Order matters: the index getopt_long reports is also the index of the handler, and among names
// sharing an abbreviation the earlier wins. --bl2s runs bl2sig, not bl2sig3, and --bin runs
// binsig, not bin2hex.
const qev_command g_qev_commands[QEV_COMMAND_COUNT] = {
    {"sigchk", qev_sig_check},        {"rsacheck", qev_rsa_check},     {"rsagen", qev_rsa_gen},
    {"keysig", qev_key_sig},          {"keybnd", qev_key_bnd},         {"keysig3", qev_key_sig_v3},
    {"keybnd3", qev_key_bnd_v3},      {"binsig", qev_bin_sig},         {"bootsig", qev_boot_sig},
    {"bootsig3", qev_boot_sig_v3},    {"imgsig", qev_img_sig},         {"mksd", qev_mk_sd},
    {"sha", qev_sha},                 {"upgsig", qev_upgrade_sig},     {"mkpsd", qev_mk_password},
    {"mkcusid", qev_mk_customer_id},  {"bl2sig", qev_bl2_sig},         {"bl2enc", qev_bl2_enc},
    {"bl2sig3", qev_bl2_sig_v3},      {"bl2enc3", qev_bl2_enc},        {"bl3enc", qev_bl3_enc},
    {"bl3sig", qev_bl3_sig},          {"bl3sig3", qev_bl3_sig_v3},     {"bootmk", qev_boot_make},
    {"bootmk3", qev_boot_make_v3},    {"efsgen", qev_efuse_gen},       {"efsgen3", qev_efuse_gen_v3},
    {"bin2hex", qev_bin2hex},         {"efsproc", qev_efuse_process},  {"help", qev_show_help},
};

namespace {

// Every entry alike (no flag, one value): an abbreviation shared by several
// names resolves to the first of them in table order.
constexpr int SELECT_CODE = 1;

struct usage_text {
    const char* name;
    const char* line;
    const char* description;
};

// Entry i is also option i of the parse in qev_show_help, so a topic can be shortened: --help
// --key selects keysig, which stands before keybnd.
const usage_text HELP_TEXTS[6] = {
    {"rsagen", "--rsagen --keylen len --exp exp --ned rkey --nex puk --nxd prk --txt tkey --aes akey",
     "\t\tkeylen        : RSA key length:1024,2048,4096\n"
     "\t\texp           : Exponent of RSA:3,0x10001,0x1374B\n"
     "\t\tned           : RSA key file name\n"
     "\t\tnex           : RSA PUK file name\n"
     "\t\tnxd           : RSA PRVK file name\n"
     "\t\ttxt           : RSA key file with text format\n"
     "\t\taes           : AES key file without IV,VQ series used only\n"
     "\t\toutput        : signatured keymax\n"},
    {"keysig",
     "--keysig --rkey1 rsakey [--rkey2 ..][--rkey3 ..][--rkey4 ..] --ukey1 rsakey --skey rsakey --output sig-rsa-key",
     "\t\trkey1[2,3,4]  : root RSA public key for create keymax\n"
     "\t\tukey1         : user RSA public key for create keymax\n"
     "\t\tskey          : root RSA private key for signature keymax\n"
     "\t\toutput        : signatured keymax\n"},
    {"keybnd", "--keybnd --ukey file --rootkeymax file [--aeskey file] --output file",
     "\t\tukey       : user RSA key to be used for secure boot\n"
     "\t\trootkeymax : signatured keymax for secure boot\n"
     "\t\taeskey     : AES key to be used for secure boot\n"
     "\t\toutput     : keys package for secure boot\n"},
    {"bootsig", "--bootsig --input file --qevuserkey file --output file ",
     "\t\tinput       : uboot image to be processed for normal or secure boot\n"
     "\t\tqevuserkey  : tolvane key package for secure boot\n"
     "\t\toutput      : signatured and encrypted uboot image\n"},
    {"imgsig", "--imgsig --input file --qevuserkey file --output file",
     "\t\tinput      : image to be processed for secure boot\n"
     "\t\tqevuserkey : tolvane key package for secure boot\n"
     "\t\toutput     : signatured and encrypted kernel image\n"},
    {"binsig", "--binsig --input file --qevuserkey file --output file",
     "\t\tinput\t   : binary file to be processed for secure boot\n"
     "\t\tqevuserkey : tolvane key package for secure boot\n"
     "\t\toutput\t   : signatured and encrypted binary file\n"},
};

}  // namespace

int qev_show_help(int argc, char** argv) {
    option longopts[7];
    for (int i = 0; i < 6; ++i) longopts[i] = option{HELP_TEXTS[i].name, no_argument, nullptr, SELECT_CODE};
    longopts[6] = option{nullptr, 0, nullptr, 0};

    int selected = -1;
    // A topic is looked for behind the command only, and a single call reads it, so later ones are
    // ignored: --help --keysig --imgsig shows keysig.
    if (argc > 2) {
        int index = -1;
        int c = getopt_long(argc, argv, "", longopts, &index);
        if (c == SELECT_CODE && index >= 0 && index < 6) selected = index;
    }

    const char* prog = qev_program_path(argc, argv);
    printf("\n\t%s Built on %s %s\n", g_qev_info, __DATE__, __TIME__);
    if (selected >= 0) {
        printf("\n\t%s %s\n%s\n", prog, HELP_TEXTS[selected].line, HELP_TEXTS[selected].description);
    } else {
        for (const usage_text& u : HELP_TEXTS) printf("\n\t%s %s\n%s", prog, u.line, u.description);
    }
    return 0;
}

// Keeps a failure visible after the cut to 8 bits: 13366 gives 54, while 256 would give 0 and so
// becomes 1.
int qev_exit_status(int result) {
    int status = result & 0xFF;
    return (result != 0 && status == 0) ? 1 : status;
}

int qev_main(int argc, char** argv) {
    // The tool reads no environment; the parser would otherwise stop
    // permuting arguments under POSIXLY_CORRECT.
    unsetenv("POSIXLY_CORRECT");
    srand(static_cast<unsigned>(time(nullptr)));

    if (argc < 2 || !argv) {
        qev_show_help(argc, argv);
        return 0;
    }

    // One element more than there are commands, for the zero entry that ends the list.
    option longopts[QEV_COMMAND_COUNT + 1];
    for (size_t i = 0; i < QEV_COMMAND_COUNT; ++i)
        longopts[i] = option{g_qev_commands[i].name, no_argument, nullptr, SELECT_CODE};
    longopts[QEV_COMMAND_COUNT] = option{nullptr, 0, nullptr, 0};

    // Only the first argument selects the command.
    char* view[3] = {argv[0], argv[1], nullptr};
    int index = -1;
    // The two-element view keeps the parse from running on to a later option when argv[1] is a
    // plain word, and from reordering the caller's vector.
    int c = getopt_long(2, view, "", longopts, &index);

    const char* first = argv[1];
    // A plain word, a lone "-" and a lone "--" are no options; they show the help and succeed.
    // "-x" counts as one and goes on to the lookup below.
    bool is_option = first[0] == '-' && first[1] != '\0' && !(first[1] == '-' && first[2] == '\0');
    if (!is_option) {
        qev_show_help(argc, argv);
        return 0;
    }

    // Stays in force when the lookup fails, as for --sha=x: the entries take no value, so
    // getopt_long returns '?'.
    size_t selected = QEV_HELP_INDEX;
    if (c == SELECT_CODE && index >= 0 && static_cast<size_t>(index) < QEV_COMMAND_COUNT)
        selected = static_cast<size_t>(index);
    // Every handler parses its own options from the third argument on.
    optind = 2;

    int result = g_qev_commands[selected].handler(argc, argv);
    // Shows the full command name from the table even if it was abbreviated, and the result before
    // qev_exit_status shortens it.
    if (result != 0) printf("%s %s fail[%d]!\n", qev_program_path(argc, argv), g_qev_commands[selected].name, result);
    return result;
}
