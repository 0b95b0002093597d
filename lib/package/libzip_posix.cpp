// libzip, loaded by the first call of one of its functions rather than by
// every run (os/shared_library.h): only writing a package and reporting on an
// archive that has no one reading need it.
#include <zip.h>

#include "os/shared_library.h"

namespace {

// The function-local static makes the wrappers below share one library object, built when the
// first of them runs. C++ lets one thread build it while others wait, and if the constructor
// throws, the next call tries again.
const vorlax::SharedLibrary& libzip() {
    static const vorlax::SharedLibrary library(VORLAX_LIBZIP_LIBRARY, "Packages");
    return library;
}

}  // namespace

// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name): the headers' own names
extern "C" {

// Defined under libzip's own name with C linkage, so code written against zip.h links to this
// forwarder unchanged. The name stands twice, as template argument and as string, and the two must
// stay the same when a wrapper is copied for a new function.
int zip_close(zip_t* archive) {
    return vorlax::library_function<&zip_close>(libzip(), "zip_close")(archive);
}
// ZipDiscard in the package reader ends its archives here, which also gives up their source and so
// brings ZIP_SOURCE_FREE to held_source.
void zip_discard(zip_t* archive) {
    vorlax::library_function<&zip_discard>(libzip(), "zip_discard")(archive);
}
// LibzipReader decides by this code: ZIP_ER_EXISTS leads to a second, less strict opening, and
// ZIP_ER_CRC marks an entry whose bytes all came.
int zip_error_code_zip(const zip_error_t* error) {
    return vorlax::library_function<&zip_error_code_zip>(libzip(), "zip_error_code_zip")(error);
}
// Pairs with zip_error_init. LibzipReader runs both between its two attempts, so that the second
// one starts from an empty error.
void zip_error_fini(zip_error_t* error) {
    vorlax::library_function<&zip_error_fini>(libzip(), "zip_error_fini")(error);
}
void zip_error_init(zip_error_t* error) {
    vorlax::library_function<&zip_error_init>(libzip(), "zip_error_init")(error);
}
void zip_error_init_with_code(zip_error_t* error, int code) {
    vorlax::library_function<&zip_error_init_with_code>(libzip(), "zip_error_init_with_code")(error, code);
}
void zip_error_set(zip_error_t* error, int zip_code, int system_code) {
    vorlax::library_function<&zip_error_set>(libzip(), "zip_error_set")(error, zip_code, system_code);
}
const char* zip_error_strerror(zip_error_t* error) {
    return vorlax::library_function<&zip_error_strerror>(libzip(), "zip_error_strerror")(error);
}
// held_source hands this result straight back as its answer to ZIP_SOURCE_ERROR.
zip_int64_t zip_error_to_data(const zip_error_t* error, void* data, zip_uint64_t length) {
    return vorlax::library_function<&zip_error_to_data>(libzip(), "zip_error_to_data")(error, data, length);
}
int zip_fclose(zip_file_t* file) {
    return vorlax::library_function<&zip_fclose>(libzip(), "zip_fclose")(file);
}
zip_int64_t zip_file_add(zip_t* archive, const char* name, zip_source_t* source, zip_flags_t flags) {
    return vorlax::library_function<&zip_file_add>(libzip(), "zip_file_add")(archive, name, source, flags);
}
// The error belongs to the open entry, so it has to be read before zip_fclose.
zip_error_t* zip_file_get_error(zip_file_t* file) {
    return vorlax::library_function<&zip_file_get_error>(libzip(), "zip_file_get_error")(file);
}
int zip_file_set_external_attributes(zip_t* archive, zip_uint64_t index, zip_flags_t flags, zip_uint8_t opsys,
                                     zip_uint32_t attributes) {
    return vorlax::library_function<&zip_file_set_external_attributes>(
        libzip(), "zip_file_set_external_attributes")(archive, index, flags, opsys, attributes);
}
int zip_file_set_mtime(zip_t* archive, zip_uint64_t index, time_t mtime, zip_flags_t flags) {
    return vorlax::library_function<&zip_file_set_mtime>(libzip(), "zip_file_set_mtime")(archive, index,
                                                                                         mtime, flags);
}
const char* zip_file_strerror(zip_file_t* file) {
    return vorlax::library_function<&zip_file_strerror>(libzip(), "zip_file_strerror")(file);
}
// On a null result there is no entry to ask for the reason; it lies with the archive, where
// zip_strerror finds it.
zip_file_t* zip_fopen_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
    return vorlax::library_function<&zip_fopen_index>(libzip(), "zip_fopen_index")(archive, index, flags);
}
zip_int64_t zip_fread(zip_file_t* file, void* buffer, zip_uint64_t length) {
    return vorlax::library_function<&zip_fread>(libzip(), "zip_fread")(file, buffer, length);
}
zip_error_t* zip_get_error(zip_t* archive) {
    return vorlax::library_function<&zip_get_error>(libzip(), "zip_get_error")(archive);
}
// The result may be null, and the text belongs to the archive, so a caller copies what it wants to
// keep longer.
const char* zip_get_name(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
    return vorlax::library_function<&zip_get_name>(libzip(), "zip_get_name")(archive, index, flags);
}
zip_int64_t zip_get_num_entries(zip_t* archive, zip_flags_t flags) {
    return vorlax::library_function<&zip_get_num_entries>(libzip(), "zip_get_num_entries")(archive, flags);
}
// A null result leaves the source with the caller, who must free it; on success the archive owns
// it.
zip_t* zip_open_from_source(zip_source_t* source, int flags, zip_error_t* error) {
    return vorlax::library_function<&zip_open_from_source>(libzip(), "zip_open_from_source")(source, flags,
                                                                                             error);
}
int zip_register_cancel_callback_with_state(zip_t* archive, zip_cancel_callback callback,
                                            void (*ud_free)(void*), void* ud) {
    return vorlax::library_function<&zip_register_cancel_callback_with_state>(
        libzip(), "zip_register_cancel_callback_with_state")(archive, callback, ud_free, ud);
}
int zip_set_file_compression(zip_t* archive, zip_uint64_t index, zip_int32_t method, zip_uint32_t level) {
    return vorlax::library_function<&zip_set_file_compression>(libzip(), "zip_set_file_compression")(
        archive, index, method, level);
}
// For a source made from a callback this ends in ZIP_SOURCE_FREE, where held_source deletes its
// state. Deleting that state separately as well would free it twice.
void zip_source_free(zip_source_t* source) {
    vorlax::library_function<&zip_source_free>(libzip(), "zip_source_free")(source);
}
zip_source_t* zip_source_function(zip_t* archive, zip_source_callback callback, void* userdata) {
    return vorlax::library_function<&zip_source_function>(libzip(), "zip_source_function")(archive, callback,
                                                                                           userdata);
}
// From here on libzip calls back into the program, and held_source in turn calls wrappers of this
// file. That cannot re-enter the building of the static library object, because the outer call had
// it complete before libzip ran.
zip_source_t* zip_source_function_create(zip_source_callback callback, void* userdata, zip_error_t* error) {
    return vorlax::library_function<&zip_source_function_create>(libzip(), "zip_source_function_create")(
        callback, userdata, error);
}
zip_int64_t zip_source_seek_compute_offset(zip_uint64_t offset, zip_uint64_t length, void* data,
                                           zip_uint64_t data_length, zip_error_t* error) {
    return vorlax::library_function<&zip_source_seek_compute_offset>(
        libzip(), "zip_source_seek_compute_offset")(offset, length, data, data_length, error);
}
int zip_stat_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags, zip_stat_t* stat) {
    return vorlax::library_function<&zip_stat_index>(libzip(), "zip_stat_index")(archive, index, flags, stat);
}
// Clears the valid flags, without which a test such as `st.valid & ZIP_STAT_SIZE` would read
// leftover memory.
void zip_stat_init(zip_stat_t* stat) {
    vorlax::library_function<&zip_stat_init>(libzip(), "zip_stat_init")(stat);
}
const char* zip_strerror(zip_t* archive) {
    return vorlax::library_function<&zip_strerror>(libzip(), "zip_strerror")(archive);
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
