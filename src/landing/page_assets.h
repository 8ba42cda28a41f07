// The landing page's stylesheet and its two scripts, as the page inlines them.
#pragma once

#include <string_view>

namespace kavro {

std::string_view landing_stylesheet();
// Draws the animated background on the page's canvas (WebGL; nothing without it).
std::string_view landing_background_script();
// The copy button, the operator's profile, and the live numbers from "stats".
std::string_view landing_behaviour_script();

}  // namespace kavro
