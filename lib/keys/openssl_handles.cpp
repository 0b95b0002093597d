/*
 * Takes results and errors out of OpenSSL's C interface into owning handles and exceptions.
 */
#include "keys/openssl_handles.h"

#include <openssl/err.h>

#include "base/error.h"

namespace vorlax {

Bignum bn_param(const EVP_PKEY* key, const char* name) {
    // Starting from null makes OpenSSL allocate the number, which the returned handle then owns.
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    return Bignum(bn);
}

std::string openssl_reason() {
    // The newest error is taken before the queue is cleared.
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "no reason given";
    const char* reason = ERR_reason_error_string(code);
    if (reason) return reason;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

void throw_openssl(const std::string& what) {
    throw Error(what + " (" + openssl_reason() + ")");
}

}  // namespace vorlax
