/*
 * Picks from a list the name nearest to what was typed, or none if nothing is near enough. Both
 * sides are folded to one spelling, then candidates are ranked by how many typed letters they lack
 * in order, with edit distance deciding between equals.
 */
#include "base/closest_name.h"

#include <algorithm>
#include <tuple>

#include "base/ascii.h"

namespace vorlax {

namespace {

std::string comparable(std::string_view name) {
    // For an empty or all-dash name the search gives npos; min caps it at the length, so the
    // result is empty.
    name.remove_prefix(std::min(name.find_first_not_of('-'), name.size()));
    std::string text = ascii_lower(name);
    std::replace(text.begin(), text.end(), '-', '_');
    return text;
}

// The length of the longest sequence of letters found in both, in order.
std::size_t common_letters(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1, 0);
    for (const char c : a) {
        std::size_t diagonal = 0;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Still the value for the previous letter of a, saved because the next column needs it
            // as its diagonal.
            const std::size_t above = row[j];
            row[j] = c == b[j - 1] ? diagonal + 1 : std::max(row[j], row[j - 1]);
            diagonal = above;
        }
    }
    return row.back();
}

// Levenshtein distance: letters inserted, removed or replaced.
std::size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row.back();
}

}  // namespace

std::optional<std::string> closest_name(std::string_view typed, const std::vector<std::string>& names) {
    const std::string word = comparable(typed);
    if (word.empty()) return std::nullopt;
    std::optional<std::string> best;
    std::tuple<std::size_t, std::size_t> best_rank{};
    for (const std::string& name : names) {
        const std::string candidate = comparable(name);
        const std::size_t not_found = word.size() - common_letters(word, candidate);
        // Integer division: one or two letters must all be found, three to five may miss one.
        // Extra letters in the candidate count only in the edit distance.
        if (not_found > word.size() / 3) continue;
        const std::tuple<std::size_t, std::size_t> rank{not_found, edit_distance(word, candidate)};
        // Strictly less, so the earlier of equally ranked names stays.
        if (!best || rank < best_rank) {
            best = name;
            best_rank = rank;
        }
    }
    return best;
}

}  // namespace vorlax
