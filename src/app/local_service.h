// Every call to a local service goes through here. The services' ports are fixed, so with
// two users signed in the first user's services hold them: a call of the second user's
// shell would reach the other account's services (and get, say, its pairing code). Before a
// request goes to a loopback address, the listener there must run as this user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/app.h"
#include "core/result.h"
#include "platform/http.h"

namespace nestora {

// An error saying which account holds the address when another account's process listens
// there; success when this user's does, when nothing listens (the call is then refused as
// usual), for addresses that are not loopback, and when the OS cannot tell.
Result<void> check_local_listener(const App& app, const std::string& url);

// Who holds the loopback port of `url` when another account's process listens there ("user
// alice", or "another account" when the OS does not name it); nothing otherwise.
std::optional<std::string> other_account_holding(const std::string& url);

// check_local_listener, then http::send. The check's error is returned as the call's
// transport error.
Result<http::Response> send_local(const App& app, const http::Request& request);

// The port of a loopback http address ("http://127.0.0.1:9999/x" → 9999); nothing for
// any other address.
std::optional<std::uint16_t> loopback_port(const std::string& url);

}  // namespace nestora
