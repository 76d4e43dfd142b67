// Command selection, help, failure line and exit status of qev_encrypt_pmb.
#include "commands.h"
#include "driver.h"
#include "support.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>

using namespace qt;

namespace {

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// The order matters, because expect_full_help wants each line further along in the output than the
// one before it. The bootsig line carries a trailing blank and line break that are matched as
// well.
const char* const USAGE_LINES[6] = {
    "--rsagen --keylen len --exp exp --ned rkey --nex puk --nxd prk --txt tkey --aes akey",
    "--keysig --rkey1 rsakey [--rkey2 ..][--rkey3 ..][--rkey4 ..] --ukey1 rsakey --skey rsakey --output sig-rsa-key",
    "--keybnd --ukey file --rootkeymax file [--aeskey file] --output file",
    "--bootsig --input file --qevuserkey file --output file \n",
    "--imgsig --input file --qevuserkey file --output file",
    "--binsig --input file --qevuserkey file --output file",
};

// An ASSERT that fails here returns from this helper alone, so the calling test carries on with
// its remaining checks.
void expect_full_help(const run_result& r) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("fail["), std::string::npos);
    // rfind with position 0 can match at the very start of the text and nowhere else, which makes
    // this a prefix test. What follows "Built on " is left uncompared.
    ASSERT_EQ(r.out.rfind("\n\tTOLVANE-VZT-SIG-module : Ver-1.54  Built on ", 0), 0u) << r.out;
    // The banner sits at position 0, so the first usage line too must be found beyond 0.
    size_t last = 0;
    for (const char* line : USAGE_LINES) {
        size_t at = r.out.find(std::string("\n\t") + tool_path() + " " + line);
        ASSERT_NE(at, std::string::npos) << line;
        EXPECT_GT(at, last);
        last = at;
    }
    // The loop would not notice an extra usage line; this count does, because a seventh one would
    // make it 7.
    EXPECT_EQ(count_of(r.out, std::string("\n\t") + tool_path() + " --"), 6u);
}

// The command alone, which fails for every command but rsagen: that one
// needs a bad option to fail (alone it generates a key).
std::vector<std::string> failing_args(const std::string& typed, const std::string& selected) {
    // The typed form stays in first place and the full name decides the added option, so "--rsag"
    // runs as "--rsag --keylen 1".
    if (selected == "rsagen") return {typed, "--keylen", "1"};
    return {typed};
}

}  // namespace

TEST(Driver, SelectsByExactNameOrFirstPrefixInTableOrder) {
    scratch s;
    // Several of these fit more than one name: "--key" begins both keysig and keybnd and must give
    // keysig. A complete name such as "--bootsig3" must not stop at the shorter bootsig.
    const std::pair<const char*, const char*> cases[] = {
        {"--s", "sigchk"},        {"--r", "rsacheck"},     {"--b", "binsig"},      {"--mk", "mksd"},
        {"--bl3", "bl3enc"},      {"--efs", "efsgen"},     {"--boot", "bootsig"},  {"--bootmk", "bootmk"},
        {"--keybnd", "keybnd"},   {"--keysig", "keysig"},  {"--key", "keysig"},    {"--bl2", "bl2sig"},
        {"--bl2enc3", "bl2enc3"}, {"--bootsig3", "bootsig3"}, {"--efsgen3", "efsgen3"}, {"--e", "efsgen"},
        {"--rsag", "rsagen"},     {"--sh", "sha"},         {"--bin2", "bin2hex"},  {"--up", "upgsig"},
    };
    for (const auto& [typed, selected] : cases) {
        run_result r = tool(failing_args(typed, selected), s.dir);
        // The selected command is read from its failure line. The blank on either side of the name
        // makes the match exact: " bootsig fail[" does not occur in " bootsig3 fail[".
        EXPECT_NE(r.out.find(std::string(" ") + selected + " fail["), std::string::npos) << typed << ": " << r.out;
        EXPECT_NE(r.status, 0) << typed;
    }
}

TEST(Driver, EveryCommandNameSelectsItself) {
    scratch s;
    // Walking the program's own table covers a newly added command too. If such a command succeeds
    // without options, failing_args needs a case for it.
    for (size_t i = 0; i < QEV_COMMAND_COUNT; ++i) {
        std::string name = g_qev_commands[i].name;
        run_result r = tool(failing_args("--" + name, name), s.dir);
        // Help succeeds and prints no failure line, so it is checked by its output instead.
        if (name == "help") {
            expect_full_help(r);
            continue;
        }
        EXPECT_NE(r.out.find(" " + name + " fail["), std::string::npos) << name << ": " << r.out;
    }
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
        // The silent cases must leave standard error empty; the full help with status 0 is
        // expected either way.
        EXPECT_EQ(!r.err.empty(), complains) << typed << ": " << r.err;
    }
    // The two texts follow the wording of glibc's getopt_long.
    EXPECT_NE(tool({"--sigchk=x"}, s.dir).err.find("doesn't allow an argument"), std::string::npos);
    EXPECT_NE(tool({"--nosuch"}, s.dir).err.find("unrecognized option '--nosuch'"), std::string::npos);
}

