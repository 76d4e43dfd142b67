// Benchmark helper: one PKCS#1 v1.5 SHA-256 signature of a 32-byte digest
// with a key file, through the tool's loader and private-key step.
//   qev_bench_rsa_sign <key file> <digest file> <signature file>
#include "file_util.h"
#include "rsa_key.h"

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s <key file> <digest file> <signature file>\n", argv[0]);
        return 2;
    }
    qev_rsa_context ctx;
    rsa_init(&ctx, 0, 0);
    int rc = qev_vq_load_rsa_key_file(&ctx, argv[1]);
    if (rc != 0) {
        fprintf(stderr, "key file does not load: %d\n", rc);
        return 1;
    }
    uint8_t digest[32];
    size_t got = 0;
    qev_stream in = qev_open(argv[2], "rb");
    if (!in || !qev_read_some(in.f, digest, sizeof digest, &got) || got != sizeof digest) {
        fprintf(stderr, "cannot read a 32-byte digest from %s\n", argv[2]);
        return 1;
    }
    std::vector<uint8_t> sig(ctx.rsa.len);
    rc = rsa_pkcs1_sign(&ctx, digest, sig.data());
    if (rc != 0) {
        fprintf(stderr, "signing failed: %d\n", rc);
        return 1;
    }
    qev_stream out = qev_open(argv[3], "wb");
    if (!out || !qev_write(out.f, sig.data(), sig.size()) || !qev_close(out)) {
        fprintf(stderr, "cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
