#include "keys/secret_memory.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vorlax {

namespace {

// Room for the largest key file read (64 KiB) and its DER at once; OpenSSL
// fails an allocation rather than leave a full secure heap.
constexpr std::size_t SECURE_HEAP_SIZE = std::size_t{128} * 1024;
constexpr std::size_t SECURE_HEAP_MIN_BLOCK = 16;

// Each block OpenSSL takes carries its size in front, so that freeing it can
// wipe it: OpenSSL frees DER and PEM buffers of a key without cleansing them.
constexpr std::size_t HEADER_SIZE = alignof(std::max_align_t);

unsigned char* block_of(void* p) {
    return static_cast<unsigned char*>(p) - HEADER_SIZE;
}

std::size_t size_of(void* p) {
    std::size_t size = 0;
    std::memcpy(&size, block_of(p), sizeof size);
    return size;
}

void* wiped_malloc(std::size_t size, const char* /*file*/, int /*line*/) {
    // OpenSSL's own allocator gives nothing for nothing, too.
    if (size == 0 || size > SIZE_MAX - HEADER_SIZE) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(HEADER_SIZE + size));
    if (!block) return nullptr;
    std::memcpy(block, &size, sizeof size);
    return block + HEADER_SIZE;
}

void wiped_free(void* p, const char* /*file*/, int /*line*/) {
    if (!p) return;
    unsigned char* block = block_of(p);
    OPENSSL_cleanse(block, HEADER_SIZE + size_of(p));
    std::free(block);
}

// Always moves, so the old block is wiped too.
void* wiped_realloc(void* p, std::size_t size, const char* file, int line) {
    if (!p) return wiped_malloc(size, file, line);
    if (size == 0) {
        wiped_free(p, file, line);
        return nullptr;
    }
    void* moved = wiped_malloc(size, file, line);
    if (!moved) return nullptr;
    std::memcpy(moved, p, std::min(size, size_of(p)));
    wiped_free(p, file, line);
    return moved;
}

// Installed while the program starts: OpenSSL accepts memory functions only
// before its first allocation, which may come long before any key is read.
const bool frees_wiped = CRYPTO_set_mem_functions(wiped_malloc, wiped_realloc, wiped_free) == 1;

}  // namespace

void guard_key_material() {
    keep_out_of_core_dumps();
    // Without a secure heap (no mmap, say) OpenSSL falls back to the ordinary
    // one, whose blocks are still wiped when freed.
    if (CRYPTO_secure_malloc_initialized() == 0)
        CRYPTO_secure_malloc_init(SECURE_HEAP_SIZE, SECURE_HEAP_MIN_BLOCK);
}

bool openssl_frees_wiped() {
    return frees_wiped;
}

}  // namespace vorlax