TEST(Driver, HelpForOneCommand) {
    scratch s;
    run_result r = tool({"--help", "--keybnd"}, s.dir);
    EXPECT_EQ(r.status, 0);
    // The output itself starts with a line break, so the search begins at index 1 to find the one
    // that ends the banner. Cutting there lets the rest be compared exactly without the build
    // stamp.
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
    // As a command, the same "--b" selects binsig, so help and command selection go through their
    // names in different orders.
    EXPECT_EQ(tool({"--help", "--b"}, s.dir).out.find(" --binsig --input"), std::string::npos);
}

TEST(Driver, HelpForCommandOutsideItsTableComplainsAndPrintsAll) {
    scratch s;
    // bootmk is a command but has no line among the six usages, so help treats it as unknown,
    // reports it and still ends with status 0.
    run_result r = tool({"--help", "--bootmk"}, s.dir);
    expect_full_help(r);
    EXPECT_NE(r.err.find("unrecognized option '--bootmk'"), std::string::npos);
}

TEST(Driver, OnlyFirstArgumentSelects) {
    scratch s;
    // "--key" already selects keysig, so the later "--help" is left to that handler, and the
    // output is its failure line alone.
    run_result r = tool({"--key", "--help"}, s.dir);
    EXPECT_EQ(r.out, fail_line("keysig", 5255));
}

