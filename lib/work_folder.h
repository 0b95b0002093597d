#pragma once

#include <string>

namespace vorlax {

// A private folder (owner-only, a fresh name that nothing else uses) in which
// a command assembles its output; it is removed with its contents when the
// object goes out of scope, whether the command succeeded or failed.
class WorkFolder {
public:
    // Creates the folder from a template ending in "XXXXXX" (see create_private_folder).
    explicit WorkFolder(const std::string& name_template);
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace vorlax
