// The Windows build check: `make cross-check` links this with the library's
// _win32.cpp files and its portable files, so the link proves that every
// operation of each platform interface exists for Windows. It is never run
// here; run on Windows it turns crash dumps off, copies a file through a work folder, shows the
// console's width, the processors it may use and whether the file may be
// trusted, lists the serial ports and pings one.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>

#include "base/error.h"
#include "keys/secret_memory.h"
#include "os/cpu_count.h"
#include "os/file_io.h"
#include "os/interruption.h"
#include "os/terminal.h"
#include "os/trusted_file.h"
#include "os/work_folder.h"
#include "serial/serial_ports.h"
#include "serial/serial_transport.h"

namespace {

using namespace vorlax;

// Names and file identities are compared before anything is written, and target is replaced only
// after each trial write under the work folder has returned without throwing.
void copy_through_work_folder(const std::string& input, const std::string& output) {
    if (names_nothing(input) || !is_regular_file(input)) throw Error(input + ": not a regular file");
    OpenedFile file = open_regular_file(input);
    std::vector<std::uint8_t> head(16);
    // The buffer shrinks to the count read_up_to returns, so notes.txt states that count: a return
    // of 5 gives "first 5 bytes", not 16.
    head.resize(read_up_to(file.fd.get(), head, input, 0));
    const std::vector<std::uint8_t> data = read_file(input);

    const std::string target = output_target(output);
    check_not_an_input(target, {input});
    check_distinct_outputs({resolve_links(output), output + ".spare"});
    // Compares file identities, since two different path texts can lead to one file.
    if (file_id(input) == file_id(target)) throw Error(target + ": the input itself");
    remove_leftovers_beside(target);
    const WorkFolder work(temp_template_beside(target, ".work-"));
    if (!is_directory(work.path())) throw Error(work.path() + ": no work folder");
    write_file_atomic(work / "copy", data, FileAccess::owner_only);
    write_file_atomic(work / "notes.txt",
                      "first " + std::to_string(head.size()) + " bytes" + std::string(text_line_end()));
    std::vector<std::uint8_t> read_back;
    WriteOptions once;
    once.replacing = Replacing::nothing;
    // The options hold a pointer, so read_back has to be declared before the write and live
    // through it.
    once.read_back = &read_back;
    write_file_atomic(work / "once", data, once);
    if (read_back != data) throw Error(work / "once" + ": read back differs");
    {
        // The inner block ends the life of pieces before the finished copy is moved to target.
        PendingFile pieces(work / "pieces", work / "pieces");
        pieces.write_at(0, data, work / "pieces");
        pieces.commit(work / "pieces");
    }
    replace_file(work / "copy", target);
    const std::string spare = create_private_folder(temp_template_beside(output, ".spare-"));
    std::printf("%s\n", spare.c_str());
}

void show_console() {
    const std::tm now = local_time(std::time(nullptr));
    std::printf("%d columns, %s, %02d:%02d, %u processors\n", terminal_columns(StandardStream::output),
                is_terminal(StandardStream::input) ? "interactive" : "batch", now.tm_hour, now.tm_min,
                usable_cpu_count());
}

void show_trust(const std::string& path) {
    // The verdict and the printed path both come from this one open file, so this function does
    // not look path up again between them. An empty why means that no reason was found.
    const OpenedFile file = open_file_to_trust(path);
    const std::optional<std::string> why = why_untrusted(file, FolderCheck::folders_too);
    std::printf("%s: %s\n", open_file_path(file).c_str(), why ? why->c_str() : "trusted");
}

bool ping_port(const std::string& port) {
    SERIAL_TRANSPORT line(port, 115200);
    line.open();
    // The array has RECEIVE_LIMIT elements, and the language fills those after the first two with
    // zero.
    const std::uint8_t ping[SERIAL_TRANSPORT::RECEIVE_LIMIT] = {0xAA, 1};
    line.send(ping);
    const std::vector<std::uint8_t> answer = line.receive(std::chrono::seconds(1));
    line.pause(std::chrono::milliseconds(1));
    (void)line.discard_until_quiet(std::chrono::milliseconds(50), std::chrono::seconds(1));
    line.close();
    // Only the length decides: an answer one byte short gives false, and the contents are not
    // compared.
    return answer.size() == SERIAL_TRANSPORT::RECEIVE_LIMIT;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    open_missing_standard_streams();
    install_interruption_handlers();
    ignore_broken_pipe();
    keep_out_of_core_dumps();
    try {
        // Each missing argument has its own default: with one argument, that file is copied to
        // copy.bin and the port is COM1.
        copy_through_work_folder(!args.empty() ? args[0] : "image.bin",
                                 args.size() > 1 ? args[1] : "copy.bin");
        throw_if_interrupted();
        show_console();
        print_serial_ports(list_serial_ports(), std::cout);
        show_trust(!args.empty() ? args[0] : "image.bin");
        // An answer of the wrong length and a caught Error both end with status 1; of the two,
        // only the Error prints a message here.
        return ping_port(args.size() > 2 ? args[2] : "COM1") ? 0 : 1;
    } catch (const Interrupted& e) {
        end_by_signal(e.signal_number());
    } catch (const Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
