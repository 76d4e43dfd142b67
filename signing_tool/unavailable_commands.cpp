// Commands whose operations this build does not carry yet.
#include "commands.h"

#include <cstdio>

namespace {

// Prints the name to standard output and returns -1, so a caller sees a failure and not an empty
// success.
int not_available(const char* name) {
    printf("qev log : %s is not available in this build\n", name);
    return -1;
}

}  // namespace

int qev_sig_check(int, char**) { return not_available("sigchk"); }
int qev_bin_sig(int, char**) { return not_available("binsig"); }
int qev_img_sig(int, char**) { return not_available("imgsig"); }
