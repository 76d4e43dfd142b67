// Command selection, help, failure line and exit status of qev_encrypt_pmb.
#include "commands.h"
#include "driver.h"
#include "support.h"

#include <gtest/gtest.h>

using namespace qt;

namespace {

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

const char* const USAGE_LINES[6] = {
    "--rsagen --keylen len --exp exp --ned rkey --nex puk --nxd prk --txt tkey --aes akey",
    "--keysig --rkey1 rsakey [--rkey2 ..][--rkey3 ..][--rkey4 ..] --ukey1 rsakey --skey rsakey --output sig-rsa-key",
    "--keybnd --ukey file --rootkeymax file [--aeskey file] --output file",
    "--bootsig --input file --qevuserkey file --output file \n",
    "--imgsig --input file --qevuserkey file --output file",
    "--binsig --input file --qevuserkey file --output file",
};

void expect_full_help(const run_result& r) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("fail["), std::string::npos);
    ASSERT_EQ(r.out.rfind("\n\tTOLVANE-VZT-SIG-module : Ver-1.54  Built on ", 0), 0u) << r.out;
    size_t last = 0;
    for (const char* line : USAGE_LINES) {
        size_t at = r.out.find(std::string("\n\t") + tool_path() + " " + line);
        ASSERT_NE(at, std::string::npos) << line;
        EXPECT_GT(at, last);
        last = at;
    }
    EXPECT_EQ(count_of(r.out, std::string("\n\t") + tool_path() + " --"), 6u);
}

// The command alone, which fails for every command but rsagen: that one
// needs a bad option to fail (alone it generates a key).
std::vector<std::string> failing_args(const std::string& typed, const std::string& selected) {
    if (selected == "rsagen") return {typed, "--keylen", "1"};
    return {typed};
}

}  // namespace

TEST(Driver, SelectsByExactNameOrFirstPrefixInTableOrder) {
    scratch s;
    const std::pair<const char*, const char*> cases[] = {
        {"--s", "sigchk"},        {"--r", "rsacheck"},     {"--b", "binsig"},      {"--mk", "mksd"},
        {"--bl3", "bl3enc"},      {"--efs", "efsgen"},     {"--boot", "bootsig"},  {"--bootmk", "bootmk"},
        {"--keybnd", "keybnd"},   {"--keysig", "keysig"},  {"--key", "keysig"},    {"--bl2", "bl2sig"},
        {"--bl2enc3", "bl2enc3"}, {"--bootsig3", "bootsig3"}, {"--efsgen3", "efsgen3"}, {"--e", "efsgen"},
        {"--rsag", "rsagen"},     {"--sh", "sha"},         {"--bin2", "bin2hex"},  {"--up", "upgsig"},
    };
    for (const auto& [typed, selected] : cases) {
        run_result r = tool(failing_args(typed, selected), s.dir);
        EXPECT_NE(r.out.find(std::string(" ") + selected + " fail["), std::string::npos) << typed << ": " << r.out;
        EXPECT_NE(r.status, 0) << typed;
    }
}

TEST(Driver, EveryCommandNameSelectsItself) {
    scratch s;
    for (size_t i = 0; i < QEV_COMMAND_COUNT; ++i) {
        std::string name = g_qev_commands[i].name;
        run_result r = tool(failing_args("--" + name, name), s.dir);
        if (name == "help") {
            expect_full_help(r);
            continue;
        }
        EXPECT_NE(r.out.find(" " + name + " fail["), std::string::npos) << name << ": " << r.out;
    }
}

TEST(Driver, CommandNotYetAvailableSaysSoAndFails) {
    scratch s;
    run_result r = tool({"--sigchk", "--efuse", "x"}, s.dir);
    EXPECT_EQ(r.out, "qev log : sigchk is not available in this build\n" + fail_line("sigchk", -1));
    EXPECT_EQ(r.status, 255);
}

TEST(Driver, HelpWithoutCommandPrintsBannerAndSixUsages) {
    scratch s;
    expect_full_help(tool({}, s.dir));
}

