// The relay's messages to clients as compact JSON text (no I/O): no white
// space, strings escaped as in event JSON, numbers as plain decimals.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "relay/counters.h"

namespace kavro {

struct OkAnswer;

// Appends `s` as a JSON string, quotes included: \" \\ \b \t \n \f \r, other
// bytes below 0x20 as \u00XX (lowercase hex), everything else as it is.
void append_message_string(std::string& out, std::string_view s);

// [type,text]: EOSE, NOTICE.
std::string encode_pair(std::string_view type, std::string_view text);
// [type,id,reason]: CLOSED, NEG-ERR.
std::string encode_reason(std::string_view type, std::string_view id, std::string_view reason);
// ["OK",id,true|false,message]
std::string encode_ok(std::string_view id, bool accepted, std::string_view message);
// ["COUNT",query id,{"count":n}] or, with registers, {"count":n,"hll":"<512 hex>"}.
std::string encode_count(std::string_view query_id, uint64_t count, const std::array<uint8_t, 256>* hll);

// What one EVENT answer counts as in events_total: shadow-rejected first; a
// failure of the relay's own is failed; else by its reason (duplicate whatever
// the flag; accepted; error is failed; any other reason rejected).
EventResult ok_result(const OkAnswer& answer);
// Its label value: "accepted", "duplicate", "rejected", "failed", "shadow_rejected".
std::string_view ok_result_label(const OkAnswer& answer);

}  // namespace kavro
