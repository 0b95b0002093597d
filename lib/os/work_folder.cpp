#include "os/work_folder.h"

#include <filesystem>

namespace vorlax {

WorkFolder::WorkFolder(const std::string& name_template) : folder_(create_held_folder(name_template)) {}

WorkFolder::~WorkFolder() {
    // Nothing to report from a destructor; a folder left behind is harmless litter.
    std::error_code ec;
    // Let go first: on Windows a held folder cannot be removed, even by its holder.
    folder_.hold.reset();
    std::filesystem::remove_all(folder_.path, ec);
}

}  // namespace vorlax
