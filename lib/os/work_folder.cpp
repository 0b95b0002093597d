#include "os/work_folder.h"

#include <filesystem>

namespace vorlax {

WorkFolder::WorkFolder(const std::string& name_template) : folder_(create_held_folder(name_template)) {
    // Its files go with it: none is flushed on its own (see write_file_atomic).
    id_ = file_id(folder_.path);
    if (id_) add_scratch_folder(*id_);
}

WorkFolder::~WorkFolder() {
    // Nothing to report from a destructor; a folder left behind is harmless litter.
    if (id_) remove_scratch_folder(*id_);
    std::error_code ec;
    // Let go first: on Windows a held folder cannot be removed, even by its holder.
    folder_.hold.reset();
    std::filesystem::remove_all(folder_.path, ec);
}

}  // namespace vorlax
