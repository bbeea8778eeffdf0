#pragma once

// What the client commands share: the client from the environment, the failure line and
// the printing of answers.

#include <boost/json/value.hpp>

#include "client/client.hpp"
#include "util/error.hpp"

namespace orvel::cli {

// ORVEL_URL (default: the loopback API on port 8090) and ORVEL_ADMIN_TOKEN.
client::Client remote();

// "orvel: <message>" on standard error; exit status 1.
int fail(const Error& err);

// Indented JSON of a generic answer on standard output; exit status 0.
int printGeneric(const boost::json::value& v);

}  // namespace orvel::cli
