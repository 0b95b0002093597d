#include "support/command_tree.h"

#include <deque>
#include <memory>
#include <utility>

#include "cli.h"

namespace vorlax::test {

namespace {

TreeCommand describe(const CLI::App& app, const std::string& path) {
    TreeCommand command{path, {}, {}, {}, {}, {}};
    for (const CLI::Option* option : app.get_options()) {
        if (option->get_positional()) {
            command.positionals.push_back(option->get_name(true));
            continue;
        }
        for (const std::string& name : option->get_snames())
            command.names.push_back("-" + name);
        for (const std::string& name : option->get_lnames()) {
            command.names.push_back("--" + name);
            command.long_names.push_back("--" + name);
            if (option->get_expected_max() == 0) command.flags.push_back("--" + name);
        }
    }
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        command.subcommands.push_back(sub->get_name());
    return command;
}

// Breadth first, so vorlax itself comes first and each group before its commands.
std::vector<TreeCommand> tree_of(const CLI::App& cli) {
    std::vector<TreeCommand> tree;
    std::deque<std::pair<const CLI::App*, std::string>> pending = {{&cli, ""}};
    while (!pending.empty()) {
        const auto [app, path] = pending.front();
        pending.pop_front();
        tree.push_back(describe(*app, path));
        for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; }))
            pending.emplace_back(sub, path.empty() ? sub->get_name() : path + " " + sub->get_name());
    }
    return tree;
}

}  // namespace

std::vector<TreeCommand> command_tree() {
    return tree_of(*make_cli());
}

std::vector<TreeCommand> command_tree(std::string_view group) {
    return tree_of(*make_cli(group));
}

}  // namespace vorlax::test
