/*
 * Formats a time point by splitting it into a calendar day and the time since that day's midnight.
 */
#include "Quandrel/core/util/Iso8601.h"

#include <cstdio>

namespace quandrel {

std::string iso8601(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // floor rounds towards the past, also before 1970: half a second before the epoch becomes
    // 1969-12-31T23:59:59Z, where truncation would give 1970-01-01T00:00:00Z.
    const auto seconds = floor<std::chrono::seconds>(time);
    const auto day = floor<days>(seconds);
    const year_month_day date{day};
    const hh_mm_ss clock{seconds - day};
    // Fits whatever the date, so it cannot be cut short.
    char text[32];
    (void)std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                        static_cast<int>(clock.seconds().count()));
    return text;
}

} // namespace quandrel
