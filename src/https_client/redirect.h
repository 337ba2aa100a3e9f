// Following redirects: the client's own loop around single requests, so
// that which requests follow, with which headers, is decided here.
#pragma once

#include <functional>

#include "core/context.h"
#include "core/error.h"
#include "https_client/exchange.h"

namespace https {

// Sends exactly one request and returns its answer, redirect or not.
using SendOne = std::function<core::Result<Answer>(const Request&, const core::ContextPtr&)>;

// At most this many requests go out per exchange, the first one included.
inline constexpr int kMaxRequestsPerExchange = 10;

// Sends `request` and follows the redirects of its answers:
//  - 301, 302, 303 with a "Location": the follow-up is a GET (a HEAD stays a
//    HEAD) without a body, nor the Content-Length that framed it; without a
//    "Location" the exchange fails with "%d response missing Location header".
//  - 307, 308 with a "Location": the same method and body; without one the
//    answer itself is the result.
//  - Any other status: that answer is the result.
// The location is read relative to the URL of the request that got it. A
// follow-up carries every header of the first request, except that
// Authorization, Www-Authenticate, Cookie and Cookie2 are dropped for the
// rest of the exchange once it leaves the host and port of the redirecting
// request for anything but a subdomain of that host on the same port, and a
// "Host" override stays only while the URL keeps the first request's host
// and port. A "Referer" names the previous URL (without user information),
// except from https to http.
//
// Every failure comes back as a TransportFailure with the first request's
// method and the URL of the request concerned, its password written "***":
// the request that could not be sent or answered (`send_one`'s failure, or
// the call context ending before a follow-up goes out), the request that
// got a redirect that cannot be followed ("%d response missing Location
// header", "failed to parse Location header %q: %v"), or the follow-up
// refused by the limit ("stopped after 10 redirects"). A failure of
// `send_one` may already be a TransportFailure; its cause is taken over.
core::Result<Answer> follow_redirects(const Request& request, const core::ContextPtr& ctx,
                                      const SendOne& send_one);

}  // namespace https
