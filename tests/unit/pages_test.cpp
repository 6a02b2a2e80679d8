/*
 * Checks the built-in HTML pages. Each page must be a complete document with its expected title
 * and no brace placeholder left unfilled. The not-found page escapes the requested path before it
 * fills in the version. The domain page shows the host, the server name and a panel name. Only
 * filled-in values are escaped; the pages' own wording is left as written.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pipeline/pages.hpp"

namespace torvane::pipeline {
namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each case pairs a rendered page with its title. The regex fails if any named placeholder, such
// as {path} or {hostname}, is still in the output.
TEST(BuiltInPages, AreCompleteDocumentsWithTheirTitles) {
  struct Case {
    std::string page, title;
  } cases[] = {
      {renderNotFoundPage("/x"), "404 - File Not Found"},
      {renderSuspendedPage(), "Under Maintenance | Torvane"},
      {renderDomainNotConfiguredPage("shop.example.org", ""), "Domain Not Configured | Torvane-Web"},
      {renderAboutPage(), "About Torvane-Web | High-Performance Server"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(c.page, AllOf(StartsWith("<!DOCTYPE html>"), HasSubstr("<title>" + c.title + "</title>"),
                              HasSubstr("</html>"),
                              Not(ContainsRegex("\\{(path|version|domain-name|servername|hostname|osname)\\}"))));
  }
}

// The order of filling shows in the last two cases. The path goes in first, so a {version} inside
// it is expanded afterwards, while a {path} inside it stays literal because that slot is filled
// only once.
TEST(NotFoundPage, ShowsThePathEscapedThenFillsInTheVersion) {
  struct Case {
    std::string_view path, shown;
  } cases[] = {
      {"/no/such/file.html", "<code>/no/such/file.html</code>"},
      {"/<script>alert(1)</script>", "<code>/&lt;script&gt;alert(1)&lt;/script&gt;</code>"},
      {"/a&b\"c'd", "<code>/a&amp;b&#34;c&#39;d</code>"},
      {"/{version}/x", "<code>/0.0.193/x</code>"},
      {"/{path}", "<code>/{path}</code>"},
  };
  for (const Case& c : cases) {
    const std::string page = renderNotFoundPage(c.path);
    EXPECT_THAT(page, AllOf(HasSubstr(c.shown), HasSubstr("v0.0.193"), Not(HasSubstr("<script>"))));
  }
}

// An empty server name falls back to a default label. A given one replaces {hostname}, even inside
// the already escaped host: "<i>{hostname}" becomes "&lt;i&gt;panel.example.net".
TEST(DomainNotConfiguredPage, ShowsHostServerAndPanelName) {
  std::string page = renderDomainNotConfiguredPage("shop.example.org", "");
  EXPECT_THAT(page, AllOf(HasSubstr(">shop.example.org<"), HasSubstr(">Torvane-web</a>"),
                          HasSubstr("Serving on Torvane Panel<")));

  page = renderDomainNotConfiguredPage("<i>{hostname}", "panel.example.net");
  EXPECT_THAT(page, AllOf(HasSubstr(">&lt;i&gt;panel.example.net<"), HasSubstr("Serving on panel.example.net<"),
                          Not(HasSubstr("<i>"))));
}

// Only the values filled in are escaped; the pages' own texts read as written.
TEST(BuiltInPages, OwnTextIsNotEscaped) {
  struct Case {
    std::string page, text;
  } cases[] = {
      {renderDomainNotConfiguredPage("a.example", ""), "This domain is pointing here but hasn't been configured yet."},
      {renderSuspendedPage(), "We'll be back shortly"},
      {renderAboutPage(), "Automatic Let's Encrypt certificates"},
  };
  for (const Case& c : cases) EXPECT_THAT(c.page, AllOf(HasSubstr(c.text), Not(HasSubstr("&#39;"))));
}

// The footer puts spaces around the version and uses an HTML entity for the bullet, so the match
// is exact.
TEST(AboutPage, FooterCarriesTheVersion) {
  EXPECT_THAT(renderAboutPage(), HasSubstr("Torvane-Web Engine v 0.0.193 &bull; Built for extreme reliability."));
}

}  // namespace
}  // namespace torvane::pipeline
