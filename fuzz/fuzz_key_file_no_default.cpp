// The key file target again, built with no known default key configured.
#define VORLAX_FUZZ_NO_DEFAULT_KEY
#include "fuzz_key_file.cpp"  // NOLINT(bugprone-suspicious-include): the same target, one setting changed
