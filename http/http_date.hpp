// The Date header's value in the IMF-fixdate form, "Sun, 06 Nov 1994
// 08:49:37 GMT". Formatting is independent of the locale.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace http {

std::string formatHttpDate(std::time_t instant);

// The current time in that form. Formatted at most once per second per
// thread; the view stays valid until the thread's next call.
std::string_view currentHttpDate();

}  // namespace http
