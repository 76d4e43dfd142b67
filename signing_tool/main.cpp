#include "driver.h"

#include <cstdio>

int main(int argc, char** argv) {
    int result = qev_main(argc, argv);
    fflush(stdout);
    return qev_exit_status(result);
}
