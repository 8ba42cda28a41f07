// What the landing module reads of the settings, taken from them.
#pragma once

#include "config/config.h"
#include "landing/pages.h"

namespace kavro {

PageSettings page_settings(const Config& settings);

}  // namespace kavro
