// The settings table's lookups and the documentation's table made from it;
// see settings_table.h.
#include "settings_table.h"

#include <type_traits>

namespace orvanta {

const SettingDeclaration* find_setting(std::string_view name) {
  for (const SettingDeclaration& setting : SETTINGS) {
    if (setting.name == name) return &setting;
  }
  return nullptr;
}

// Every name of ENTERED_RANGES is a setting: declared_setting fails the
// build on one that is not.
static_assert([] {
  for (const EnteredRange& entered : ENTERED_RANGES) declared_setting(entered.name);
  return true;
}());

EnteredRange entered_range(const SettingDeclaration& setting) {
  for (const EnteredRange& entered : ENTERED_RANGES) {
    if (entered.name == setting.name) return entered;
  }
  return {setting.name, setting.range, setting.must_be};
}

Json default_json(const SettingDeclaration& setting) {
  return std::visit(
      [](const auto& value) -> Json {
        using Value = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Value, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<Value, std::string_view>) {
          return std::string(value);
        } else {
          return value;
        }
      },
      setting.default_value);
}

std::string settings_table_markdown() {
  std::string table = "| setting | default | meaning |\n|---|---|---|\n";
  for (const SettingDeclaration& setting : SETTINGS) {
    table += "| `";
    table += setting.name;
    table += "` | ";
    if (std::holds_alternative<std::monostate>(setting.default_value)) {
      table += "not set";
    } else {
      table += '`';
      table += default_json(setting).dump();
      table += '`';
    }
    table += " | ";
    table += setting.description;
    table += " |\n";
  }
  return table;
}

}  // namespace orvanta
