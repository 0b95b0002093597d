#include "cli.h"

#include <iostream>

#include "commands.h"
#include "error.h"
#include "exit_status.h"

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

}  // namespace

std::unique_ptr<CLI::App> make_cli() {
    auto cli = std::make_unique<CLI::App>("", "vorlax");
    cli->require_subcommand(1);
    setup_version_command(*cli);
    setup_bootsetting_commands(*cli);
    setup_pack_commands(*cli);
    setup_keys_commands(*cli);
    setup_test_command(*cli);
    setup_ius_commands(*cli);
    setup_inspect_command(*cli);
    return cli;
}

int run_cli(int argc, char** argv) {
    std::unique_ptr<CLI::App> cli = make_cli();
    try {
        cli->parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return cli->exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return cli->exit(e);
    } catch (const CLI::ParseError& e) {
        return report_usage_error(*cli, e.what());
    } catch (const UsageError& e) {
        std::cout.flush();
        return report_usage_error(*cli, e.what());
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << e.what() << '\n';
        return EXIT_FAILURE_RUN;
    }
    return EXIT_OK;
}

}  // namespace vorlax
