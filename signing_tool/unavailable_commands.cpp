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
int qev_boot_sig(int, char**) { return not_available("bootsig"); }
int qev_boot_sig_v3(int, char**) { return not_available("bootsig3"); }
int qev_img_sig(int, char**) { return not_available("imgsig"); }
int qev_upgrade_sig(int, char**) { return not_available("upgsig"); }
int qev_boot_make(int, char**) { return not_available("bootmk"); }
int qev_boot_make_v3(int, char**) { return not_available("bootmk3"); }
