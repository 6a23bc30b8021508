#include "app/drivers.hpp"

#include <strings.h>

#include <cstddef>
#include <cstring>

namespace app {
namespace {

// SDL's video drivers that show nothing; "evdev" is its dummy driver that reads the
// console's input devices.
constexpr const char* unseen_drivers[] = {"offscreen", "dummy", "evdev"};

bool named_in(const char* list, const char* driver) {
  if (list == nullptr) return false;
  const std::size_t driver_length = std::strlen(driver);
  for (const char* item = list;;) {
    const char* comma = std::strchr(item, ',');
    const std::size_t length =
        comma != nullptr ? static_cast<std::size_t>(comma - item) : std::strlen(item);
    if (length == driver_length && strncasecmp(item, driver, length) == 0) return true;
    if (comma == nullptr) return false;
    item = comma + 1;
  }
}

}  // namespace

bool video_driver_usable(const char* driver, const char* requested) {
  for (const char* unseen : unseen_drivers) {
    if (strcasecmp(driver, unseen) == 0) return named_in(requested, driver);
  }
  return true;
}

}  // namespace app
