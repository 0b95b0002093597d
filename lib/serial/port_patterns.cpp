/*
 * Turns port patterns into a list of the ports present now, with one entry per device. Candidate
 * names come from the listed ports and from the folder a pattern names; both sources are filtered
 * by pattern_matches, then sorted, and a name whose PortIdentity is already in the result is
 * dropped. No state is kept between calls, so watch_serial_devices can poll it and compare one
 * result with the next.
 */
#include "serial/port_patterns.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/ascii.h"

namespace vorlax {

namespace {

// "com3" for "COM3" and "\\.\COM3", as Windows compares them.
std::string com_name(const std::string& port) {
    return ascii_lower(port.rfind(R"(\\.\)", 0) == 0 ? std::string_view(port).substr(4)
                                                     : std::string_view(port));
}

bool has_wildcard(std::string_view text) {
    return text.find_first_of("*?[") != std::string_view::npos;
}

// One set "[...]" at the start of `pattern` against `c`; returns the length of
// the set, or 0 when it is not closed (then '[' is a plain character).
std::size_t match_set(std::string_view pattern, char c, bool& matched) {
    std::size_t i = 1;
    const bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
    if (negated) ++i;
    bool in = false;
    bool first = true;
    // A ']' in first place is a member, not the end: "[]a]" matches ']' or 'a' and has length 4. A
    // '-' just before the closing ']' is likewise a plain member.
    for (; i < pattern.size() && (first || pattern[i] != ']'); ++i, first = false) {
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            in = in || (pattern[i] <= c && c <= pattern[i + 2]);
            i += 2;
        } else {
            in = in || pattern[i] == c;
        }
    }
    if (i >= pattern.size()) return 0;
    matched = in != negated;
    return i + 1;
}

}  // namespace

PortIdentity PortIdentity::of(const std::string& port) {
    return {file_id(port), com_name(port)};
}

bool operator==(const PortIdentity& a, const PortIdentity& b) {
    // File ids decide only when both sides have one, so two links to one node are equal. Otherwise
    // the lower-cased names are compared.
    if (a.file && b.file) return *a.file == *b.file;
    return a.name == b.name;
}

bool pattern_matches(std::string_view pattern, std::string_view text) {
    // Iterative, with one point to return to for the last '*': linear in
    // practice and never exponential.
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t star_text = 0;
    while (t < text.size()) {
        // The star first takes no characters; each later mismatch lets it take one more. With
        // "a*bc" on "abbc", 'c' fails against the second 'b', so matching resumes after the star
        // at that 'b' and succeeds.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_text = t;
            continue;
        }
        if (p < pattern.size()) {
            bool matched = false;
            std::size_t step = 1;
            if (pattern[p] == '?') {
                matched = true;
            } else if (pattern[p] == '[' && (step = match_set(pattern.substr(p), text[t], matched)) != 0) {
            } else if (pattern[p] == '\\' && p + 1 < pattern.size()) {
                matched = pattern[p + 1] == text[t];
                step = 2;
            } else {
                // An unclosed set has left step at 0, which would keep p in place after a match.
                step = 1;
                matched = pattern[p] == text[t];
            }
            if (matched) {
                p += step;
                ++t;
                continue;
            }
        }
        if (star == std::string_view::npos) return false;
        p = star + 1;
        t = ++star_text;
    }
    // The text is used up, so what is left of the pattern may only be stars, which match nothing.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

namespace {

// The names and by-id links of `listed` that `pattern` matches.
void listed_names(const std::string& pattern, const std::vector<SerialPortEntry>& listed,
                  std::vector<std::string>& names) {
    for (const SerialPortEntry& entry : listed) {
        if (pattern_matches(pattern, entry.name)) names.push_back(entry.name);
        // Without the check for empty, "*" would match a missing link and add an empty name.
        if (!entry.by_id.empty() && pattern_matches(pattern, entry.by_id)) names.push_back(entry.by_id);
    }
}

// The character devices (and links to them) that `pattern` names in its
// folder; nothing for a pattern without one, or with wildcards in it.
void folder_names(const std::string& pattern, std::vector<std::string>& names) {
    const std::size_t slash = pattern.find_last_of("/\\");
    if (slash == std::string::npos) return;
    // For "/x*" the folder is "/" itself, not an empty path.
    const std::string folder = slash == 0 ? pattern.substr(0, 1) : pattern.substr(0, slash);
    const std::string last = pattern.substr(slash + 1);
    if (has_wildcard(folder)) return;
    std::error_code ec;
    if (!has_wildcard(last)) {
        if (std::filesystem::is_character_file(pattern, ec)) names.push_back(pattern);
        return;
    }
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!pattern_matches(last, name)) continue;
        const std::string path = pattern.substr(0, slash + 1) + name;
        // A separate code, because an error on one entry left in ec would end the whole listing.
        std::error_code kind;
        if (std::filesystem::is_character_file(path, kind)) names.push_back(path);
    }
}

}  // namespace

std::vector<MatchedPort> matching_ports(const std::vector<std::string>& patterns,
                                        const std::vector<SerialPortEntry>& listed) {
    std::vector<std::string> names;
    for (const std::string& pattern : patterns) {
        listed_names(pattern, listed, names);
        folder_names(pattern, names);
    }
    // Sorting comes before duplicates are dropped, since the first name met for a device is the
    // one kept.
    std::stable_sort(names.begin(), names.end(), port_name_before);
    std::vector<MatchedPort> found;
    for (const std::string& name : names) {
        PortIdentity identity = PortIdentity::of(name);
        const bool seen = std::any_of(found.begin(), found.end(),
                                      [&](const MatchedPort& m) { return m.identity == identity; });
        if (!seen) found.push_back({name, std::move(identity), path_stamp(name)});
    }
    return found;
}

}  // namespace vorlax
