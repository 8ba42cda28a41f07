// For the translation units that hold async code: the run time's io_context.
#pragma once

#include <boost/asio/io_context.hpp>

#include "runtime/runtime.h"

namespace kavro {
boost::asio::io_context& io_context(Runtime& rt);
}