TEST(Driver, HelpWithoutArgumentVectorNamesTheTool) {
    testing::internal::CaptureStdout();
    // Without an argument vector there is no program path to print, so a fixed name takes its
    // place in the usage lines.
    EXPECT_EQ(qev_show_help(0, nullptr), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\n\tqev_encrypt_pmb --rsagen "), std::string::npos);
}

TEST(Driver, ExitStatusIsCodeModulo256ButNeverZeroForFailure) {
    // 16936 is 66 * 256 + 40 and gives 40; -1 wraps to 255. Both 256 and -256 would reduce to 0,
    // which a shell reads as success, so they become 1.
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

// The run goes through a shell so that the variable is set for this one process. Under
// POSIXLY_CORRECT getopt normally stops at the first plain word, which would leave --input and
// --output unread.
TEST(Driver, EnvironmentDoesNotChangeParsing) {
    scratch s;
    write_file(s.path("a"), pattern_bytes(10));
    // A plain word before the options is skipped, also under POSIXLY_CORRECT.
    run_result r = sh(std::string("POSIXLY_CORRECT=1 ") + tool_path() + " --mksd word --input a --output b", s.dir);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(file_size(s.path("b")), 522);
}

namespace {

// A folder with what the key commands read: root key a (full key), user key
// c, a signed keymax of both, an AES key file, an input file, a FIFO.
struct key_folder {
    scratch s;
    key_folder() {
        write_file(s.path("a.ned"), read_file(test_key("rsa2048_a.ned")));
        write_file(s.path("c.ned"), read_file(test_key("rsa2048_c.ned")));
        write_file(s.path("a.aes"), read_file(test_key("rsa2048_a.aes")));
        write_file(s.path("in"), pattern_bytes(100));
        run_result r = keysig3(s, {"a.ned"}, {"c.ned"}, "a.ned", "k.bin");
        if (r.status != 0) throw std::runtime_error("keysig3 failed: " + r.out);
        if (mkfifo(s.path("fifo").c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    }
};

struct refusal {
    std::vector<std::string> args;
    std::string command;  // as the failure line names it
    int code;
    std::string complaint;  // what standard error holds
};

void expect_refusals(const key_folder& f, const std::vector<refusal>& cases) {
    const folder_state before = snapshot(f.s);
    for (const refusal& c : cases) {
        run_result r = tool_with_timeout(20, c.args, f.s.dir);
        const std::string what = c.args[0] + " " + c.args.back();
        EXPECT_EQ(r.status, c.code & 0xFF) << what << ": " << r.out;
        EXPECT_NE(r.out.find(fail_line(c.command, c.code)), std::string::npos) << what << ": " << r.out;
        EXPECT_NE(r.err.find(c.complaint), std::string::npos) << what << ": " << r.err;
        EXPECT_EQ(changes_since(f.s, before), "") << what;
    }
}

}  // namespace

TEST(Driver, OptionsOutsideTheTableFailTheKeyAndUtilityCommands) {
    // Each command line is sound but for one option the table does not
    // know, an ambiguous abbreviation or a missing value: the command fails
    // with its first code, after the parser's complaint, and writes nothing.
    key_folder f;
    const std::string unknown = "unrecognized option", missing = "requires an argument", ambiguous = "is ambiguous";
    const std::vector<std::string> keysig_args = {"--rkey1", "a.ned", "--ukey1", "c.ned", "--skey", "a.ned",
                                                  "--output", "km"};
    auto with = [](std::string command, std::vector<std::string> base, std::vector<std::string> extra) {
        base.insert(base.begin(), command);
        base.insert(base.end(), extra.begin(), extra.end());
        return base;
    };
    expect_refusals(
        f, {
               {{"--rsagen", "--keylen", "1024", "--ned", "k.ned", "--bogus", "x"}, "rsagen", 11957, unknown},
               {{"--rsagen", "--keylen", "1024", "--ned"}, "rsagen", 11957, missing},
               {{"--rsacheck", "--rsakey", "a.ned", "--pemky", "x"}, "rsacheck", 11112, unknown},
               {{"--rsacheck", "--rsakey", "a.ned", "--pem"}, "rsacheck", 11112, missing},
               {with("--keysig", keysig_args, {"--rkey", "a.ned"}), "keysig", 5255, ambiguous},
               {with("--keysig3", keysig_args, {"--ukey5", "c.ned"}), "keysig3", 5312, unknown},
               {with("--keysig3", keysig_args, {"--level"}), "keysig3", 5312, missing},
               {{"--keybnd", "--ukey", "c.ned", "--rootkeymax", "k.bin", "--output", "p", "--aes-key", "a.aes"},
                "keybnd", 5363, unknown},
               {{"--keybnd3", "--ukey", "c.ned", "--rootkeymax", "k.bin", "--output", "p", "--qevuserkey", "a"},
                "keybnd3", 5363, unknown},
               {{"--keybnd3", "--ukey", "c.ned", "--rootkeymax", "k.bin", "--output"}, "keybnd3", 5363, missing},
               {{"--bin2hex", "--input", "in", "--output", "o", "--x", "1"}, "bin2hex", 4309, unknown},
               {{"--mksd", "--input", "in", "--output", "o", "--x", "1"}, "mksd", -1, unknown},
               {{"--sha", "in", "--input"}, "sha", -1, unknown},
           });
    // keybnd forwards to keybnd3 only after its own parse passed: one complaint.
    run_result r = tool({"--keybnd", "--ukey", "c.ned", "--rootkeymax", "k.bin", "--bogus", "x"}, f.s.dir);
    EXPECT_EQ(count_of(r.err, "'--bogus'"), 1u) << r.err;
}

TEST(Driver, InputsThatAreNoRegularFilesAreRefusedAtOnce) {
    // A FIFO would block a reader for ever and /dev/zero never ends: every
    // input of the key and utility commands is refused before it is read.
    key_folder f;
    const std::string fail = "";
    expect_refusals(
        f, {
               {{"--rsacheck", "--rsakey", "fifo"}, "rsacheck", -1, fail},
               {{"--rsacheck", "--pemkey", "/dev/zero"}, "rsacheck", -1, fail},
               {{"--keysig3", "--rkey1", "fifo", "--ukey1", "c.ned", "--skey", "a.ned", "--output", "km"}, "keysig3",
                5312, fail},
               {{"--keysig", "--rkey1", "a.ned", "--ukey1", "/dev/zero", "--skey", "a.ned", "--output", "km"}, "keysig",
                5255, fail},
               {{"--keysig3", "--rkey1", "a.ned", "--ukey1", "c.ned", "--skey", "fifo", "--output", "km"}, "keysig3",
                2838, fail},
               {{"--keybnd3", "--ukey", "fifo", "--rootkeymax", "k.bin", "--output", "p"}, "keybnd3", 5391, fail},
               {{"--keybnd3", "--ukey", "c.ned", "--rootkeymax", "/dev/zero", "--output", "p"}, "keybnd3", 5391, fail},
               {{"--keybnd3", "--ukey", "c.ned", "--rootkeymax", "k.bin", "--aeskey", "fifo", "--output", "p"},
                "keybnd3", 5391, fail},
               {{"--bin2hex", "--input", "fifo", "--output", "o"}, "bin2hex", 4309, fail},
               {{"--mksd", "--input", "/dev/zero", "--output", "o"}, "mksd", -1, fail},
               {{"--sha", "fifo"}, "sha", -1, fail},
           });
}
