#pragma once

// Owners of the OpenSSL objects the key code holds, so no path leaks one on an
// exception; OpenSSL's error text; memory for secrets that is wiped on release.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorlax {

// The deleter of a handle: OpenSSL's own free function `F` for the object.
template <auto F>
struct OpensslFree {
    template <typename T>
    void operator()(T* p) const {
        F(p);
    }
};

using Pkey = std::unique_ptr<EVP_PKEY, OpensslFree<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, OpensslFree<EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, OpensslFree<EVP_MD_CTX_free>>;
using Signature = std::unique_ptr<EVP_SIGNATURE, OpensslFree<EVP_SIGNATURE_free>>;
using Bio = std::unique_ptr<BIO, OpensslFree<BIO_free>>;
// Wiped before it is freed: it may hold a private value.
using Bignum = std::unique_ptr<BIGNUM, OpensslFree<BN_clear_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, OpensslFree<ECDSA_SIG_free>>;
using EncoderCtx = std::unique_ptr<OSSL_ENCODER_CTX, OpensslFree<OSSL_ENCODER_CTX_free>>;
using DecoderCtx = std::unique_ptr<OSSL_DECODER_CTX, OpensslFree<OSSL_DECODER_CTX_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, OpensslFree<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, OpensslFree<OSSL_PARAM_free>>;

// The BIGNUM parameter `name` of `key` (a coordinate, the private value);
// null when the key has none, with OpenSSL's reason left in its error queue.
Bignum bn_param(const EVP_PKEY* key, const char* name);

// OpenSSL's reason for the last failure, emptying its error queue.
std::string openssl_reason();

// Fails with `what` and OpenSSL's reason in brackets.
[[noreturn]] void throw_openssl(const std::string& what);

// Memory that is wiped before it is given back, so the key texts and PINs
// the tool holds do not linger in the heap blocks it frees (a vector's
// regrowth included); OpenSSL's own blocks are wiped by secret_memory.
template <typename T>
struct CleansingAllocator {
    using value_type = T;
    CleansingAllocator() = default;
    // Implicit, as the allocator requirements want of the rebinding constructor.
    template <typename U>
    // cppcheck-suppress noExplicitConstructor
    CleansingAllocator(const CleansingAllocator<U>& /*other*/) {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) {
        OPENSSL_cleanse(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    bool operator==(const CleansingAllocator& /*other*/) const { return true; }
};
using SecretBytes = std::vector<unsigned char, CleansingAllocator<unsigned char>>;

inline std::string_view as_text(const SecretBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace vorlax
