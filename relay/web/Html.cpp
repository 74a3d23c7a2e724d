/*
 * Builds page text by concatenation: PageHead opens the document and repeats the title as its
 * heading, PageFoot closes it with the footer, and SimplePage puts one paragraph between them. The
 * title, product fields and image name are escaped here. SimplePage inserts its paragraph as
 * given, so callers escape any variable text themselves, as ConfigPage does with field names.
 */
#include "relay/web/Html.h"

namespace relay {

std::string PageHead(const ProductInfo& product, std::string_view title, std::string_view helpImage) {
  std::string h = "<!DOCTYPE html>\r\n<html>\r\n<head>\r\n<meta charset=\"utf-8\">\r\n<title>";
  h += HtmlEscape(title);
  h += "</title>\r\n</head>\r\n<body>\r\n<p><img src=\"company.png\" width=\"468\" height=\"60\" alt=\"";
  h += HtmlEscape(product.name);
  h += "\"></p>\r\n<h1>";
  h += HtmlEscape(title);
  if (!helpImage.empty()) {
    h += " <img src=\"";
    h += HtmlEscape(helpImage);
    h += "\" alt=\"?\">";
  }
  h += "</h1>\r\n";
  return h;
}

std::string FooterText(const ProductInfo& product) {
  return "<p><small>" + HtmlEscape(product.name) + " " + HtmlEscape(product.version) + " &copy; " +
         HtmlEscape(product.manufacturer) + "</small></p>";
}

std::string PageFoot(const ProductInfo& product) { return "<hr>\r\n" + FooterText(product) + "\r\n</body>\r\n</html>\r\n"; }

std::string SimplePage(const ProductInfo& product, std::string_view title, std::string_view bodyHtml) {
  std::string p = PageHead(product, title);
  p += "<p>";
  p += bodyHtml;
  p += "</p>\r\n";
  p += PageFoot(product);
  return p;
}

}  // namespace relay
