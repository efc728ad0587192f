/*
 * Turns a room text into one of twelve buildings and builds the answer and the HTML page for it.
 * The table is constant, and the functions depend only on it and their arguments. buildingNumber()
 * tries its patterns from the most explicit to the vaguest and stops at the first hit.
 * campusLookup() and campusPage() take that number, or none, and read the table through the same
 * range check, so a number outside 1 to 12 acts like no building at all.
 */
#include "services/campus_rules.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <charconv>
#include <memory>

#include "base/core/unicode.h"

namespace mb::services {

// Kept in number order without gaps: findBuilding() takes building n from index n - 1.
const std::array<CampusBuilding, 12> kCampusBuildings = {{
    {1, "Sports hall", "Sports hall."},
    {2, "Cloud library & offices", "Cloud library and offices."},
    {3, "Teaching building", "Teaching building."},
    {4, "Golf", "Golf facilities."},
    {5, "Brindlecourt \u00b7 Teaching & dining", "Brindlecourt teaching building and Dining Hall 1."},
    {6, "Brindlecourt \u00b7 Classrooms & student center", "Brindlecourt classrooms and student center."},
    {7, "Girls\u2019 dormitory", "Girls\u2019 dormitory."},
    {8, "Boys\u2019 dormitory", "Boys\u2019 dormitory."},
    {9, "Teaching & student services",
     "1F: IT and faculty offices. 2F: Innovation. 3F: Students. 4F: Counseling. 6F: Test center."},
    {10, "Boys\u2019 dormitory & dining", "Boys\u2019 dormitory and Dining Hall 2."},
    {11, "Classrooms & girls\u2019 dormitory", "1F: Classrooms. 2\u20134F: Girls\u2019 dormitory."},
    {12, "Fitness & pickleball", "1F: Fitness. 2F: Pickleball."},
}};

namespace {

// The first group of a case-insensitive ICU match: anywhere in the text when
// `whole` is false, else only a match of the whole text. A pattern that does
// not compile gives nothing.
std::optional<std::string> firstGroup(const icu::UnicodeString& text, const char* pattern, bool whole) {
  UErrorCode status = U_ZERO_ERROR;
  // The matcher uses this compiled pattern and the caller's text without copying them; declared
  // first, the pattern is destroyed after the matcher.
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), UREGEX_CASE_INSENSITIVE, status));
  if (U_FAILURE(status)) return std::nullopt;
  std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(text, status));
  if (U_FAILURE(status)) return std::nullopt;
  // matches() demands the whole text, so "5218" can fit a room pattern but "5218 east" cannot;
  // find() accepts a hit inside, as in "the lab, building 7".
  const bool found = whole ? matcher->matches(status) : matcher->find(status);
  if (U_FAILURE(status) || !found) return std::nullopt;
  // Group 1 is the building's digits; each pattern used here has just this one capturing group.
  icu::UnicodeString group = matcher->group(1, status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  group.toUTF8String(out);
  return out;
}

std::optional<int> number(const std::optional<std::string>& digits) {
  if (!digits) return std::nullopt;
  int value = 0;
  auto [end, error] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
  if (error != std::errc() || end != digits->data() + digits->size()) return std::nullopt;
  return value;
}

// A decimal integer with an optional sign, nothing else, without overflow.
std::optional<long long> plainInteger(std::string_view text) {
  // from_chars takes a minus sign but no plus, so the plus is removed by hand; a minus must not
  // follow it, or "+-5" would read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Works in one pass over the input, so the "&" of an entity just written is not escaped again.
// Bytes of multi-byte UTF-8 characters fall to the default and stay whole.
std::string escapeHtml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Null stands for no building, whether none was given or it is out of range. The test must precede
// the index: 0 would wrap to a huge one.
const CampusBuilding* findBuilding(std::optional<int> number) {
  if (!number || *number < 1 || *number > 12) return nullptr;
  return &kCampusBuildings[static_cast<std::size_t>(*number - 1)];
}

}  // namespace

std::optional<int> buildingNumber(std::string_view room) {
  const std::string trimmed = trimWhitespace(room);
  if (trimmed.empty()) return std::nullopt;
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())));
  // An explicit word wins over other digits in the text: "Room 301, Building 12" gives 12. The
  // two-digit alternative comes first, and the number must end there, so "Building 13" matches
  // neither as 13 nor as 1.
  if (auto n = number(firstGroup(text, "(?:building|bldg\\.?)\\s*(1[0-2]|[1-9])(?:\\b|[-\u2013\u2014])", false))) {
    return n;
  }
  // Building, dash, room: "12-201" gives 12. The dash may also be an en or em dash, with spaces
  // around it.
  if (auto n = number(firstGroup(text, "^(1[0-2]|[1-9])\\s*[-\u2013\u2014]\\s*[0-9]+$", true))) return n;
  // A bare number up to 12 is the building itself, so "12" gives 12; "5218" is too large and goes
  // on to the next rule.
  if (auto n = plainInteger(trimmed); n && *n >= 1 && *n <= 12) return static_cast<int>(*n);
  // The first digit of three to five is the building: "5218" gives 5 and "1201" gives 1, not 12.
  // Two-digit numbers above 12, such as "13", find nothing.
  if (auto n = number(firstGroup(text, "^([1-9])[0-9]{2,4}$", true))) return n;
  return std::nullopt;
}

