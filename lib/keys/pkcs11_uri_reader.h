#pragma once

#include <p11-kit/pkcs11.h>

#include "keys/pkcs11_uri.h"

namespace vorlax {

// What the token code needs of a URI's reader beyond Pkcs11Uri, defined by
// each of the two readers (p11-kit's in pkcs11_uri.cpp, ours in
// pkcs11_uri_parts.cpp): whether the module, slot or token described matches every attribute of its
// kind that `uri` gives; one the URI does not give matches anything.
bool uri_matches(const Pkcs11Uri& uri, const CK_INFO& module);
bool uri_matches(const Pkcs11Uri& uri, const CK_SLOT_INFO& slot);
bool uri_matches(const Pkcs11Uri& uri, const CK_TOKEN_INFO& token);

}  // namespace vorlax
