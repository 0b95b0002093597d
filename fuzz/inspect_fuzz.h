// What both inspect targets share: the private file each input is written to,
// and inspect() on it without and with a public key, both reports rendered
// and the JSON one read back.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <string>

#include "error.h"
#include "file_io.h"
#include "inspect.h"
#include "signing.h"
#include "work_folder.h"

namespace vorlax::fuzz {

// A folder of this process alone (mkdtemp), removed when the fuzzer exits,
// with one file (mkstemp) that each input replaces.
class PrivateFiles {
public:
    PrivateFiles() : folder_((std::filesystem::temp_directory_path() / "vorlax-fuzz-XXXXXX").string()) {
        input_ = folder_ / "input-XXXXXX";
        fd_.reset(::mkstemp(input_.data()));
        if (!fd_) std::abort();
        // The known default key's raw public key: signed seeds verify with it.
        Signing signing("");
        signing.load_key(VORLAX_SOURCE_DIR "/keys/default_key.pem");
        public_key_ = add("public_key.bin", signing.get_vk());
    }

    const std::string& input() const { return input_; }
    const std::string& public_key() const { return public_key_; }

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
    std::string public_key_;
};

// The text report escapes what a name may hold: no raw control byte but the line ends.
inline void check_text(const std::string& text) {
    if (std::any_of(text.begin(), text.end(),
                    [](char c) { return c != '\n' && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f); }))
        std::abort();
}

// The JSON report is one object (valid UTF-8, whatever the entry names hold)
// whose "ok" and number of checks are the inspection's own.
inline void check_json(const std::string& text, bool ok, std::size_t checks) {
    const nlohmann::json j = nlohmann::json::parse(text);  // throws, and so aborts, on anything else
    if (!j.is_object() || j.at("ok") != ok) std::abort();
    if (checks != SIZE_MAX && j.at("checks").size() != checks) std::abort();
}

// Inspects `request.file` without and then with the public key. An Error is an
// answer (its message one line, its JSON object not ok); `look` sees each
// inspection; any other exception escapes to libFuzzer as a finding.
template <typename Look>
void inspect_both_ways(const PrivateFiles& files, InspectRequest request, Look look) {
    for (const bool with_key : {false, true}) {
        request.public_key = with_key ? OptionText(files.public_key()) : std::nullopt;
        std::ostringstream text;
        std::ostringstream json;
        try {
            const Inspection inspection = inspect(request);
            look(inspection, with_key);
            print_inspection(inspection, text);
            print_inspection_json(inspection, json);
            check_text(text.str());
            check_json(json.str(), inspection.ok(), inspection.checks.size());
        } catch (const Error& e) {
            const std::string message = e.what();
            if (message.empty() || message.find('\n') != std::string::npos) std::abort();
            std::ostringstream error_json;
            print_inspection_error_json(request.file, message, error_json);
            check_json(error_json.str(), false, SIZE_MAX);
        }
    }
}

}  // namespace vorlax::fuzz
