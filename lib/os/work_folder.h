#pragma once

#include <optional>
#include <string>

#include "os/file_io.h"

namespace vorlax {

// A private folder (owner-only, a fresh name that nothing else uses) in which
// a command assembles its output; it is removed with its contents when the
// object goes out of scope, whether the command succeeded or failed. It is
// held while it exists, so a later run removes it only if this one was killed.
// It is a scratch folder (see file_io.h): the files written in it are not
// flushed, since they go with it.
class WorkFolder {
public:
    // Creates the folder from a template ending in "XXXXXX" (see create_private_folder).
    explicit WorkFolder(const std::string& name_template);
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    const std::string& path() const { return folder_.path; }
    std::string operator/(const std::string& name) const { return folder_.path + "/" + name; }

private:
    HeldFolder folder_;
    std::optional<FileId> id_;
};

}  // namespace vorlax
