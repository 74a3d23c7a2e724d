// Text for HTML pages: the service's web pages and the console's status page.
#pragma once
#include <string>
#include <string_view>

// The text with &, <, >, " and ' written as entities.
std::string HtmlEscape(std::string_view text);
