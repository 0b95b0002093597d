#pragma once

#include <CLI/CLI.hpp>

#include "base/option_text.h"
#include "records/image_descriptor.h"

namespace vorlax {

// How one image slot's options are named and described.
struct SlotNames {
    const char* option;     // "app1": --app1_start_address, --app1_version, ...
    const char* described;  // "application 1": "... of the application 1 image"
};

// Adds a slot's options: --<slot>_start_address, --<slot>_version, then
// --<slot>_activation when `activation` is given, and --<slot>_bin. In a
// required slot every one of them is required.
void add_slot_options(CLI::App* cmd, const SlotNames& slot, bool required, ImageTexts& texts,
                      OptionText* activation = nullptr);

}  // namespace vorlax
