#include "http/http_date.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <thread>

namespace {

struct DateCase {
    std::time_t instant;
    char const* expected;
};

// Every day and month name, padding of day and time fields, a leap day, both
// sides of the 32-bit limit and the last second of year 9999.
constexpr DateCase dateCases[] = {
    {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
    {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  {1234567890, "Fri, 13 Feb 2009 23:31:30 GMT"},
    {1672534861, "Sun, 01 Jan 2023 01:01:01 GMT"}, {1675303322, "Thu, 02 Feb 2023 02:02:02 GMT"},
    {1677812583, "Fri, 03 Mar 2023 03:03:03 GMT"}, {1680581044, "Tue, 04 Apr 2023 04:04:04 GMT"},
    {1683263105, "Fri, 05 May 2023 05:05:05 GMT"}, {1686031566, "Tue, 06 Jun 2023 06:06:06 GMT"},
    {1688713627, "Fri, 07 Jul 2023 07:07:07 GMT"}, {1691482088, "Tue, 08 Aug 2023 08:08:08 GMT"},
    {1694250549, "Sat, 09 Sep 2023 09:09:09 GMT"}, {1697451010, "Mon, 16 Oct 2023 10:10:10 GMT"},
    {1698800461, "Wed, 01 Nov 2023 01:01:01 GMT"}, {1701482522, "Sat, 02 Dec 2023 02:02:02 GMT"},
    {1704067199, "Sun, 31 Dec 2023 23:59:59 GMT"}, {2147483647, "Tue, 19 Jan 2038 03:14:07 GMT"},
    {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"}, {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
};

TEST(FormatHttpDate, FixedInstants) {
    for (auto const& c : dateCases) {
        SCOPED_TRACE(c.instant);
        EXPECT_EQ(http::formatHttpDate(c.instant), c.expected);
    }
}

// The current date is a formatted second between the readings of the clock
// around the call.
::testing::AssertionResult isCurrent(std::string const& date, std::time_t before,
                                     std::time_t after) {
    for (std::time_t t = before; t <= after; ++t)
        if (date == http::formatHttpDate(t)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << '"' << date << "\" is not the time between " << http::formatHttpDate(before)
           << " and " << http::formatHttpDate(after);
}

TEST(CurrentHttpDate, FollowsTheClockInEveryThread) {
    std::time_t const before = std::time(nullptr);
    std::string const first{http::currentHttpDate()};
    std::time_t const after = std::time(nullptr);
    EXPECT_TRUE(isCurrent(first, before, after));

    // The per-thread cache must move on with the second, not keep its
    // first value. The clock's next second is less than one away.
    while (std::time(nullptr) <= after)
        std::this_thread::yield();
    std::time_t const later = std::time(nullptr);
    std::string const next{http::currentHttpDate()};
    EXPECT_TRUE(isCurrent(next, later, std::time(nullptr)));

    std::string other;
    std::thread([&other] { other = http::currentHttpDate(); }).join();
    EXPECT_TRUE(isCurrent(other, later, std::time(nullptr)));
}

}  // namespace
