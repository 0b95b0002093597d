#include "work_folder.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "error.h"

namespace vorlax {

WorkFolder::WorkFolder(const std::string& prefix) {
    std::string name = prefix + "XXXXXX";
    if (!::mkdtemp(name.data())) throw_system_error(prefix + "XXXXXX", errno);
    path_ = std::move(name);
}

WorkFolder::~WorkFolder() {
    // Nothing to report from a destructor; a folder left behind is harmless litter.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace vorlax
