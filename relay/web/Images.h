// The two images the pages show, drawn here: the banner at the head of
// every page ("company.png", 468 x 60) and the help mark beside the form's
// title ("help.gif", 16 x 16).
#pragma once
#include <string>

namespace relay {

// The encoded files, made once.
const std::string& CompanyPng();
const std::string& HelpGif();

}  // namespace relay
