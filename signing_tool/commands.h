// The thirty command handlers of qev_encrypt_pmb. Each takes the process's
// argument count and vector and answers 0 or the failing step's code.
#pragma once

int qev_sig_check(int argc, char** argv);
int qev_rsa_check(int argc, char** argv);
int qev_rsa_gen(int argc, char** argv);
int qev_key_sig(int argc, char** argv);
int qev_key_bnd(int argc, char** argv);
int qev_key_sig_v3(int argc, char** argv);
int qev_key_bnd_v3(int argc, char** argv);
int qev_bin_sig(int argc, char** argv);
int qev_boot_sig(int argc, char** argv);
int qev_boot_sig_v3(int argc, char** argv);
int qev_img_sig(int argc, char** argv);
int qev_mk_sd(int argc, char** argv);
int qev_sha(int argc, char** argv);
int qev_upgrade_sig(int argc, char** argv);
int qev_mk_password(int argc, char** argv);
int qev_mk_customer_id(int argc, char** argv);
// Checks only argument counts and leaves the default output name to the signer: input plus
// .encrypt when signed, .pkg when not.
int qev_bl2_sig(int argc, char** argv);
// Serves two commands, bl2enc and bl2enc3.
int qev_bl2_enc(int argc, char** argv);
// Unlike qev_bl2_sig, checks first that the named input files exist, and defaults the output to
// input plus .sig.
int qev_bl2_sig_v3(int argc, char** argv);
int qev_bl3_enc(int argc, char** argv);
int qev_bl3_sig(int argc, char** argv);
int qev_bl3_sig_v3(int argc, char** argv);
int qev_boot_make(int argc, char** argv);
int qev_boot_make_v3(int argc, char** argv);
int qev_efuse_gen(int argc, char** argv);
int qev_efuse_gen_v3(int argc, char** argv);
int qev_bin2hex(int argc, char** argv);
int qev_efuse_process(int argc, char** argv);
// Returns 0 whatever it prints; the driver also calls it directly when the first argument is
// absent or no option.
int qev_show_help(int argc, char** argv);
