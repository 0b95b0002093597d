// A PKCS#11 module in name only, which imports a DLL of its own
// (pkcs11_probe_helper_win32.cpp): that it loads at all is what the tests
// look at. Its one entry point fails with what the helper gives, so that a
// load is told by the error it reports.
extern "C" __declspec(dllimport) unsigned long vorlax_probe_helper();

extern "C" __declspec(dllexport) unsigned long C_GetFunctionList(void** functions) {
    *functions = nullptr;
    return vorlax_probe_helper();
}
