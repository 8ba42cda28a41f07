// OpenSSL's own words for the failure it just had.
#pragma once

#include <string>

namespace kavro::tls {

// The text of the newest error in OpenSSL's queue, which it then empties.
std::string openssl_error();

}  // namespace kavro::tls
