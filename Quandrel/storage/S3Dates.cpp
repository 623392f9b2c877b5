/*
 * Turns the time texts of listings and HTTP headers into milliseconds since 1970. Listing times go
 * through one strict parser, tried first with a required fraction and then without. HTTP dates
 * take a hand-written path for the usual fixed form and fall back to an ICU formatter kept per
 * thread. The parsers share small helpers that move a cursor forward on success and leave it in
 * place on failure. Inside, failure is an empty optional; the public functions turn it into 0.
 */
#include "Quandrel/storage/S3Dates.h"

#include <unicode/udat.h>
#include <unicode/ustring.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

namespace quandrel::S3Dates {

namespace {

// Reads exactly `count` ASCII digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
    // The length is checked before any character is read, so callers can ask for digits near the
    // end of the text without a check of their own.
    if (pos + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    // The cursor moves once all digits have passed; a failed read leaves `pos` where it was.
    pos += count;
    return value;
}

bool literal(std::string_view text, std::size_t& pos, char expected) {
    if (pos < text.size() && text[pos] == expected) {
        ++pos;
        return true;
    }
    return false;
}

// yyyy-MM-ddTHH:mm:ss[.fraction](Z|±HH:mm), as internet date-times are written.
std::optional<std::int64_t> parseInternetDateTime(std::string_view text, bool withFraction) {
    using namespace std::chrono;
    std::size_t pos = 0;
    const auto y = digits(text, pos, 4);
    if (!y || !literal(text, pos, '-')) {
        return std::nullopt;
    }
    const auto mo = digits(text, pos, 2);
    if (!mo || !literal(text, pos, '-')) {
        return std::nullopt;
    }
    const auto d = digits(text, pos, 2);
    if (!d || !literal(text, pos, 'T')) {
        return std::nullopt;
    }
    const auto h = digits(text, pos, 2);
    if (!h || !literal(text, pos, ':')) {
        return std::nullopt;
    }
    const auto mi = digits(text, pos, 2);
    if (!mi || !literal(text, pos, ':')) {
        return std::nullopt;
    }
    const auto s = digits(text, pos, 2);
    if (!s) {
        return std::nullopt;
    }
    const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
    // date.ok() refuses days the month does not have, such as 30 February. A seconds value of 60
    // is refused too, so a leap second is unreadable here.
    if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) {
        return std::nullopt;
    }

    // Milliseconds from the first three fraction digits; whether any later digit is not zero decides the
    // truncation of times before 1970.
    std::int64_t fractionMs = 0;
    bool belowMs = false;
    if (withFraction) {
        if (!literal(text, pos, '.')) {
            return std::nullopt;
        }
        std::size_t count = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits past the third never enter `fractionMs`, which keeps it below 1000 and free
            // of overflow however long the fraction is.
            if (count < 3) {
                fractionMs = fractionMs * 10 + (text[pos] - '0');
            } else if (text[pos] != '0') {
                belowMs = true;
            }
            ++count;
            ++pos;
        }
        if (count == 0) {
            return std::nullopt;
        }
        // Short fractions are scaled up to milliseconds: ".5" reads as 5 and becomes 500, ".05"
        // reads as 5 with a count of 2 and becomes 50.
        for (auto i = count; i < 3; ++i) {
            fractionMs *= 10;
        }
    }

    std::int64_t offsetSeconds = 0;
    if (!literal(text, pos, 'Z')) {
        const bool ahead = literal(text, pos, '+');
        if (!ahead && !literal(text, pos, '-')) {
            return std::nullopt;
        }
        const auto oh = digits(text, pos, 2);
        if (!oh || !literal(text, pos, ':')) {
            return std::nullopt;
        }
        const auto om = digits(text, pos, 2);
        if (!om || *oh > 23 || *om > 59) {
            return std::nullopt;
        }
        // The offset is how far local time runs ahead of UTC, so it is subtracted below:
        // 03:04:05+02:00 gives 7200 seconds and ends as 01:04:05 UTC.
        const std::int64_t offset = std::int64_t{*oh} * 3600 + std::int64_t{*om} * 60;
        offsetSeconds = ahead ? offset : -offset;
    }
    // Anything left after the zone makes the whole text unreadable.
    if (pos != text.size()) {
        return std::nullopt;
    }

    const std::int64_t secondsOfDay = std::int64_t{*h} * 3600 + std::int64_t{*mi} * 60 + *s;
    const std::int64_t seconds =
        sys_days{date}.time_since_epoch() / std::chrono::seconds{1} + secondsOfDay - offsetSeconds;
    std::int64_t ms = seconds * 1000 + fractionMs;
    // The sum above rounds toward the past, which before 1970 is away from zero.
    // 1969-12-31T23:59:59.9995Z gives -1 * 1000 + 999 = -1 with `belowMs` set, and becomes 0, the
    // truncation of -0.5. This matches the std::trunc in httpDateMs().
    if (ms < 0 && belowMs) {
        ++ms; // toward zero
    }
    return ms;
}

