// Any bytes as the file `inspect` is given (seeded with packages): it answers
// with a report or the tool's own one-line error, and both reports render,
// the JSON one as a single valid object whatever bytes the entry names hold.
#include <cstdint>

#include "inspect_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const vorlax::fuzz::InspectFiles files;
    files.write_input({data, size});
    vorlax::InspectRequest request;
    request.file = files.input();
    vorlax::fuzz::inspect_both_ways(files, request, [](const vorlax::Inspection&, bool) {});
    return 0;
}
