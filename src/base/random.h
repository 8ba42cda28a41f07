// Bytes from the kernel's random source. Without randomness no id or key may
// be made, so a failure stops the program ("the OS has randomness").
#pragma once

#include <cstddef>

namespace kavro {

void os_random(void* out, size_t len);

}  // namespace kavro
