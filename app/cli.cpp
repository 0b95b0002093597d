#include "cli.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/closest_name.h"
#include "base/error.h"
#include "base/warnings.h"
#include "commands.h"
#include "exit_status.h"
#include "keys/pkcs11_uri.h"
#include "os/interruption.h"
#include "os/terminal.h"

namespace vorlax {

namespace {

// The command the user reached: the deepest subcommand that was parsed.
const CLI::App* reached_command(const CLI::App& cli) {
    const CLI::App* app = &cli;
    for (;;) {
        auto chosen = app->get_subcommands();
        if (chosen.empty()) return app;
        app = chosen.front();
    }
}

std::string command_path(const CLI::App* app) {
    std::string path = app->get_name();
    for (const CLI::App* parent = app->get_parent(); parent; parent = parent->get_parent())
        path.insert(0, parent->get_name() + " ");
    return path;
}

std::vector<const CLI::App*> commands_of(const CLI::App& group) {
    return group.get_subcommands([](const CLI::App* sub) { return !sub->get_name().empty(); });
}

std::vector<std::string> command_names(const CLI::App& group) {
    const std::vector<const CLI::App*> commands = commands_of(group);
    std::vector<std::string> names(commands.size());
    std::transform(commands.begin(), commands.end(), names.begin(),
                   [](const CLI::App* sub) { return sub->get_name(); });
    return names;
}

// Long options as "--name", short ones as "-n".
std::vector<std::string> option_names(const CLI::App& command) {
    std::vector<std::string> names;
    const auto add = [&names](const std::vector<std::string>& found, const char* dashes) {
        std::transform(found.begin(), found.end(), std::back_inserter(names),
                       [dashes](const std::string& name) { return dashes + name; });
    };
    for (const CLI::Option* option : command.get_options()) {
        add(option->get_lnames(), "--");
        add(option->get_snames(), "-");
    }
    return names;
}

std::string did_you_mean(const std::string& word, const std::vector<std::string>& names) {
    const std::optional<std::string> close = closest_name(word, names);
    return close ? "; did you mean '" + *close + "'?" : "";
}

// "unknown command 'otasigned' in 'pack'", with the closest of the group's
// commands. The word is shown as given, PIN included: callers hide it.
std::string unknown_command(const CLI::App& group, const std::string& word) {
    std::string text = "unknown command '" + word + "'";
    if (group.get_parent()) {
        const std::string path = command_path(&group);
        text += " in '" + path.substr(path.find(' ') + 1) + "'";
    }
    return text + did_you_mean(word, command_names(group));
}

std::string unknown_option(const CLI::App& command, const std::string& word) {
    const std::string name = shown_message(word.substr(0, word.find('=')));
    return "unknown option '" + name + "'" + did_you_mean(name, option_names(command));
}

// CLI11 keeps a word that no command or option of the line takes in
// remaining() of the command it reached, and then complains in general terms
// ("A subcommand is required", "--x is required", "... not expected"). The
// first such word is named instead, when it is an option, or a command where
// a group expects one; a value after an unknown option may have been taken as
// an argument, so the option is looked for among all the words.
std::optional<std::string> unknown_word(const CLI::App& cli) {
    std::vector<const CLI::App*> chain;
    for (const CLI::App* app = reached_command(cli); app; app = app->get_parent())
        chain.insert(chain.begin(), app);
    for (const CLI::App* app : chain) {
        for (const std::string& word : app->remaining()) {
            const bool option = word.size() > 1 && word[0] == '-' && word != "--" &&
                                !std::isdigit(static_cast<unsigned char>(word[1]));
            if (option) return unknown_option(*app, word);
            if (!commands_of(*app).empty()) return unknown_command(*app, shown_message(word));
        }
    }
    return std::nullopt;
}

// A usage error of this file, whose text hides the PIN of any word it quotes.
class ShownUsageError : public UsageError {
public:
    using UsageError::UsageError;
};

// Exposes the library's own usage line so errors show the same line as --help.
class UsageFormatter : public CLI::Formatter {
public:
    using CLI::Formatter::make_usage;
};

int report_usage_error(const CLI::App& cli, const std::string& message) {
    const CLI::App* app = reached_command(cli);
    std::cerr << UsageFormatter().make_usage(app, command_path(app)) << message << '\n'
              << "Run with --help for more information.\n";
    return EXIT_USAGE;
}

// `help [GROUP [COMMAND]]` prints the page that `GROUP COMMAND --help` prints.
void setup_help_command(CLI::App& cli) {
    auto words = std::make_shared<std::vector<std::string>>();
    CLI::App* help =
        cli.add_subcommand("help", "Print the help page of a group or command: help [GROUP [COMMAND]]");
    help->add_option("command", *words, "The group and command whose page to print");
    help->callback([&cli, words] {
        const CLI::App* page = &cli;
        for (const std::string& word : *words) {
            const std::vector<const CLI::App*> commands = commands_of(*page);
            const auto next = std::find_if(commands.begin(), commands.end(),
                                           [&word](const CLI::App* sub) { return sub->get_name() == word; });
            if (next == commands.end()) throw ShownUsageError(unknown_command(*page, shown_message(word)));
            page = *next;
        }
        std::cout << page->get_formatter()->make_help(page, command_path(page), CLI::AppFormatMode::Normal);
    });
}

using GroupSetup = void (*)(CLI::App&);

struct Group {
    std::string_view name;
    GroupSetup setup;
};

// The groups in the order of the help page; the version command comes first
// and is in every tree, as is its --version flag.
constexpr Group GROUPS[] = {
    {"bootsetting", setup_bootsetting_commands},
    {"pack", setup_pack_commands},
    {"keys", setup_keys_commands},
    {"test", setup_test_command},
    {"ius", setup_ius_commands},
    {"inspect", setup_inspect_command},
};

std::unique_ptr<CLI::App> make_root() {
    auto cli = std::make_unique<CLI::App>("", "vorlax");
    // Set before the commands are added, which inherit it: on Windows CLI11
    // would read "/fw/app.bin" as an option.
    cli->allow_windows_style_options(false);
    cli->require_subcommand(1);
    setup_version_command(*cli);
    return cli;
}

// The root with the version command and the group `name` names, or none.
std::unique_ptr<CLI::App> group_tree(std::string_view name) {
    if (name == "version") return make_root();
    for (const Group& group : GROUPS) {
        if (group.name != name) continue;
        std::unique_ptr<CLI::App> cli = make_root();
        group.setup(*cli);
        return cli;
    }
    return nullptr;
}

// Parses with the tree the first word needs; a line that tree does not take
// (a usage error, a help or version request) is parsed again by the whole
// tree, whose messages and pages name every command. No command has run by
// then: CLI11 runs a command's callback once the whole line has parsed, and
// the callbacks throw no error of CLI11's. `cli` is the tree that parsed last.
void parse_command_line(std::unique_ptr<CLI::App>& cli, int argc, char** argv) {
    cli = group_tree(argc > 1 ? std::string_view(argv[1]) : std::string_view());
    if (cli) {
        try {
            cli->parse(argc, argv);
            return;
        } catch (const CLI::ParseError&) {
        }
    }
    cli = make_cli();
    cli->parse(argc, argv);
}

}  // namespace

std::unique_ptr<CLI::App> make_cli() {
    std::unique_ptr<CLI::App> cli = make_root();
    for (const Group& group : GROUPS)
        group.setup(*cli);
    setup_help_command(*cli);
    return cli;
}

std::unique_ptr<CLI::App> make_cli(std::string_view group) {
    std::unique_ptr<CLI::App> cli = group_tree(group);
    return cli ? std::move(cli) : make_cli();
}

int run_cli(int argc, char** argv) {
    open_missing_standard_streams();
    const ConsoleStreams console;
    install_interruption_handlers();
    std::unique_ptr<CLI::App> cli;
    try {
        parse_command_line(cli, argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return cli->exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return cli->exit(e);
    } catch (const CLI::CallForVersion& e) {
        return cli->exit(e);
    } catch (const CLI::ParseError& e) {
        // A word may be a key's URI with its PIN, and CLI11 quotes the words it
        // rejects; unknown_word hides the one it names, keeping the text after it.
        return report_usage_error(*cli, unknown_word(*cli).value_or(shown_message(e.what())));
    } catch (const Interrupted& e) {
        // Everything the command held has been put back by the unwinding.
        std::cout.flush();
        end_by_signal(e.signal_number());
    } catch (const StrictStop& e) {
        // The warning was shown; nothing in the command line is to mend.
        std::cout.flush();
        std::cerr << shown_message(e.what()) << '\n';
        return EXIT_USAGE;
    } catch (const UsageError& e) {
        std::cout.flush();
        const bool shown = dynamic_cast<const ShownUsageError*>(&e) != nullptr;
        return report_usage_error(*cli, shown ? e.what() : shown_message(e.what()));
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << e.what() << '\n';
        return EXIT_FAILURE_RUN;
    }
    // A stop that came after the last step still ends the run by its signal.
    if (const int sig = pending_interruption(); sig != 0) {
        std::cout.flush();
        end_by_signal(sig);
    }
    return EXIT_OK;
}

}  // namespace vorlax
