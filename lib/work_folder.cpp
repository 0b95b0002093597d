#include "work_folder.h"

#include <filesystem>

#include "file_io.h"

namespace vorlax {

WorkFolder::WorkFolder(const std::string& name_template) : path_(create_private_folder(name_template)) {}

WorkFolder::~WorkFolder() {
    // Nothing to report from a destructor; a folder left behind is harmless litter.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace vorlax
