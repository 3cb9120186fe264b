#pragma once

// How far this machine's clock is from a server's, read from the Date
// header of its answers. A token that looks expired or not yet valid to the
// other side is often this machine's clock being off, which the errors then
// say.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tw::net {

// Beyond this, the difference is named as the likely cause of a refused
// token: the agent renews its access tokens two minutes before they end.
inline constexpr std::chrono::seconds kClockTolerance{120};

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT", the only form servers
// send today); nullopt for anything else.
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text);

// The server's time minus this machine's when the answer arrived: positive
// when this machine's clock is behind. nullopt when the header is not an
// HTTP date.
std::optional<std::chrono::seconds> clockOffset(std::string_view dateHeader,
                                                std::chrono::system_clock::time_point receivedAt);

// "this computer's clock is 10 minutes behind the server's" (or "ahead of
// the server's"), in whole seconds, minutes, hours or days.
std::string describeClockOffset(std::chrono::seconds offset);

// The same, but only for an offset beyond kClockTolerance.
std::optional<std::string> clockNote(std::optional<std::chrono::seconds> offset);

}  // namespace tw::net
