// A DLL that the probe module needs: where it is found decides whether the
// module loads (tests/keys/pkcs11_token_test.cpp).
extern "C" __declspec(dllexport) unsigned long vorlax_probe_helper() {
    return 5;  // CKR_GENERAL_ERROR
}
