/*
 * Formats the system clock through gmtime_r, which fills a local tm, so concurrent callers share
 * no static buffer.
 */
#include "installer/utc_time.h"

#include <chrono>
#include <ctime>

namespace qv::installer {

std::string utcNowText() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace qv::installer
