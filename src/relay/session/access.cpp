#include "relay/session/access.h"

namespace kavro {

namespace {

constexpr ReplyText kNoSelectorNobody{Reason::auth_required,
                                      "auth-required: auth-protected kinds require an authors or #p filter"};
constexpr ReplyText kNoSelectorSomeone{Reason::restricted,
                                       "restricted: auth-protected kinds require an authors or #p filter"};
constexpr ReplyText kNotAllAuthenticated{Reason::auth_required,
                                         "auth-required: all authors or all #p tags must be authenticated"};
constexpr ReplyText kNotVisibleNobody{Reason::auth_required, "auth-required: some results require authentication"};
constexpr ReplyText kNotVisibleSomeone{Reason::restricted, "restricted: some results are not for you"};

}  // namespace

ReplyText access_refusal_text(AccessCode code, bool authed_empty) {
  if (code == AccessCode::no_selector) return authed_empty ? kNoSelectorNobody : kNoSelectorSomeone;
  // Authenticating as someone else can still help here, so always "auth-required:".
  if (code == AccessCode::not_all_authenticated) return kNotAllAuthenticated;
  return authed_empty ? kNotVisibleNobody : kNotVisibleSomeone;
}

}  // namespace kavro
