#include "console/yes_no_prompt.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vorlax {
namespace {

// The command line only ever asks with "no" as the default; the other
// default shows its own suffix and answers an empty line with yes.
TEST(YesNoPrompt, DefaultYes) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"\n", true}, {"n\n", false}, {"No\n", false}, {"?\nY\n", true}};
    for (const auto& [input, answer] : cases) {
        std::istringstream in(input);
        std::ostringstream out;
        EXPECT_EQ(query_func("Go on?", true, in, out), answer) << input;
        EXPECT_TRUE(out.str().starts_with("Go on?  [Y/n]\n")) << out.str();
    }
}

}  // namespace
}  // namespace vorlax
