// IMF-fixdate formatting; see http_date.hpp.
#include "http/http_date.hpp"

#include <array>
#include <cstdio>

namespace http {

std::string formatHttpDate(std::time_t instant) {
    // Indexed directly by tm_wday, which counts from Sunday as 0, and below by tm_mon, which
    // counts from January as 0, so the order of both tables matters.
    static constexpr std::array<char const*, 7> days{"Sun", "Mon", "Tue", "Wed",
                                                     "Thu", "Fri", "Sat"};
    static constexpr std::array<char const*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    ::gmtime_r(&instant, &utc);
    // A four-digit year gives 29 characters plus the terminating null.
    char text[32];
    int const length = std::snprintf(
        text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
        days[static_cast<std::size_t>(utc.tm_wday)], utc.tm_mday,
        months[static_cast<std::size_t>(utc.tm_mon)], utc.tm_year + 1900, utc.tm_hour,
        utc.tm_min, utc.tm_sec);
    return std::string(text, static_cast<std::size_t>(length));
}

std::string_view currentHttpDate() {
    // Each thread keeps its own pair, so no lock is needed; -1 makes its first call format.
    thread_local std::time_t formattedSecond = -1;
    thread_local std::string formatted;
    std::time_t const now = std::time(nullptr);
    if (now != formattedSecond) {
        formatted = formatHttpDate(now);
        // Recorded only after formatting succeeded, so an exception leaves the second to be tried
        // again.
        formattedSecond = now;
    }
    return formatted;
}

}  // namespace http