CampusLookup campusLookup(std::string_view query, std::optional<int> building) {
  if (const CampusBuilding* b = findBuilding(building)) {
    return {b->number, std::string(b->title), std::string(b->detail),
            "Building " + std::to_string(b->number) + ": " + std::string(b->title) + "."};
  }
  return {std::nullopt, "Campus building directory",
          "Twelve numbered campus buildings. This is a directory, not a floor plan or walking route.",
          query.empty() ? "Campus building directory opened."
                        : "No building could be inferred from that room. The campus directory is open; use a room "
                          "such as 5218 or an explicit building such as 12-201."};
}

std::string campusPage(std::string_view theme, std::string_view accentColour, std::optional<int> selected) {
  // A theme other than the exact word "dark" draws the light page.
  const bool dark = theme == "dark";
  const std::string_view page = dark ? "#14191f" : "#f5f7f8";
  const std::string_view card = dark ? "#202832" : "#ffffff";
  const std::string_view muted = dark ? "#aab6c4" : "#687887";
  const std::string_view text = dark ? "#e8edf2" : "#20303b";
  const std::string_view themeName = dark ? "dark" : "light";
  const CampusBuilding* chosen = findBuilding(selected);

  std::string section;
  if (chosen != nullptr) {
    section = "<section class='selected'><span>ROOM LOOKUP \u00b7 BUILDING " + std::to_string(chosen->number) +
              "</span><h2>" + escapeHtml(chosen->title) + "</h2><p>" + escapeHtml(chosen->detail) +
              "</p></section>";
  }
  std::string cards;
  for (const CampusBuilding& b : kCampusBuildings) {
    const std::string n = std::to_string(b.number);
    // Comparing addresses works because `chosen` points into this same array. The id and the
    // "#building-" link share the number, so a click makes the card the :target that the style
    // sheet outlines.
    cards += "<a class='building " + std::string(&b == chosen ? "active" : "") + "' id='building-" + n +
             "' href='#building-" + n + "'><b>" + n + "</b><div><h2>" + escapeHtml(b.title) + "</h2><p>" +
             escapeHtml(b.detail) + "</p></div></a>";
  }

  std::string html;
  // The policy blocks scripts, images and other loads; only inline styles, such as the sheet
  // below, are let through.
  html += "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
          "content=\"width=device-width,initial-scale=1\"><meta http-equiv=\"Content-Security-Policy\" "
          "content=\"default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'\"><title>Campus building "
          "directory</title><style>";
  html += "\n:root{color-scheme:";
  html += themeName;
  html += ";font-family:-apple-system,system-ui,sans-serif;color:";
  html += text;
  html += ";background:";
  html += page;
  html += ";font-size:14px;line-height:1.6}*{box-sizing:border-box}body{max-width:1200px;margin:auto;padding:34px}"
          "header{margin-bottom:25px}small,header>p{color:";
  html += muted;
  html += "}small{font-size:10px;letter-spacing:1.5px}h1{font-size:29px;letter-spacing:-1px;margin:8px 0}"
          "header>p{max-width:720px;font-size:12px}.selected{background:";
  html += accentColour;
  html += ";color:white;border-radius:14px;padding:22px 25px;margin-bottom:22px}.selected>span{font-size:10px;"
          "letter-spacing:1px}.selected h2{font-size:20px;margin:8px 0}.selected p{margin:0;font-size:13px}"
          ".grid{display:grid;grid-template-columns:repeat(3,minmax(0,1fr));gap:14px}.building{display:flex;"
          "gap:14px;align-items:flex-start;background:";
  html += card;
  html += ";color:";
  html += text;
  html += ";padding:20px;border-radius:13px;border:2px solid transparent;text-decoration:none;scroll-margin:20px}"
          ".building:target,.building.active,.building:focus-visible{border-color:";
  html += accentColour;
  html += ";outline:none}.building>b{display:grid;place-items:center;min-width:34px;height:34px;"
          "border-radius:10px;color:";
  html += accentColour;
  html += ";background:";
  html += page;
  html += ";font-size:18px;font-weight:600}.building h2{font-size:13px;margin:2px 0 6px;line-height:1.5}"
          ".building p{font-size:11px;color:";
  html += muted;
  html += ";margin:0}footer{font-size:11px;color:";
  html += muted;
  html += ";margin-top:25px;border-top:1px solid ";
  html += muted;
  html += ";padding-top:16px}";
  // Three columns shrink to two at 800 pixels and to one at 500; the narrower rule comes last
  // because both hold below 500 and the later one wins.
  html += "@media(max-width:800px){.grid{grid-template-columns:repeat(2,minmax(0,1fr))}body{padding:25px}}"
          "@media(max-width:500px){.grid{grid-template-columns:1fr}}";
  html += "\n</style></head><body><header><small>MARROWBY \u00b7 CAMPUS</small><h1>Your campus, building by "
          "building.</h1><p>Find a numbered building and its facilities. This original schematic is a building "
          "directory. Card positions do not represent geographic coordinates, and no classroom position or walking "
          "route is inferred.</p></header>";
  html += section;
  html += "<main class=\"grid\" aria-label=\"Numbered campus building directory\">";
  html += cards;
  html += "</main><footer><p>Room convention: 5218 \u2192 Building 5. Use Building12 or 12-201 for Building 12; "
          "1201 \u2192 Building 1. Floor details are shown only where supplied by the campus directory.</p>";
  html += "</footer></body></html>";
  return html;
}

}  // namespace mb::services
