#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "parsers/extract.h"
#include "records/text.h"

namespace quorvane {

namespace {

std::string_view local_name(const char* name) {
  std::string_view s(name);
  const std::size_t colon = s.rfind(':');
  return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

bool is_element_named(pugi::xml_node node, std::string_view local) {
  return node.type() == pugi::node_element && local_name(node.name()) == local;
}

// The text of a "t" element: its leading run of character data and CDATA children.
std::string leading_text(pugi::xml_node t) {
  std::string text;
  for (pugi::xml_node child = t.first_child();
       child && (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata);
       child = child.next_sibling()) {
    text += child.value();
  }
  return text;
}

// A character that XML allows in a document.
bool is_xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The value of the character reference whose digits start at `xml[i]` ("&#" already passed) up
// to its ";"; nothing when it is not a complete reference, which the parser then judges itself.
std::optional<std::uint32_t> reference_value(std::string_view xml, std::size_t i) {
  const bool hex = i < xml.size() && xml[i] == 'x';
  if (hex) ++i;
  std::uint32_t value = 0;
  std::size_t digits = 0;
  for (; i < xml.size() && xml[i] != ';'; ++i, ++digits) {
    const char c = xml[i];
    std::uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint32_t>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      d = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + d, 0x110000);  // past the last character
  }
  if (i == xml.size() || digits == 0) return std::nullopt;
  return value;
}

// True when a raw character that XML does not allow starts at `xml[i]`: a control character other
// than tab, line feed and carriage return, or U+FFFE / U+FFFF.
bool disallowed_raw_at(std::string_view xml, std::size_t i) {
  const auto b = static_cast<unsigned char>(xml[i]);
  if (b < 0x20) return b != 0x9 && b != 0xA && b != 0xD;
  return b == 0xEF && i + 2 < xml.size() && static_cast<unsigned char>(xml[i + 1]) == 0xBF &&
         (static_cast<unsigned char>(xml[i + 2]) & 0xFE) == 0xBE;
}

// The refusal of the first character, raw or referenced, that XML does not allow (the parser would
// cut the text at a NUL and pass the others on), or nothing. References count in text and in
// attribute values; inside CDATA, comments and processing instructions "&#" is only text. An
// attribute value is passed whole, so markup-like text inside it opens no section.
std::optional<std::string> find_disallowed_character(std::string_view xml) {
  std::string_view close;  // the end of the section being passed, if any
  bool in_tag = false;
  char quote = 0;  // the quote of the attribute value being read inside a tag
  for (std::size_t i = 0; i < xml.size(); ++i) {
    const auto b = static_cast<unsigned char>(xml[i]);
    if (b >= 0x20 && b != '<' && b != '>' && b != '&' && b != '"' && b != '\'' && b != 0xEF && b != ']' &&
        b != '-' && b != '?') {
      continue;
    }
    if (disallowed_raw_at(xml, i)) return "character not allowed in XML at offset " + decimal(i);
    if (!close.empty()) {
      if (xml.substr(i, close.size()) == close) {
        i += close.size() - 1;
        close = {};
      }
      continue;
    }
    if (in_tag) {
      if (quote != 0) {
        if (b == static_cast<unsigned char>(quote)) quote = 0;
      } else if (b == '"' || b == '\'') {
        quote = static_cast<char>(b);
      } else if (b == '>') {
        in_tag = false;
      }
    } else if (b == '<') {
      // The opener's own characters never close the section ("<!-->" is no empty comment).
      if (xml.substr(i, 9) == "<![CDATA[") {
        close = "]]>";
        i += 8;
      } else if (xml.substr(i, 4) == "<!--") {
        close = "-->";
        i += 3;
      } else if (xml.substr(i, 2) == "<?") {
        close = "?>";
        i += 1;
      } else {
        in_tag = true;
      }
      continue;
    }
    if (xml.substr(i, 2) == "&#") {
      const std::optional<std::uint32_t> value = reference_value(xml, i + 2);
      if (value && !is_xml_char(*value)) {
        return "character reference to a character not allowed in XML at offset " + decimal(i);
      }
    }
  }
  return std::nullopt;
}

// A paragraph's text is the stretch [begin, end) of all "t" texts met inside paragraphs, in
// document order: nested paragraphs share their stretch with the outer one instead of copying.
struct Paragraph {
  std::size_t begin;
  std::size_t end;
  std::size_t nonblank_before;  // non-blank "t" texts met before the paragraph opened
  bool blank;
};

}  // namespace

Result<std::string> collect_xml_text(std::string xml, std::size_t max_chars) {
  if (std::optional<std::string> bad = find_disallowed_character(xml)) return error("文档 XML 无法解析：" + *bad);
  pugi::xml_document document;
  // Whitespace-only runs are kept (Word writes a space as a run of its own); comments and
  // processing instructions are kept as nodes because they end the leading text of a "t"; the
  // document type declaration is parsed only so that it can be refused.
  const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_pi |
                           pugi::parse_doctype;
  const pugi::xml_parse_result parsed =
      document.load_buffer_inplace(xml.data(), xml.size(), options, pugi::encoding_utf8);
  if (!parsed) {
    return error(std::string("文档 XML 无法解析：") + parsed.description() + " at offset " +
                 decimal(static_cast<std::uint64_t>(parsed.offset)));
  }
  for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
    if (node.type() == pugi::node_doctype) {
      return error("文档 XML 无法解析：document type declarations are not allowed");
    }
  }

  // One pass in document order without recursion: deep nesting costs neither stack nor
  // quadratic time.
  std::string texts;
  std::vector<Paragraph> paragraphs;
  std::vector<std::size_t> open;
  std::size_t nonblank_texts = 0;
  pugi::xml_node node = document.first_child();
  while (node) {
    if (is_element_named(node, "p")) {
      open.push_back(paragraphs.size());
      paragraphs.push_back({texts.size(), texts.size(), nonblank_texts, true});
    } else if (!open.empty() && is_element_named(node, "t")) {
      const std::string text = leading_text(node);
      if (!trim_white_space(text).empty()) ++nonblank_texts;
      texts += text;
    }
    if (node.type() == pugi::node_element && node.first_child()) {
      node = node.first_child();
      continue;
    }
    // Leave this node and every ancestor that has no next sibling.
    while (node) {
      if (is_element_named(node, "p")) {
        Paragraph& p = paragraphs[open.back()];
        open.pop_back();
        p.end = texts.size();
        p.blank = nonblank_texts == p.nonblank_before;
      }
      if (pugi::xml_node next = node.next_sibling()) {
        node = next;
        break;
      }
      node = node.parent();
      if (node == document) node = pugi::xml_node();
    }
  }

  std::string out;
  std::size_t chars = 0;
  bool first = true;
  for (const Paragraph& p : paragraphs) {
    if (p.blank) continue;
    if (chars >= max_chars) break;
    if (!first) {
      out.push_back('\n');
      ++chars;
    }
    first = false;
    const std::string_view kept =
        code_point_prefix(std::string_view(texts).substr(p.begin, p.end - p.begin), max_chars - chars);
    out += kept;
    chars += count_code_points(kept);
  }
  return out;
}

}  // namespace quorvane
