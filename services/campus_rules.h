// The campus building directory: the school's 12 numbered buildings, the
// building a room text points to, and the directory page. Pure.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mb::services {

inline constexpr const char* kRoomTooLong = "Keep the room name under 100 characters.";
// A room text is a short label; this many user-perceived characters.
inline constexpr std::size_t kMaxRoomCharacters = 100;

struct CampusBuilding {
  int number;
  std::string_view title;
  std::string_view detail;
};

extern const std::array<CampusBuilding, 12> kCampusBuildings;

// The building a room text names (1-12): "Building 12", "bldg. 7", "12-201",
// a plain "7", or the first digit of a 3- to 5-digit room number ("5218").
std::optional<int> buildingNumber(std::string_view room);

// What map.open answers.
struct CampusLookup {
  std::optional<int> building;
  std::string name;
  std::string details;
  std::string message;
  bool operator==(const CampusLookup&) const = default;
};

// The answer for a trimmed room text and its inferred building.
CampusLookup campusLookup(std::string_view query, std::optional<int> building);

// The directory page, exactly: the theme ("dark" or "light"), the accent
// colour and the selected building, if any. It is English whatever the
// interface language.
std::string campusPage(std::string_view theme, std::string_view accentColour, std::optional<int> selected);

}  // namespace mb::services
