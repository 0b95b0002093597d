// The private files a fuzz target reads its inputs from: a folder of this
// process alone (mkdtemp), removed when the fuzzer exits, with one file
// (mkstemp) that each input replaces, so no link planted at a guessable name
// in the temporary folder is ever followed.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "os/file_io.h"
#include "os/work_folder.h"

namespace vorlax::fuzz {

class PrivateFiles {
public:
    PrivateFiles() : folder_((std::filesystem::temp_directory_path() / "vorlax-fuzz-XXXXXX").string()) {
        input_ = folder_ / "input-XXXXXX";
        fd_.reset(::mkstemp(input_.data()));
        if (!fd_) std::abort();
    }

    const std::string& input() const { return input_; }

    // Replaces the input file's content with `data`.
    void write_input(std::span<const std::uint8_t> data) const {
        if (::ftruncate(fd_.get(), 0) != 0) std::abort();
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n =
                ::pwrite(fd_.get(), data.data() + done, data.size() - done, static_cast<off_t>(done));
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
    }

    // A further file of the folder, written once.
    std::string add(const std::string& name, std::span<const std::uint8_t> data) const {
        std::string path = folder_ / name;
        const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd || ::write(fd.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size()))
            std::abort();
        return path;
    }

private:
    WorkFolder folder_;
    std::string input_;
    UniqueFd fd_;
};

}  // namespace vorlax::fuzz
