// Pieces of the service's HTML pages: escaping, the page frame with the page
// graphic, title and footer, and whole pages for the server's own answers.
#pragma once
#include <string>
#include <string_view>

#include "common/HtmlEscape.h"

namespace relay {

struct ProductInfo {
  std::string name = "mobrelay";
  std::string manufacturer = "kestrelsoft";
  std::string version = "7.1.0";
};

// <!DOCTYPE html> ... <body>, the page graphic and the title as heading
// (with the help image when one is given).
std::string PageHead(const ProductInfo& product, std::string_view title, std::string_view helpImage = {});
// The footer and the end of the page.
std::string PageFoot(const ProductInfo& product);
std::string FooterText(const ProductInfo& product);

// A complete page with a title and a paragraph of (already escaped) HTML.
std::string SimplePage(const ProductInfo& product, std::string_view title, std::string_view bodyHtml);

}  // namespace relay
