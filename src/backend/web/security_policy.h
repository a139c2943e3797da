// The content security policies of every answer: what a document from this server may load,
// where it may connect and send forms, and who may frame it. They live here alone so that the
// page, the routes and a user's own documents shown inline cannot drift apart.
#ifndef DIRVANE_BACKEND_WEB_SECURITY_POLICY_H_
#define DIRVANE_BACKEND_WEB_SECURITY_POLICY_H_

#include <string>
#include <string_view>

namespace dirvane::web {

// Every answer of a route, and every HTML the server renders. Scripts come only from this
// server's files, never from the page itself; images also from data: and blob: URLs (the
// previews and pasted images the application builds); nothing is fetched, framed or posted
// elsewhere. Styles may be inline: the editor puts its style elements into the page while it
// runs. 'self' covers the terminal's ws: and wss: connections to the same host.
// Deliberate: see docs/BEHAVIOUR.md, "The content security policy".
inline constexpr std::string_view kSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; media-src 'self' blob:; font-src 'self'; worker-src 'self'; "
    "connect-src 'self'; form-action 'self'; frame-ancestors 'self'; object-src 'none'; "
    "base-uri 'none'";

// A user's file shown inline as a document (HTML, SVG, XML): the same bounds, without scripts
// or forms at all, and in a sandbox, so that it runs in no origin of ours.
inline constexpr std::string_view kDocumentPolicy =
    "default-src 'self'; script-src 'none'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; form-action 'none'; frame-ancestors 'self'; object-src 'none'; "
    "base-uri 'none'; sandbox";

// The application page's policy. With reCAPTCHA on, the sign-in form loads the widget's
// script from `recaptcha_host` (an origin such as "https://www.google.com", whose script
// draws from Google's static host) and shows it in a frame from there; a host that is not a
// plain http(s) origin is left out, so nothing stored can widen the policy otherwise.
std::string PagePolicy(std::string_view recaptcha_host);

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_SECURITY_POLICY_H_
