// The reader of the PEM-style key files that rsagen writes, and rsacheck.
#pragma once

#include "rsa_key.h"

// rsacheck's code when neither key option is given.
inline constexpr int QEV_RSACHECK_NO_KEY = 11112;

// Reads the RSA section of a PEM-style key file into the context, which it
// initialises itself (so the key takes the CRT path). 0, or -1 when the file
// cannot be opened, holds no section boundary line, goes beyond the reader's
// limits or holds an integer of a form rsagen does not write.
int qev_q3_load_pem_key(qev_rsa_context* ctx, const char* path);
