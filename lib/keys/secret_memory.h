#pragma once

// Keeping private keys and PINs out of what the process leaves behind: core
// dumps of it, and the heap blocks OpenSSL gives back.
namespace vorlax {

// Turns core dumps off for the rest of the process: a crash or SIGQUIT writes
// none, and other processes of the same user can no longer read its memory.
void keep_out_of_core_dumps();

// Called before a private key or a PIN is read or made: core dumps off, and
// OpenSSL's secure heap started, so the private values OpenSSL keeps lie in
// locked memory that no core dump includes, not even one taken by root.
void guard_key_material();

// True when every block OpenSSL frees is wiped first: its memory functions
// were installed before its first allocation.
bool openssl_frees_wiped();

}  // namespace vorlax
