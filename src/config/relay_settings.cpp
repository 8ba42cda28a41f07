/*
 * Copies limits and switches from the resolved settings into a new RelaySettings, converting the
 * auth kinds with auth_kinds_list and making the url a one-element list; members not assigned keep
 * their initial values.
 */
#include "config/relay_settings.h"

#include "config/config.h"

namespace kavro {

RelaySettings relay_settings(const Config& c) {
  RelaySettings s;
  s.max_message_size = c.max_message_size;
  s.max_filters = c.max_filters;
  s.max_filter_values = c.max_filter_values;
  s.auth_kinds = auth_kinds_list(c.auth_kinds);
  s.max_subid_length = c.max_subid_length;
  s.max_subscriptions = c.max_subscriptions;
  s.default_limit = c.default_limit;
  s.max_limit = c.max_limit;
  s.negentropy_max_events = c.negentropy_max_events;
  s.max_future_seconds = c.max_future_seconds;
  s.relay_urls = {c.url};
  s.nip85 = c.nip85;
  s.negentropy = c.negentropy;
  return s;
}

}  // namespace kavro
