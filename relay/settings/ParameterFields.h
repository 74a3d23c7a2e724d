// The fields of the configuration page "Parameters", in page order: key,
// kind, input width or range, units and help text, and the member of
// RelaySettings that holds each one's value.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "relay/settings/RelaySettings.h"

namespace relay {

enum class FieldKind { Integer, Text, Password, CheckBox };

struct ParameterField {
  std::string_view key;
  FieldKind kind;
  int width;               // text and password fields: characters of the input box
  int32_t min, max;        // integer fields: the accepted range
  std::string_view units;  // empty: none
  std::string_view help;   // empty: none
  // Exactly one is set, by kind.
  int32_t RelaySettings::*number;
  std::string RelaySettings::*text;
  bool RelaySettings::*flag;
};

std::span<const ParameterField> ParameterFields();
const ParameterField* FindParameterField(std::string_view key);

}  // namespace relay
