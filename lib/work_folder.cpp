#include "work_folder.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "error.h"

namespace vorlax {

WorkFolder::WorkFolder(std::string name_template) {
    const std::string shown = name_template;
    if (!::mkdtemp(name_template.data())) throw_system_error(shown, errno);
    path_ = std::move(name_template);
}

WorkFolder::~WorkFolder() {
    // Nothing to report from a destructor; a folder left behind is harmless litter.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace vorlax
