/*
 * Passes the sink given through the public header to the internal logger.
 */
#include <skarvel/log.h>

#include "skarvel-common/log.h"

namespace skarvel {

void install_log_sink(LogSink sink) { log::set_sink(sink); }

}  // namespace skarvel
