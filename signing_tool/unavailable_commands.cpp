// Commands whose operations this build does not carry yet.
#include "commands.h"

#include <cstdio>

namespace {

int not_available(const char* name) {
    printf("qev log : %s is not available in this build\n", name);
    return -1;
}

}  // namespace

int qev_sig_check(int, char**) { return not_available("sigchk"); }
int qev_bin_sig(int, char**) { return not_available("binsig"); }
int qev_img_sig(int, char**) { return not_available("imgsig"); }
int qev_mk_password(int, char**) { return not_available("mkpsd"); }
int qev_mk_customer_id(int, char**) { return not_available("mkcusid"); }
int qev_efuse_gen(int, char**) { return not_available("efsgen"); }
int qev_efuse_gen_v3(int, char**) { return not_available("efsgen3"); }
int qev_efuse_process(int, char**) { return not_available("efsproc"); }