// The one form every server sends, "Tue, 02 Jan 2024 03:04:05 GMT", read by hand: a tenth of what the formatter
// below costs, which counts once per downloaded file. None for anything else (another form, an impossible date, a
// weekday that is not the date's), which is left to the formatter to judge.
std::optional<std::int64_t> parseFixedHttpDate(std::string_view text) {
    using namespace std::chrono;
    static constexpr std::string_view weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    constexpr std::size_t length = std::string_view("Tue, 02 Jan 2024 03:04:05 GMT").size();
    // The size test must come first: it guarantees 29 characters, so the substr calls and fixed
    // indexes below stay in range.
    if (text.size() != length || text.substr(3, 2) != ", " || text.substr(length - 4) != " GMT") {
        return std::nullopt;
    }
    const auto named = [](const auto& names, std::string_view name) -> std::optional<unsigned> {
        for (unsigned i = 0; i < std::size(names); ++i) {
            if (names[i] == name) {
                return i;
            }
        }
        return std::nullopt;
    };
    const auto weekday = named(weekdays, text.substr(0, 3));
    const auto mo = named(months, text.substr(8, 3));
    // Fields sit at fixed offsets: day at 5, month at 8, year at 12, time at 17. Results are
    // collected first and judged together; after a failed read the cursor lags, but the reads are
    // bounds-checked and the text is refused anyway.
    std::size_t pos = 5;
    const auto d = digits(text, pos, 2);
    pos = 12;
    const auto y = digits(text, pos, 4);
    pos = 17;
    const auto h = digits(text, pos, 2);
    const bool colon = literal(text, pos, ':');
    const auto mi = digits(text, pos, 2);
    const bool colon2 = literal(text, pos, ':');
    const auto sec = digits(text, pos, 2);
    if (!weekday || !mo || !d || !y || !h || !mi || !sec || !colon || !colon2 || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ') {
        return std::nullopt;
    }
    // The table index starts at 0 and chrono months at 1, so "Jan" at index 0 becomes month 1.
    const year_month_day date{year{*y}, month{*mo + 1}, day{static_cast<unsigned>(*d)}};
    // c_encoding() counts from Sunday as 0, the order of the `weekdays` table, which must
    // therefore keep starting with "Sun". 2 January 2024 is a Tuesday, encoded 2, as is "Tue".
    if (!date.ok() || *h > 23 || *mi > 59 || *sec > 59 ||
        std::chrono::weekday{sys_days{date}}.c_encoding() != *weekday) {
        return std::nullopt;
    }
    const std::int64_t seconds = sys_days{date}.time_since_epoch() / std::chrono::seconds{1} + std::int64_t{*h} * 3600 +
                                 std::int64_t{*mi} * 60 + *sec;
    return seconds * 1000;
}

struct FormatCloser {
    void operator()(UDateFormat* format) const { udat_close(format); }
};

} // namespace

std::int64_t listingTimeMs(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    // The two calls accept separate forms: with `true` the fraction is mandatory, so a time
    // without one fails here and is read by the second call.
    if (const auto ms = parseInternetDateTime(text, true)) {
        return *ms;
    }
    return parseInternetDateTime(text, false).value_or(0);
}

std::int64_t httpDateMs(std::string_view text) {
    if (const auto ms = parseFixedHttpDate(text)) {
        return *ms;
    }
    UErrorCode status = U_ZERO_ERROR;
    // A UTF-8 byte yields at most one UTF-16 unit, so the byte count plus one for the terminator
    // is enough room.
    std::vector<UChar> utf16(text.size() + 1);
    int32_t length = 0;
    u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &length, text.data(),
                  static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) {
        return 0;
    }

    // A formatter is costly to open and not safe to share between threads: one per thread.
    thread_local const std::unique_ptr<UDateFormat, FormatCloser> format = [] {
        // A fixed English pattern in GMT, whatever the user's locale says.
        static constexpr UChar pattern[] = u"EEE, dd MMM yyyy HH:mm:ss zzz";
        static constexpr UChar gmt[] = u"GMT";
        UErrorCode openStatus = U_ZERO_ERROR;
        std::unique_ptr<UDateFormat, FormatCloser> opened(
            udat_open(UDAT_PATTERN, UDAT_PATTERN, "en_US_POSIX", gmt, -1, pattern, -1, &openStatus));
        // A failed open is stored as null and not tried again on this thread; later calls that
        // reach the formatter return 0.
        if (U_FAILURE(openStatus)) {
            opened.reset();
        } else {
            // Strict parsing makes ICU refuse out-of-range fields instead of rolling them over
            // into the next month or day.
            udat_setLenient(opened.get(), false);
        }
        return opened;
    }();
    if (!format) {
        return 0;
    }

    int32_t position = 0;
    const UDate date = udat_parse(format.get(), utf16.data(), length, &position, &status);
    // ICU may stop early and still report success, so the end position must equal the length for
    // trailing text to be refused.
    if (U_FAILURE(status) || position != length || !std::isfinite(date)) {
        return 0;
    }
    const double ms = std::trunc(date);
    // Converting a double outside the range of int64_t is undefined; the limit lies just inside
    // the maximum of about 9.22e18.
    if (ms < -9.2e18 || ms > 9.2e18) {
        return 0;
    }
    return static_cast<std::int64_t>(ms);
}

} // namespace quandrel::S3Dates
