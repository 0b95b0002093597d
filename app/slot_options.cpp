/*
 * Adds the options that describe one image slot, for both the boot settings and the pack commands.
 * The option names are built from the slot's name and the help texts from its description.
 */
#include "slot_options.h"

#include <string>
#include <vector>

namespace vorlax {

void add_slot_options(CLI::App* cmd, const SlotNames& slot, bool required, ImageTexts& texts,
                      OptionText* activation) {
    // For example, "bank1" gives the prefix "--bank1_", and so "--bank1_start_address".
    const std::string name = std::string("--") + slot.option + "_";
    const std::string image = std::string(slot.described) + " image";
    std::vector<CLI::Option*> added = {
        cmd->add_option(name + "start_address", texts.start_address,
                        "Start address of the " + image + ", hex value (e.g. 0x00010000)"),
        cmd->add_option(name + "version", texts.version,
                        "Version of the " + image + ", hex value (e.g. 0x00000100)"),
    };
    // A null pointer means the slot has no activation option.
    if (activation) {
        added.push_back(cmd->add_option(name + "activation", *activation,
                                        "\"yes\" marks the " + image + " as activated"));
    }
    added.push_back(cmd->add_option(name + "bin", texts.bin,
                                    "The " + image +
                                        " file: a .bin, or an ELF, Intel HEX or S-record file, "
                                        "whose flat image must load at the start address"));
    // Applied to the collected options at the end, so the activation option, when present, becomes
    // required along with the others.
    if (required) {
        for (CLI::Option* option : added)
            option->required();
    }
}

}  // namespace vorlax
