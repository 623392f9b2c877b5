#include "Quandrel/core/wording/ErrorCopy.h"

#include "Quandrel/core/util/Unicode.h"
#include "Quandrel/core/wording/DesktopWords.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>
#include <vector>

namespace quandrel::ErrorCopy {

namespace {

constexpr std::string_view checkConnection = " – check connection";
constexpr std::string_view seeDetails = "Couldn't sync. See Details…";

bool containsAny(std::string_view text, std::initializer_list<std::string_view> keywords) {
    return std::any_of(keywords.begin(), keywords.end(),
                       [text](std::string_view keyword) { return text.find(keyword) != std::string_view::npos; });
}

bool isAsciiAlnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isNameChar(char c) {
    return isAsciiAlnum(c) || c == '.' || c == '_' || c == '-';
}

// Every non-overlapping match, left to right, of "[A-Za-z0-9._-]+\.[A-Za-z0-9]{1,8}" with greedy, backtracking
// semantics. Done by hand because a backtracking regex engine recurses once per character and error texts can
// carry long response bodies. A match lies within one run of name characters; from the start of the run the
// greedy prefix backs off to the last dot that is followed by an alphanumeric character, and the extension then
// takes up to eight alphanumerics. The search resumes right after the match, possibly inside the same run.
std::vector<std::string_view> nameMatches(std::string_view text) {
    std::vector<std::string_view> matches;
    std::size_t position = 0;
    while (position < text.size()) {
        if (!isNameChar(text[position])) {
            ++position;
            continue;
        }
        const std::size_t start = position;
        std::size_t runEnd = start;
        while (runEnd < text.size() && isNameChar(text[runEnd])) {
            ++runEnd;
        }
        std::size_t dot = std::string_view::npos;
        for (std::size_t k = runEnd - 1; k > start; --k) {
            if (text[k] == '.' && k + 1 < runEnd && isAsciiAlnum(text[k + 1])) {
                dot = k;
                break;
            }
        }
        if (dot == std::string_view::npos) {
            // No later start inside this run can match either: its dots are a subset of these.
            position = runEnd;
            continue;
        }
        std::size_t end = dot + 1;
        while (end < runEnd && end - dot - 1 < 8 && isAsciiAlnum(text[end])) {
            ++end;
        }
        matches.push_back(text.substr(start, end - start));
        position = end;
    }
    return matches;
}

std::string couldntUpload(const std::string& file, std::string_view rest) {
    return "Couldn't upload " + file + std::string(rest);
}

} // namespace

std::optional<std::string> fileName(std::string_view errorText) {
    const auto matches = nameMatches(errorText);
    // The last name that can be the user's: the program's own documents appear in its errors but never are.
    const auto found = std::find_if(matches.rbegin(), matches.rend(), [](std::string_view candidate) {
        return candidate != "allowlist.json" && candidate != "reason.json" && candidate != "sync-state.json" &&
               !candidate.starts_with('.');
    });
    if (found == matches.rend()) {
        return std::nullopt;
    }
    return std::string(*found);
}

bool isNetworkError(std::string_view lowerText) {
    return containsAny(lowerText, {"connection", "timeout", "timed out", "network", "unreachable", "no such host",
                                   "temporary failure", "econnreset", "broken pipe", "tls", "ssl", "dns"});
}

std::string message(std::string_view errorText, const std::optional<std::string>& file) {
    const std::optional<std::string> name = file ? file : fileName(errorText);
    const std::string lower = Unicode::toLower(errorText);

    if (containsAny(lower, {"missing mac device", "isn't paired", "not paired"})) {
        return "Quandrel isn’t paired yet";
    }
    if (containsAny(lower, {"screen recording"})) {
        // Where the desktop has no such permission, nothing is there to allow: the details tell the rest.
        return std::string(DesktopWords::screenRecordingHint.empty() ? seeDetails : DesktopWords::screenRecordingHint);
    }
    if (containsAny(lower, {"0-byte", "looked empty", "empty on r2"})) {
        return name ? couldntUpload(*name, " – the file looked empty") : "Couldn't upload – the file looked empty";
    }
    if (isNetworkError(lower)) {
        return name ? couldntUpload(*name, checkConnection) : "Couldn't sync" + std::string(checkConnection);
    }
    if (containsAny(lower, {"403", "accessdenied", "unauthorized"})) {
        return "Couldn't reach your Quandrel folder";
    }
    if (!name) {
        return std::string(seeDetails);
    }
    if (containsAny(lower, {"upload", "copyto", "put"})) {
        return couldntUpload(*name, checkConnection);
    }
    return std::string(seeDetails);
}

} // namespace quandrel::ErrorCopy