TEST(Driver, MalformedFirstArgumentRunsHelp) {
    scratch s;
    // (typed, whether the parser complains)
    const std::pair<const char*, bool> cases[] = {
        {"sigchk", false}, {"-x", true}, {"--", false}, {"-", false}, {"--sigchk=x", true}, {"--nosuch", true},
    };
    for (const auto& [typed, complains] : cases) {
        run_result r = tool({typed}, s.dir);
        expect_full_help(r);
        EXPECT_EQ(!r.err.empty(), complains) << typed << ": " << r.err;
    }
    EXPECT_NE(tool({"--sigchk=x"}, s.dir).err.find("doesn't allow an argument"), std::string::npos);
    EXPECT_NE(tool({"--nosuch"}, s.dir).err.find("unrecognized option '--nosuch'"), std::string::npos);
}

TEST(Driver, HelpForOneCommand) {
    scratch s;
    run_result r = tool({"--help", "--keybnd"}, s.dir);
    EXPECT_EQ(r.status, 0);
    std::string banner_end = r.out.substr(0, r.out.find('\n', 1) + 1);
    EXPECT_EQ(r.out.substr(banner_end.size()),
              std::string("\n\t") + tool_path() +
                  " --keybnd --ukey file --rootkeymax file [--aeskey file] --output file\n"
                  "\t\tukey       : user RSA key to be used for secure boot\n"
                  "\t\trootkeymax : signatured keymax for secure boot\n"
                  "\t\taeskey     : AES key to be used for secure boot\n"
                  "\t\toutput     : keys package for secure boot\n\n");
    // An abbreviation picks the first of the six in help order.
    EXPECT_NE(tool({"--help", "--b"}, s.dir).out.find(" --bootsig --input"), std::string::npos);
    EXPECT_EQ(tool({"--help", "--b"}, s.dir).out.find(" --binsig --input"), std::string::npos);
}

TEST(Driver, HelpForCommandOutsideItsTableComplainsAndPrintsAll) {
    scratch s;
    run_result r = tool({"--help", "--bootmk"}, s.dir);
    expect_full_help(r);
    EXPECT_NE(r.err.find("unrecognized option '--bootmk'"), std::string::npos);
}

TEST(Driver, OnlyFirstArgumentSelects) {
    scratch s;
    run_result r = tool({"--key", "--help"}, s.dir);
    EXPECT_EQ(r.out, fail_line("keysig", 5255));
}

TEST(Driver, HelpWithoutArgumentVectorNamesTheTool) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(qev_show_help(0, nullptr), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\n\tqev_encrypt_pmb --rsagen "), std::string::npos);
}

TEST(Driver, ExitStatusIsCodeModulo256ButNeverZeroForFailure) {
    const std::pair<int, int> cases[] = {{0, 0}, {-1, 255}, {16936, 40}, {4309, 213}, {256, 1}, {-256, 1}, {1039, 15}};
    for (const auto& [code, status] : cases) EXPECT_EQ(qev_exit_status(code), status) << code;
}

TEST(Driver, HandlerParseStoresKnownOptionsAndRefusesOthers) {
    scratch s;
    write_file(s.path("a"), pattern_bytes(10));
    // A later occurrence replaces an earlier one; abbreviations resolve.
    run_result r = tool({"--mksd", "--in", "a", "--output", "first", "--output", "b"}, s.dir);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(file_size(s.path("b")), 522);
    EXPECT_FALSE(exists(s.path("first")));

    // An unknown option, or a value-taking option at the end without its
    // value, fails the command after the parser's complaint, writing nothing.
    const folder_state before = snapshot(s);
    r = tool({"--mksd", "--input", "a", "--nosuch", "x", "--output", "c"}, s.dir);
    EXPECT_NE(r.err.find("unrecognized option '--nosuch'"), std::string::npos);
    EXPECT_EQ(r.out, fail_line("mksd", -1));
    r = tool({"--mksd", "--input", "a", "--output"}, s.dir);
    EXPECT_NE(r.err.find("requires an argument"), std::string::npos);
    EXPECT_EQ(r.out, fail_line("mksd", -1));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(changes_since(s, before), "");
}

TEST(Driver, EnvironmentDoesNotChangeParsing) {
    scratch s;
    write_file(s.path("a"), pattern_bytes(10));
    // A plain word before the options is skipped, also under POSIXLY_CORRECT.
    run_result r = sh(std::string("POSIXLY_CORRECT=1 ") + tool_path() + " --mksd word --input a --output b", s.dir);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(file_size(s.path("b")), 522);
}
