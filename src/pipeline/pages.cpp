// The built-in pages. Each is one self-contained document with inline
// styles; web fonts, the CSS framework and the icon font are extras from
// public hosts, so every page keeps its layout with system fonts alone.
#include "pipeline/pages.hpp"

#include "core/core.hpp"

namespace torvane::pipeline {
namespace {

// Put in for {hostname} on the domain-not-configured page when the caller's panel host name is
// empty.
constexpr std::string_view kPanelNameFallback = "Torvane Panel";
constexpr std::string_view kOsName = "linux";

// Not-found page with the placeholders {path} and {version}. The raw-string delimiter "html" lets
// the markup hold quotes and parentheses freely; the text starts at the doctype with no leading
// newline and ends with one. The large faded status number is decorative and hidden from assistive
// tools, and the h2 is pulled up over it by its negative top margin. Long paths wrap anywhere
// inside the code box rather than widening the page.
constexpr std::string_view kNotFoundPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>404 - File Not Found</title>
<style>
*, *::before, *::after { box-sizing: border-box; }
body {
  margin: 0; min-height: 100vh; padding: 24px;
  display: flex; align-items: center; justify-content: center;
  background: #f8f9fa; color: #333; line-height: 1.6;
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, "Noto Sans", "Liberation Sans", sans-serif;
}
main { width: 100%; max-width: 600px; text-align: center; }
.code {
  margin: 0; font-size: clamp(7rem, 32vw, 11rem); font-weight: 900; line-height: 1;
  letter-spacing: -0.04em; color: #333; opacity: 0.07; user-select: none;
}
h2 { position: relative; margin: -0.95em 0 0; font-size: clamp(1.75rem, 7vw, 2.25rem); font-weight: 700; }
.divider { width: 64px; height: 4px; margin: 20px auto 24px; border-radius: 2px; background: #dc3545; }
p { margin: 0; font-size: 1.05rem; color: #555; }
code {
  padding: 2px 6px; border: 1px solid #e9ecef; border-radius: 4px; background: #fff; color: #dc3545;
  font-family: SFMono-Regular, Menlo, Consolas, "Liberation Mono", "DejaVu Sans Mono", monospace;
  font-size: 0.9em; overflow-wrap: anywhere;
}
.badge {
  display: inline-block; margin-top: 40px; padding: 6px 16px; border: 1px solid #e9ecef; border-radius: 999px;
  background: #fff; color: #6c757d; font-size: 0.8rem; box-shadow: 0 1px 3px rgba(0, 0, 0, 0.05);
}
.badge a { color: #dc3545; text-decoration: none; }
.badge a:hover { text-decoration: underline; }
</style>
</head>
<body>
<main>
  <h1 class="code" aria-hidden="true">404</h1>
  <h2>Page Not Found</h2>
  <div class="divider"></div>
  <p>The resource <code>{path}</code> might have been removed, had its name changed, or is temporarily unavailable.</p>
  <div class="badge">Powered by <a href="https://torvane.example"><strong>Torvane</strong></a> v{version}</div>
</main>
</body>
</html>
)html";

// Maintenance page with no placeholder. Its script counts down in the browser to a target fixed at
// load time, 53 hours ahead (53 × 3600 × 1000 ms). At load that is 190800 seconds left, which
// shows as 02, 05, 00, 00, and every reload starts again from there. Plain glyphs show by default.
// The script adds the icon-font class to the root element only when both icon-font faces load with
// a non-empty face list; that class hides the glyphs and shows the icons. A failed load is
// ignored, and the glyphs stay.
constexpr std::string_view kSuspendedPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Under Maintenance | Torvane</title>
<link rel="stylesheet" href="https://cdn.jsdelivr.net/npm/tailwindcss@2.2.19/dist/tailwind.min.css">
<link rel="stylesheet" href="https://cdnjs.cloudflare.com/ajax/libs/font-awesome/6.5.1/css/all.min.css">
<style>
*, *::before, *::after { box-sizing: border-box; }
body {
  margin: 0; min-height: 100vh; padding: 24px 16px;
  display: flex; flex-direction: column; align-items: center; justify-content: center;
  color: #fff; line-height: 1.6; text-align: center; text-shadow: 0 1px 2px rgba(0, 0, 0, 0.15);
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, "Noto Sans", "Liberation Sans", sans-serif;
  background: linear-gradient(-45deg, #ee7752, #e73c7e, #23a6d5, #23d5ab);
  background-size: 400% 400%;
  animation: gradient 15s ease infinite;
}
@keyframes gradient {
  0% { background-position: 0% 50%; }
  50% { background-position: 100% 50%; }
  100% { background-position: 0% 50%; }
}
.card {
  width: 100%; max-width: 560px; padding: 48px 40px; border-radius: 24px;
  background: rgba(255, 255, 255, 0.15); border: 1px solid rgba(255, 255, 255, 0.3);
  box-shadow: 0 20px 50px rgba(0, 0, 0, 0.15);
  -webkit-backdrop-filter: blur(14px); backdrop-filter: blur(14px);
}
.tools { display: inline-block; margin-bottom: 16px; font-size: 64px; line-height: 1; animation: bounce 2s ease-in-out infinite; }
@keyframes bounce {
  0%, 100% { transform: translateY(0); }
  50% { transform: translateY(-14px); }
}
h1 { margin: 0 0 16px; font-size: clamp(2rem, 8vw, 2.75rem); font-weight: 800; line-height: 1.2; }
p { margin: 0 auto 32px; max-width: 440px; font-size: 1.05rem; opacity: 0.92; }
.countdown { display: flex; justify-content: center; gap: 12px; margin-bottom: 32px; }
.unit { width: 84px; padding: 14px 0 10px; border-radius: 14px; background: rgba(255, 255, 255, 0.2); }
.unit span { display: block; font-size: 2rem; font-weight: 700; line-height: 1.1; font-variant-numeric: tabular-nums; }
.unit small { display: block; margin-top: 4px; font-size: 0.7rem; letter-spacing: 0.08em; text-transform: uppercase; opacity: 0.85; }
.soon { margin: 0 0 16px; font-size: 0.8rem; font-weight: 600; letter-spacing: 0.2em; text-transform: uppercase; opacity: 0.85; }
.social { display: flex; justify-content: center; gap: 12px; }
.social a {
  display: flex; align-items: center; justify-content: center; width: 44px; height: 44px; border-radius: 50%;
  background: rgba(255, 255, 255, 0.2); color: #fff; font-size: 1.1rem; font-weight: 700; text-decoration: none;
  transition: background 0.2s, transform 0.2s;
}
.social a:hover { background: rgba(255, 255, 255, 0.35); transform: translateY(-2px); }
footer { margin-top: 24px; font-size: 0.8rem; opacity: 0.85; }
footer a { color: #fff; font-weight: 600; text-decoration: none; }
/* Plain glyphs stand in for the icon font until it has loaded. */
.icon-font-only { display: none; }
.icon-font .icon-font-only { display: inline-block; }
.icon-font .icon-fallback { display: none; }
@media (max-width: 480px) {
  .card { padding: 36px 20px; }
  .countdown { gap: 8px; }
  .unit { width: 68px; }
  .unit span { font-size: 1.6rem; }
}
</style>
</head>
<body>
<div class="card">
  <div class="tools" aria-hidden="true"><i class="fa-solid fa-screwdriver-wrench icon-font-only"></i><span class="icon-fallback">&#x1F6E0;&#xFE0F;</span></div>
  <h1>Under Maintenance</h1>
  <p>We're sorry for the inconvenience. We are carrying out scheduled updates to improve your experience, and the site will be back online shortly. Thank you for your patience!</p>
  <div class="countdown">
    <div class="unit"><span id="days">00</span><small>Days</small></div>
    <div class="unit"><span id="hours">00</span><small>Hours</small></div>
    <div class="unit"><span id="minutes">00</span><small>Minutes</small></div>
    <div class="unit"><span id="seconds">00</span><small>Seconds</small></div>
  </div>
  <p class="soon">We'll be back shortly</p>
  <div class="social">
    <a href="#" aria-label="Twitter" title="Twitter"><i class="fa-brands fa-twitter icon-font-only"></i><span class="icon-fallback">t</span></a>
    <a href="#" aria-label="Facebook" title="Facebook"><i class="fa-brands fa-facebook-f icon-font-only"></i><span class="icon-fallback">f</span></a>
    <a href="#" aria-label="Instagram" title="Instagram"><i class="fa-brands fa-instagram icon-font-only"></i><span class="icon-fallback">ig</span></a>
    <a href="#" aria-label="LinkedIn" title="LinkedIn"><i class="fa-brands fa-linkedin-in icon-font-only"></i><span class="icon-fallback">in</span></a>
  </div>
</div>
<footer>Powered by <a href="https://torvane.example">Torvane</a></footer>
<script>
(function () {
  var target = Date.now() + (2 * 24 + 5) * 60 * 60 * 1000;
  var ids = ["days", "hours", "minutes", "seconds"];
  function pad(n) { return (n < 10 ? "0" : "") + n; }
  function tick() {
    var left = Math.max(0, Math.floor((target - Date.now()) / 1000));
    var parts = [Math.floor(left / 86400), Math.floor(left / 3600) % 24, Math.floor(left / 60) % 60, left % 60];
    for (var i = 0; i < ids.length; i++) document.getElementById(ids[i]).textContent = pad(parts[i]);
  }
  tick();
  setInterval(tick, 1000);

  if (document.fonts && document.fonts.load) {
    Promise.all([
      document.fonts.load('900 1em "Font Awesome 6 Free"'),
      document.fonts.load('400 1em "Font Awesome 6 Brands"')
    ]).then(function (faces) {
      if (faces[0].length && faces[1].length) document.documentElement.classList.add("icon-font");
    }, function () {});
  }
})();
</script>
</body>
</html>
)html";

// Page for an unconfigured host, with the placeholders {domain-name}, {servername} and {hostname}.
// Its web fonts come from a public font host with preconnect hints, but each font-family list ends
// in system fonts, so the page keeps its layout when they never arrive. A long host name wraps
// anywhere inside the highlighted box instead of widening the card.
constexpr std::string_view kDomainNotConfiguredPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Domain Not Configured | Torvane-Web</title>
<link rel="preconnect" href="https://fonts.googleapis.com">
<link rel="preconnect" href="https://fonts.gstatic.com" crossorigin>
<link rel="stylesheet" href="https://fonts.googleapis.com/css2?family=Inter:wght@400;500;600&family=Outfit:wght@600;700&display=swap">
<style>
*, *::before, *::after { box-sizing: border-box; }
body {
  margin: 0; min-height: 100vh; padding: 24px 16px;
  display: flex; align-items: center; justify-content: center;
  background: #030712; color: #f3f4f6; line-height: 1.6;
  font-family: "Inter", system-ui, -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, "Liberation Sans", sans-serif;
}
.card {
  width: 100%; max-width: 600px; padding: 48px 40px; border-radius: 16px; text-align: center;
  background: #111827; border: 1px solid #1f2937; box-shadow: 0 25px 50px -12px rgba(0, 0, 0, 0.6);
}
.rocket { margin-bottom: 16px; font-size: 56px; line-height: 1; }
h1 {
  margin: 0 0 12px; font-size: clamp(1.5rem, 6vw, 1.875rem); font-weight: 700; line-height: 1.25; text-wrap: balance;
  font-family: "Outfit", "Inter", system-ui, -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, "Liberation Sans", sans-serif;
}
p { margin: 0 0 20px; color: #9ca3af; }
.domain {
  display: inline-block; max-width: 100%; margin: 0 0 20px; padding: 8px 16px; border-radius: 8px;
  background: rgba(245, 158, 11, 0.1); border: 1px solid rgba(245, 158, 11, 0.35); color: #f59e0b;
  font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, "Liberation Mono", "DejaVu Sans Mono", monospace;
  font-size: 1.05rem; font-weight: 600; overflow-wrap: anywhere;
}
footer { margin-top: 32px; padding-top: 20px; border-top: 1px solid #1f2937; color: #9ca3af; font-size: 0.85rem; }
footer a { color: #f59e0b; font-weight: 600; text-decoration: none; }
footer a:hover { text-decoration: underline; }
@media (max-width: 480px) { .card { padding: 36px 20px; } }
</style>
</head>
<body>
<div class="card">
  <div class="rocket" aria-hidden="true">&#x1F680;</div>
  <h1>Welcome to this Torvane Server!</h1>
  <p>This domain is pointing here but hasn't been configured yet.</p>
  <div class="domain">{domain-name}</div>
  <p>If you are the owner, please log in to your panel to set it up.</p>
  <footer><a href="https://torvane.example">{servername}</a> &bull; Serving on {hostname}</footer>
</div>
</body>
</html>
)html";

// About page whose only placeholder, {version}, appears twice: in the engine card and in the
// footer. The cards sit in a grid that fits as many columns of at least 220 pixels as the width
// allows. Below 640 pixels the capabilities column is hidden, and the table scrolls sideways
// inside its box if it is still too wide.
constexpr std::string_view kAboutPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>About Torvane-Web | High-Performance Server</title>
<link rel="preconnect" href="https://fonts.googleapis.com">
<link rel="preconnect" href="https://fonts.gstatic.com" crossorigin>
<link rel="stylesheet" href="https://fonts.googleapis.com/css2?family=Inter:wght@400;500;600&family=Outfit:wght@600;700&display=swap">
<style>
*, *::before, *::after { box-sizing: border-box; }
body {
  margin: 0; padding: 56px 16px 40px; background: #030712; color: #f3f4f6; line-height: 1.6;
  font-family: "Inter", system-ui, -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, "Liberation Sans", sans-serif;
}
.page { max-width: 960px; margin: 0 auto; }
header { margin-bottom: 40px; text-align: center; }
h1 {
  display: inline-block; margin: 0 0 8px; font-size: clamp(1.75rem, 7vw, 3rem); font-weight: 700; line-height: 1.2;
  font-family: "Outfit", "Inter", system-ui, -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, "Liberation Sans", sans-serif;
  color: #bfdbfe; background: linear-gradient(90deg, #ffffff, #93c5fd);
  -webkit-background-clip: text; background-clip: text; -webkit-text-fill-color: transparent;
}
.subtitle { margin: 0; color: #9ca3af; font-size: 1.05rem; }
.cards { display: grid; grid-template-columns: repeat(auto-fit, minmax(220px, 1fr)); gap: 16px; margin-bottom: 32px; }
.card { padding: 20px 24px; border-radius: 12px; background: #111827; border: 1px solid #1f2937; }
.card h2 { margin: 0 0 6px; color: #9ca3af; font-size: 0.75rem; font-weight: 600; letter-spacing: 0.1em; text-transform: uppercase; }
.card .value { margin: 0; font-size: 1.2rem; font-weight: 600; }
.card .value em { color: #3b82f6; font-style: normal; }
.features { overflow-x: auto; border-radius: 12px; background: #111827; border: 1px solid #1f2937; }
table { width: 100%; border-collapse: collapse; font-size: 0.95rem; }
th, td { padding: 14px 20px; text-align: left; vertical-align: middle; }
th { color: #9ca3af; font-size: 0.75rem; font-weight: 600; letter-spacing: 0.08em; text-transform: uppercase; border-bottom: 1px solid #1f2937; }
tr + tr td { border-top: 1px solid #1f2937; }
td:first-child { font-weight: 600; white-space: nowrap; }
td.caps { color: #9ca3af; }
th:last-child, td:last-child { text-align: right; }
.status {
  display: inline-block; padding: 2px 10px; border-radius: 999px; font-size: 0.72rem; font-weight: 600; letter-spacing: 0.06em;
  color: #10b981; background: rgba(16, 185, 129, 0.12); border: 1px solid rgba(16, 185, 129, 0.35);
}
footer { margin-top: 40px; color: #6b7280; font-size: 0.85rem; text-align: center; }
@media (max-width: 639.98px) {
  .caps { display: none; }
  th, td { padding: 12px 14px; }
  td:first-child { white-space: normal; }
}
</style>
</head>
<body>
<div class="page">
  <header>
    <h1>About Torvane-Web</h1>
    <p class="subtitle">A high-performance, security-hardened web server for shared hosting.</p>
  </header>
  <section class="cards">
    <div class="card"><h2>Engine</h2><p class="value">Torvane-web <em>v{version}</em></p></div>
    <div class="card"><h2>Protocol</h2><p class="value">HTTP/2 Enabled</p></div>
    <div class="card"><h2>Security</h2><p class="value">Hardened Core</p></div>
  </section>
  <section class="features">
    <table>
      <thead><tr><th>Feature</th><th class="caps">Capabilities</th><th>Status</th></tr></thead>
      <tbody>
        <tr><td>SSL/TLS Termination</td><td class="caps">Automatic Let's Encrypt certificates and custom certificates</td><td><span class="status">ACTIVE</span></td></tr>
        <tr><td>Gzip Compression</td><td class="caps">Compresses text responses, skips binary types</td><td><span class="status">OPTIMIZED</span></td></tr>
        <tr><td>HTTP/2 Support</td><td class="caps">Multiplexed streams over TLS, negotiated with ALPN</td><td><span class="status">ACTIVE</span></td></tr>
        <tr><td>Buffer Pooling</td><td class="caps">Pooled copy buffers for proxied traffic</td><td><span class="status">TUNED</span></td></tr>
        <tr><td>Path Protection</td><td class="caps">Traversal and symbolic-link hardening</td><td><span class="status">SECURE</span></td></tr>
        <tr><td>WebSocket Proxy</td><td class="caps">Upgrade pass-through to upstream applications</td><td><span class="status">ENABLED</span></td></tr>
        <tr><td>Rate Limiting</td><td class="caps">Token bucket limits through rule files</td><td><span class="status">SMART</span></td></tr>
        <tr><td>Body Size Limit</td><td class="caps">Configurable limit per request</td><td><span class="status">ENFORCED</span></td></tr>
        <tr><td>Static Serving</td><td class="caps">Direct file delivery with ranges and conditional requests</td><td><span class="status">FAST</span></td></tr>
      </tbody>
    </table>
  </section>
  <footer>Torvane-Web Engine v {version} &bull; Built for extreme reliability.</footer>
</div>
</body>
</html>
)html";

// Replaces every occurrence of a placeholder, left to right; the inserted
// text is not searched again for the same placeholder.
void replaceAll(std::string& text, std::string_view placeholder, std::string_view value) {
  // The result is built in a new string rather than edited in place. Each match then costs one
  // append, and every search runs over the untouched input, so inserted text is never met by a
  // later search.
  std::string out;
  // Room for the page plus one copy of the value; further or longer insertions make the string
  // grow as needed.
  out.reserve(text.size() + value.size());
  std::size_t from = 0;
  // Each search starts at the end of the previous match in the input. For the text "a{x}b{x}",
  // placeholder "{x}" and value "1": the match at 1 appends "a" and "1" and moves from to 4. The
  // match at 5 appends "b" and "1" and moves from to 8. The next search finds nothing, giving
  // "a1b1".
  for (std::size_t at; (at = text.find(placeholder, from)) != std::string::npos; from = at + placeholder.size()) {
    // Copies the unmatched stretch between the end of the previous match and the start of this
    // one.
    out.append(text, from, at - from);
    out.append(value);
  }
  // The tail after the last match, or the whole text when the placeholder never occurs.
  out.append(text, from, std::string::npos);
  // The caller's string takes over the built buffer by move, so the page is not copied a second
  // time.
  text = std::move(out);
}

}  // namespace

// The replacements run in a fixed order over the whole page, so text put in
// by an earlier one is itself subject to the later ones.

std::string renderNotFoundPage(std::string_view decodedPath) {
  // Each render starts from a fresh copy of the constant page, and the constant itself is never
  // changed. Concurrent calls therefore share no mutable state.
  std::string page(kNotFoundPage);
  // The path is escaped before insertion, so markup characters in it show as text rather than
  // becoming part of the page. Because {version} is replaced afterwards over the whole page, a
  // requested path containing "{version}" shows the version number in its place.
  replaceAll(page, "{path}", htmlEscape(decodedPath));
  // kServerVersion comes from the core header and is inserted as it is, without escaping.
  replaceAll(page, "{version}", kServerVersion);
  return page;
}

// Takes no arguments: the maintenance page is the same for every site, owner and request.
std::string renderSuspendedPage() {
  std::string page(kSuspendedPage);
  replaceAll(page, "{version}", kServerVersion);
  return page;
}

std::string renderDomainNotConfiguredPage(std::string_view host, std::string_view panelHostName) {
  std::string page(kDomainNotConfiguredPage);
  // The host comes from the request, so it is escaped like the not-found path. The server name and
  // the panel name below are put in as they are.
  replaceAll(page, "{domain-name}", htmlEscape(host));
  replaceAll(page, "{servername}", kServerName);
  // An empty panel name, which panelHostName gives when the configuration names none, shows as the
  // fallback constant instead.
  replaceAll(page, "{hostname}", panelHostName.empty() ? kPanelNameFallback : panelHostName);
  replaceAll(page, "{osname}", kOsName);
  return page;
}

// Static apart from the version, and the same for every host that reaches the about path.
std::string renderAboutPage() {
  std::string page(kAboutPage);
  // Fills both occurrences of the placeholder, in the engine card and in the footer.
  replaceAll(page, "{version}", kServerVersion);
  return page;
}

}  // namespace torvane::pipeline
