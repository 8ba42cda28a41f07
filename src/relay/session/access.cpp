#include "relay/session/access.h"

namespace kavro {

std::string_view access_refusal_text(AccessCode code, bool authed_empty) {
  if (code == AccessCode::no_selector)
    return authed_empty ? "auth-required: auth-protected kinds require an authors or #p filter"
                        : "restricted: auth-protected kinds require an authors or #p filter";
  // Authenticating as someone else can still help here, so always "auth-required:".
  if (code == AccessCode::not_all_authenticated)
    return "auth-required: all authors or all #p tags must be authenticated";
  return authed_empty ? "auth-required: some results require authentication"
                      : "restricted: some results are not for you";
}

}  // namespace kavro
