#pragma once

// What the client commands share: the client from the environment, the failure line and
// the printing of answers.

#include <string_view>

#include "client/client.hpp"
#include "util/error.hpp"

namespace orvel::cli {

// ORVEL_URL (default: the loopback API on port 8090) and ORVEL_ADMIN_TOKEN.
client::Client remote();

// "orvel: <message>" on standard error; exit status 1.
int fail(const Error& error);

// Prints an answer's JSON text indented, members sorted, on standard output (the
// generic form of the admin commands); a text that does not decode is an error.
Status printAnswer(std::string_view text);

}  // namespace orvel::cli
