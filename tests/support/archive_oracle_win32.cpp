// libarchive as the Windows tests have it: through bsdtar, its own program
// on the build machine (no libarchive is built for Windows here), reading the
// archive by its central directory as libarchive_read_file does.
#include <sstream>

#include "support/archive_oracle.h"
#include "support/test_support.h"

namespace vorlax::test {

Extraction libarchive_read_file(const std::string& path) {
    Extraction read;
    const RunResult listed = run_program("bsdtar", {"-tf", path});
    if (listed.status != 0) {
        read.error = listed.err;
        return read;
    }
    std::istringstream names(listed.out);
    for (std::string name; std::getline(names, name);) {
        const RunResult entry = run_program("bsdtar", {"-xOf", path, name});
        if (entry.status != 0 || !entry.err.empty()) read.error = entry.err;
        read.entries.push_back({name, entry.out, !name.ends_with("/")});
    }
    return read;
}

}  // namespace vorlax::test
