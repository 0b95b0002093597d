// What both inspect targets share: the private file each input is written to,
// and inspect() on it without and with a public key, both reports rendered
// and the JSON one read back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <string>

#include "base/error.h"
#include "inspect/inspect.h"
#include "inspect/inspect_report.h"
#include "keys/signing.h"
#include "private_files.h"

namespace vorlax::fuzz {

// The private files, with the known default key's raw public key among them:
// signed seeds verify with it.
class InspectFiles : public PrivateFiles {
public:
    InspectFiles() {
        Signing signing("");
        signing.load_key(VORLAX_SOURCE_DIR "/keys/default_key.pem");
        public_key_ = add("public_key.bin", signing.get_vk());
    }

    const std::string& public_key() const { return public_key_; }

private:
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
void inspect_both_ways(const InspectFiles& files, InspectRequest request, Look look) {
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
